// e2r-fleet: the scriptable companion of e2r-config, for many modules at once. The command
// line is read here and handed to one command; results go to standard output, diagnostics
// to standard error.
#include "fleet/commands/commands.hpp"
#include "fleet/files/disk.hpp"
#include "fleet/files/standard_output.hpp"
#include "fleet/platform/last_words.hpp"
#include "fleet/platform/process_facts.hpp"
#include "fleet/platform/stop_request.hpp"
#include "fleet/values/text.hpp"
#include "net/neighbour_pins.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace e2r::fleet;

// The four commands that store records (set, restore, apply and commission) share this text for
// --journal, so a change here changes the help of each. setCommand keeps the promise of never
// replacing a file by calling journalOptionUsable before it opens its session.
constexpr const char* JournalHelp =
    "A new file for the records as they were, written before the first store (default: "
    "e2r-fleet-journal-<UTC time>.json here); never replaces a file";

// `stores`: the command stores records, so its re-sends are of fetches and stores.
void addTalkOptions(CLI::App* command, CommonOptions& common, bool formats, bool stores) {
    command
        ->add_option("--interface", common.interfaces,
                     "Interface to use, by name or index (repeatable; default: every IPv4 "
                     "interface that is up and not loopback)")
        ->allow_extra_args(false);
    if (formats) {
        // The exclusion works both ways in CLI11: --json together with --csv is a parse error in
        // either order, and the run ends with ExitUsage before any command starts.
        auto* json = command->add_flag("--json", common.json, "Results as one JSON array");
        command->add_flag("--csv", common.csv, "Results as CSV with a header row")->excludes(json);
    }
    // `stores` alters only the help text; the number lands in common.retries either way. It counts
    // re-sends, not sends, so 0 is allowed and means one request with no repeat.
    // capture_default_str copies the variable's value at this moment into the help, so a default
    // must be set before the option is added.
    command
        ->add_option("--retries", common.retries,
                     stores ? "Re-sends of a fetch or store that got no answer in time"
                            : "Re-sends of a fetch that got no answer in time")
        ->capture_default_str()
        ->check(CLI::Range(0, 100));
    command->add_option("--parallel", common.parallel, "Exchanges in flight at once")
        ->capture_default_str()
        ->check(CLI::Range(1, 4096));
}

void addSettle(CLI::App* command, CommonOptions& common) {
    // The bounds are floating point, so fractions of a second such as 0.5 are accepted, up to ten
    // minutes.
    command
        ->add_option("--settle", common.settle,
                     "Seconds to keep asking a module that moves at its new address")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 600.0));
}

void addMaxFailures(CLI::App* command, CommonOptions& common) {
    // The range starts at 1 because the engine's Limits::maxFailures acts only above 0: a 0 typed
    // here could not mean "stop at the first failure". Leaving the option out keeps whatever
    // CommonOptions holds by default.
    command
        ->add_option("--max-failures", common.maxFailures,
                     "Start no store after this many failed; the rest end not attempted")
        ->check(CLI::Range(1, 1000000));
}

// Only scan passes `full` as true. The commands that search before their work pass false and get a
// milder --expect and no --force. serve does not call this at all and adds its own --range and
// --hosts.
void addScanOptions(CLI::App* command, ScanOptions& scan, bool full) {
    command->add_option("--rounds", scan.rounds, "Searches (and sweeps) merged by MAC")
        ->capture_default_str()
        ->check(CLI::Range(1, 100));
    command
        ->add_option("--tries", scan.tries,
                     "Search requests per round, 0.4 s apart (more while a repeat still finds "
                     "modules); 1: one")
        ->capture_default_str()
        ->check(CLI::Range(1, 10));
    command
        ->add_option("--range", scan.ranges,
                     "Also sweep this CIDR block (or one address) with one fetch per address "
                     "(repeatable)")
        ->allow_extra_args(false);
    command
        ->add_option("--hosts", scan.hostsFiles,
                     "Also sweep the addresses and CIDR blocks in FILE (one a line, # comments; "
                     "repeatable)")
        ->type_name("FILE")
        ->allow_extra_args(false);
    command->add_option("--rate", scan.rate, "Sweep requests a second")
        ->capture_default_str()
        ->check(CLI::Range(1, 100000));
    command->add_option("--max-wait", scan.maxWait, "Seconds the search lasts at most")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 3600.0));
    // --force has to stay inside this branch: restore defines a --force with another meaning, and
    // CLI11 throws when one command gets the same option name twice. That throw would come while
    // the options are being set up, outside both try blocks below.
    if (full) {
        // The empty description hides the validator's bounds from the help, which then shows just
        // COUNT. The check itself still refuses 0 and anything above 1000000.
        command
            ->add_option("--expect", scan.expect,
                         "End once this many modules answered; status 1 if fewer did")
            ->type_name("COUNT")
            ->check(CLI::Range(1, 1000000).description(""));
        command->add_flag("--force", scan.force, "Sweep a range larger than a /16");
    } else {
        // The search before the work may end early too, at the cost of not hearing a
        // second module that answers late from an address already taken.
        command
            ->add_option("--expect", scan.expect, "End the search once this many modules answered")
            ->type_name("COUNT")
            ->check(CLI::Range(1, 1000000).description(""));
    }
}

