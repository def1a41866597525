// The commands of e2r-fleet. Each returns the program's exit status: 0 everything asked
// for succeeded, 1 a module failed, was not found or too few answered, 2 a usage error, an
// unreadable or malformed file, or a system failure.
#pragma once

#include "fleet/session.hpp"

#include <string>
#include <vector>

namespace e2r::fleet {

int scanCommand(const CommonOptions& common, const ScanOptions& scan);
int getCommand(const CommonOptions& common, const std::vector<std::string>& addresses);

struct SetOptions {
    std::string address;
    std::vector<std::string> assignments; // FIELD=VALUE
    bool noVerify = false;
    bool dryRun = false;
    std::string journal; // empty: a new e2r-fleet-journal-<UTC time>.json here
};
int setCommand(const CommonOptions& common, const SetOptions& set);

struct BackupOptions {
    std::vector<std::string> addresses;
    std::string out; // empty: standard output
};
int backupCommand(const CommonOptions& common, const ScanOptions& scan,
                  const BackupOptions& backup);

struct RestoreOptions {
    std::vector<std::string> files; // backups or journals; a MAC in several: the first given
    std::string journal;            // empty: a new e2r-fleet-journal-<UTC time>.json here
    std::vector<std::string> only;
    bool dryRun = false;
    bool force = false;
    bool keepMac = false; // with --to and --force: the unit keeps its own MAC and address
    std::string to;
};
int restoreCommand(const CommonOptions& common, const ScanOptions& scan,
                   const RestoreOptions& restore);

struct ApplyOptions {
    std::string plan;
    bool dryRun = false;
    bool diff = false;
    std::string journal; // empty: a new e2r-fleet-journal-<UTC time>.json here
};
int applyCommand(const CommonOptions& common, const ScanOptions& scan, const ApplyOptions& apply);
int commissionCommand(const CommonOptions& common, const ScanOptions& scan,
                      const CommissionOptions& options);

int doctorCommand(const CommonOptions& common);

struct ServeOptions {
    std::string listen = "127.0.0.1:8021";
    bool open = false;
    std::string tokenFile;
    std::string journalDir; // empty: web::defaultJournalFolder()
};
int serveCommand(const CommonOptions& common, const ScanOptions& scan, const ServeOptions& serve);

} // namespace e2r::fleet
