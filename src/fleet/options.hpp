// The options every command that talks to modules takes, and those of a scan.
#pragma once

#include "fleet/output/output.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace e2r::fleet {

struct CommonOptions {
    std::vector<std::string> interfaces;
    bool json = false;
    bool csv = false;
    int retries = 2;
    int parallel = 64;
    double settle = 10;  // seconds: a module restarting at a new address, with room to spare
    int maxFailures = 0; // apply, restore: > 0: no store starts after this many failed
    Format format() const { return json ? Format::JsonArray : csv ? Format::Csv : Format::Table; }
};

struct ScanOptions {
    int rounds = 1;
    int tries = 3; // search requests per round (more while a repeat still finds modules)
    std::size_t expect = 0;
    std::vector<std::string> ranges;
    std::vector<std::string> hostsFiles;
    int rate = 1000;
    bool force = false;  // ranges wider than /16
    double maxWait = 10; // seconds
};

// commission's, which its run in the write pipeline takes as they are.
struct CommissionOptions {
    // A plan, or journals and backups (a MAC from the first file that holds it).
    std::vector<std::string> plans;
    bool dryRun = false;
    bool diff = false;
    std::string journal;    // empty: e2r-fleet-journal-<UTC time>.json in journalDir
    std::string journalDir; // empty: the current folder (the server's: its --journal-dir)
};

} // namespace e2r::fleet