// Declares all the commands, parses the line, then runs the one command named and returns its exit
// status. The order matters: options bind to the variables declared here, parse fills them, and
// only then may a command read them.
int runCommandLine(int argc, char** argv) {
    CLI::App app{"Finds, backs up and configures many Ethernet to RS232 modules at once.\n"
                 "The modules' protocol knows search, fetch and store; firmware, reboot, "
                 "passwords and blinking are not in it.",
                 "e2r-fleet"};
    // GNU-style options on both platforms: CLI11 would take a word that begins with '/' on
    // Windows for an option ("/opt"), where it is a file on the current drive
    // ("apply /plans/plan.csv"). Subcommands copy this setting when they are added below.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", "e2r-fleet " E2R_VERSION);
    // Usage errors read like every other message of the program.
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        // The message can quote words from the command line, so it passes through terminalText
        // before it is printed.
        return "e2r-fleet: " + terminalText(e.what()) + "\nRun with --help for more information.\n";
    });
    // Exactly one command must be given; the bare program name is therefore a parse error. The
    // dispatch at the end relies on this. With fallthrough off, an option unknown to the command
    // is not offered to the main program instead.
    app.require_subcommand(1);
    app.fallthrough(false);

    // All commands write into these same two objects. That works because a run parses a single
    // command, and the objects must outlive app.parse since the options hold references to them.
    CommonOptions common;
    ScanOptions scan;

    auto* scanCmd = app.add_subcommand(
        "scan", "List every module: a search on each interface, and a sweep of --range/--hosts");
    addTalkOptions(scanCmd, common, true, false);
    addScanOptions(scanCmd, scan, true);

    std::vector<std::string> getAddresses;
    auto* getCmd = app.add_subcommand("get", "Fetch the records of the modules at ADDR...");
    getCmd->add_option("ADDR", getAddresses, "Module addresses")->required();
    addTalkOptions(getCmd, common, true, false);

    SetOptions set;
    auto* setCmd = app.add_subcommand(
        "set", "Change fields of the module at ADDR, store, and read back to verify");
    setCmd->add_option("ADDR", set.address, "The module's address")->required();
    setCmd
        ->add_option("FIELD=VALUE", set.assignments,
                     "name, mode (udp|tcp-server|tcp-client), dhcp (on|off), ip, mask, "
                     "gateway, remote_ip, port, remote_port, baud, mac")
        ->required();
    setCmd->add_flag("--no-verify", set.noVerify, "Done at the acknowledgement, no read-back");
    setCmd->add_flag("--dry-run", set.dryRun, "Show the change; send no store");
    setCmd->add_option("--journal", set.journal, JournalHelp);
    addTalkOptions(setCmd, common, true, true);
    // set takes no search options: setCommand searches only when the MAC changes, and then with a
    // ScanOptions of its own at its defaults.
    addSettle(setCmd, common);

    BackupOptions backup;
    auto* backupCmd = app.add_subcommand(
        "backup", "Write the records of every module found (or of ADDR...) as a JSON array");
    backupCmd->add_option("ADDR", backup.addresses, "Module addresses (default: scan)");
    backupCmd->add_option("--out", backup.out, "Write to FILE (default: standard output)");
    addTalkOptions(backupCmd, common, false, false);
    // This must come before the get_option call below, which throws if --expect has not been added
    // yet.
    addScanOptions(backupCmd, scan, false);
    // As scan's: a backup of fewer modules than the plant has is no backup of it.
    backupCmd->get_option("--expect")
        ->description(
            "End once this many modules answered; status 1 (and --out kept) if fewer did");

    RestoreOptions restore;
    auto* restoreCmd = app.add_subcommand(
        "restore", "Store the records of a backup or journal onto the modules with their MACs");
    restoreCmd
        ->add_option("FILE", restore.files,
                     "Backups or journals (a MAC in several is restored from the first given)")
        ->required();
    // Several MACs may follow a single --only, unlike --range, which takes one value each time.
    restoreCmd->add_option("--only", restore.only, "Restore only the records of these MACs");
    restoreCmd->add_flag("--dry-run", restore.dryRun, "Show the changes; send no store");
    restoreCmd->add_option("--journal", restore.journal, JournalHelp);
    // The parser does not tie --force and --keep-mac to --to. They reach restoreCommand just as
    // given, in whatever combination.
    restoreCmd->add_option("--to", restore.to,
                           "Store the one record chosen onto the module at ADDR");
    restoreCmd->add_flag("--force", restore.force,
                         "With --to: store whatever MAC answers there (a replaced unit)");
    restoreCmd->add_flag("--keep-mac", restore.keepMac,
                         "With --to and --force: the unit keeps its own MAC and address");
    addTalkOptions(restoreCmd, common, true, true);
    addScanOptions(restoreCmd, scan, false);
    addSettle(restoreCmd, common);
    addMaxFailures(restoreCmd, common);

    ApplyOptions apply;
    auto* applyCmd = app.add_subcommand(
        "apply", "Apply a plan (CSV or JSON, one entry a module keyed by MAC), verified");
    applyCmd->add_option("PLAN", apply.plan, "The plan file")->required();
    applyCmd->add_flag("--dry-run", apply.dryRun, "Show the changes; send no store");
    applyCmd->add_flag("--diff", apply.diff, "Show old and new values field by field");
    applyCmd->add_option("--journal", apply.journal, JournalHelp);
    addTalkOptions(applyCmd, common, true, true);
    addScanOptions(applyCmd, scan, false);
    addSettle(applyCmd, common);
    addMaxFailures(applyCmd, common);

    CommissionOptions commission;
    auto* commissionCmd = app.add_subcommand(
        "commission", "Give modules that share an address (new units at their factory address) "
                      "the addresses of a plan, each reached alone through a neighbour pin");
    commissionCmd
        ->add_option("PLAN", commission.plans,
                     "The plan file, as apply's; or journals and backups (a MAC in several is "
                     "stored from the first given)")
        ->required();
    commissionCmd->add_flag("--dry-run", commission.dryRun, "Show the changes; send no store");
    commissionCmd->add_flag("--diff", commission.diff, "Show old and new values field by field");
    commissionCmd->add_option("--journal", commission.journal, JournalHelp);
    addTalkOptions(commissionCmd, common, true, true);
    addScanOptions(commissionCmd, scan, false);
    addSettle(commissionCmd, common);

    auto* doctorCmd = app.add_subcommand(
        "doctor", "What to check when a search finds nothing: interfaces, port 1022, buffer");
    // doctor sets the same common.json and common.csv as the other commands but skips
    // addTalkOptions, so --interface, --retries and --parallel are errors here.
    auto* doctorJson = doctorCmd->add_flag("--json", common.json, "The report as JSON");
    doctorCmd->add_flag("--csv", common.csv, "The report as CSV")->excludes(doctorJson);

    ServeOptions serve;
    auto* serveCmd = app.add_subcommand(
        "serve", "Serve the fleet over HTTP on this machine: a JSON API and the page");
    serveCmd->add_option("--listen", serve.listen, "ADDRESS:PORT to listen on (port 0: any free)")
        ->capture_default_str();
    serveCmd->add_flag("--open", serve.open, "Open the address in the default browser");
    serveCmd->add_option("--token-file", serve.tokenFile,
                         "Take the token from FILE (readable by its owner only)");
    serveCmd->add_option("--journal-dir", serve.journalDir, "Where the server's journals go")
        ->capture_default_str();
    addTalkOptions(serveCmd, common, false, true);
    // Added by hand in place of addScanOptions, so the rest of ScanOptions, such as rounds, tries
    // and rate, keeps its defaults when serving.
    serveCmd
        ->add_option("--range", scan.ranges,
                     "Also sweep this CIDR block with one fetch per address (repeatable)")
        ->allow_extra_args(false);
    serveCmd->add_option("--hosts", scan.hostsFiles,
                         "Also sweep the addresses in FILE (one a line, # comments)");
    addSettle(serveCmd, common);

    // A first word that is neither an option nor a command: name it, and the commands.
    bool known = false;
    // A new command must be added to this list, to the message below and to the dispatch further
    // down; left out here, it is refused as unknown before the parser sees it. "scna" is caught
    // here, while "--help" begins with '-' and goes on to the parser.
    for (const CLI::App* command : {scanCmd, getCmd, setCmd, backupCmd, restoreCmd, applyCmd,
                                    commissionCmd, doctorCmd, serveCmd})
        known = known || (argc > 1 && command->get_name() == argv[1]);
    if (argc > 1 && argv[1][0] != '-' && !known) {
        std::fprintf(stderr,
                     "e2r-fleet: unknown command %s; the commands are scan, get, set, "
                     "backup, restore, apply, commission, doctor and serve (e2r-fleet --help)\n",
                     terminalText(quotedClip(argv[1])).c_str());
        return ExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version also arrive as a ParseError, with code 0. app.exit prints the
        // fitting text, and CLI11's own codes, such as 106 for a missing required argument, are
        // folded into ExitUsage so that scripts see only the documented statuses.
        const int code = app.exit(e);
        return code == 0 ? ExitOk : ExitUsage;
    }

    // The right to change the neighbour table is commission's alone (doctor reports it; the
    // server commissions from its page).
    if (!commissionCmd->parsed() && !doctorCmd->parsed() && !serveCmd->parsed())
        e2r::platform::giveUpNeighbourPinRight();
    // Ctrl+C and SIGTERM from here on end the run cleanly: results, journal, status 130/143.
    installStopHandlers();

    // A request too large for memory (a sweep of a huge block, a huge file) ends in words
    // and with the status of a system failure, not with an abort.
    try {
        // One parsed command is certain by now, so one of these branches returns unless the
        // command throws.
        if (scanCmd->parsed())
            return scanCommand(common, scan);
        if (getCmd->parsed())
            return getCommand(common, getAddresses);
        if (setCmd->parsed())
            return setCommand(common, set);
        if (backupCmd->parsed())
            return backupCommand(common, scan, backup);
        if (restoreCmd->parsed())
            return restoreCommand(common, scan, restore);
        if (applyCmd->parsed())
            return applyCommand(common, scan, apply);
        if (commissionCmd->parsed())
            return commissionCommand(common, scan, commission);
        if (doctorCmd->parsed())
            return doctorCommand(common);
        if (serveCmd->parsed())
            return serveCommand(common, scan, serve);
    } catch (const std::bad_alloc&) {
        // This handler must stand before the one for std::exception, from which bad_alloc derives.
        // It prints a fixed text, so no string has to be built when memory has run out.
        std::fputs("e2r-fleet: not enough memory for this run\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "e2r-fleet: %s\n", terminalText(e.what()).c_str());
    }
    // Reached after an exception. ExitUsage serves here too, since status 2 covers system failures
    // as well as usage errors.
    return ExitUsage;
}

} // namespace

// Standard output is closed, and checked, after every command: a failed write of its last
// bytes ends the run with status 2 too.
int main(int argc, char** argv) {
    reportFatalEnds();
    files::reportFileSizeErrors();
    // The pointers below point into these strings, so the vector must stay alive and unchanged
    // until runCommandLine returns.
    std::vector<std::string> arguments = argumentsInUtf8(argc, argv);
    std::vector<char*> pointers;
    for (std::string& argument : arguments)
        pointers.push_back(argument.data());
    // Ends the array with a null pointer, as argv does by convention. The count passed on is still
    // argc, which needs argumentsInUtf8 to give one string for each argument.
    pointers.push_back(nullptr);
    return files::closeStandardOutput(runCommandLine(argc, pointers.data()));
}
