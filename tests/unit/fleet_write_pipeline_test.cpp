// The write pipeline over simulated modules in virtual time and a fake disk: the journal is on
// the disk before the first store leaves, nothing is stored for a record that stays, a clash,
// a journal that cannot be written or a stop before the stores stores nothing, and each
// store's outcome becomes its row.
#include "fake_disk.hpp"
#include "fleet/module_link.hpp"
#include "fleet/values/backup_file.hpp"
#include "fleet/writes/write_modules.hpp"
#include "fleet/writes/write_runs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace e2r::fleet {
namespace {

// Runs writeModules against in-memory modules and a fake disk, then checks the report rows, the
// datagrams sent and the files written. PlantRun ties the parts together: a test adds targets, may
// set a fault or a stop, and calls write(), which reaches SimulatedPlant::run through the link.
// That loop steps the engine, answers its datagrams, moves a virtual clock to the next event and
// hands back the replies that are due, so no real time passes. The plant reads the same disk the
// pipeline writes to, which lets it record what was there when the first store left.
constexpr Ipv4 HostIp{10, 0, 0, 1};
constexpr Ipv4 A{10, 0, 0, 5};
constexpr Ipv4 B{10, 0, 0, 6};
constexpr Millis ReplyDelay = 5;

Mac macOf(std::uint8_t last) {
    return Mac{0, 8, 0xdc, 1, 2, last};
}

// A record a module may hold: a fixed address in the host's subnet, DHCP off.
ModuleConfig moduleRecord(const Ipv4& at, std::uint8_t macLast, const char* name) {
    ModuleConfig c;
    // Blanks go in first so that a name shorter than 16 characters ends up padded. The copy below
    // leaves out the terminating null, and a name must not be longer than 16.
    std::fill(c.bytes.begin(), c.bytes.begin() + 16, ' ');
    std::memcpy(c.bytes.data() + cfg::moduleName, name, std::strlen(name));
    writeField(c.bytes, cfg::ipAddress, at);
    writeField(c.bytes, cfg::mask, Ipv4{255, 255, 255, 0});
    writeField(c.bytes, cfg::gatewayAddress, HostIp);
    writePort(c.bytes, cfg::boardPort, 5000);
    writeField(c.bytes, cfg::macAddress, macOf(macLast));
    writeField(c.bytes, cfg::remoteAddress, HostIp);
    writePort(c.bytes, cfg::remotePort, 6000);
    c.bytes[cfg::connectionMode] = static_cast<std::uint8_t>(ConnectionMode::Udp);
    c.bytes[cfg::baudIndex] = 3;
    c.bytes[cfg::dhcpFlags] = 0;
    // Nonzero reserved bytes let the whole-record comparisons notice a write that clears or
    // changes them.
    c.bytes[cfg::reserved] = 0xa5;
    c.bytes[cfg::reserved + 1] = 0x5a;
    c.bytes[cfg::reserved + 2] = 0x01;
    return c;
}

// Modules that answer fetches with what they hold and stores with an acknowledgement, each
// reply a few milliseconds after its request, on a clock that moves only from event to event.
class SimulatedPlant final : public Exchanger {
  public:
    struct Module {
        Ipv4 at;
        ModuleConfig holds;
        bool losesAcknowledgements = false; // keeps each store; its acknowledgement never comes
        bool rewritesReserved = false;      // keeps each store but flips a reserved byte
    };

    explicit SimulatedPlant(files::FakeDisk& disk) : disk_(disk) {
        host_.push_back({"eth0", 1, HostIp, Ipv4{255, 255, 255, 0}, true, false});
    }

    // Each round steps the engine, queues replies to what it sent, reports completions, and only
    // then moves the clock and delivers. The loop ends when the engine is idle, so a stop request
    // does not cut off work in flight.
    RunStats run(Engine& engine, const RunOptions& options) override {
        RunStats stats;
        stats.startedAt = now_;
        std::vector<Outgoing> out;
        std::vector<JobId> finished;
        // The bound keeps an engine that never becomes idle from hanging the test.
        for (int guard = 0; guard < 100000; ++guard) {
            // As the runner: the first stop request lets what is in flight end.
            if (options.stopRequests && options.stopRequests() >= 1 && !stats.stopAsked) {
                // Remembering the request makes stopStarting run once per run, though stopRequests
                // keeps returning 1 or more.
                stats.stopAsked = true;
                engine.stopStarting();
            }
            const Millis wake = engine.step(now_, out);
            for (const Outgoing& o : out)
                answer(o);
            out.clear();
            // Completions are taken before the idle check, otherwise those of the last round would
            // never reach onCompletion.
            engine.takeCompletions(finished);
            if (options.onCompletion)
                for (JobId id : finished)
                    options.onCompletion(id);
            finished.clear();
            if (engine.idle())
                break;
            // The next event is the earlier of the engine's wake time and the first queued reply.
            // With a request sent at 0 and a wake at 1000, the reply due at 5 wins and the clock
            // jumps to 5.
            Millis next = wake;
            for (const Reply& r : replies_)
                next = std::min(next, r.at);
            // NoWake can remain here only if no reply is queued either, so nothing could ever move
            // the clock. ADD_FAILURE marks the test as failed without leaving the function, so the
            // stats are still returned.
            if (next == NoWake) {
                ADD_FAILURE() << "a busy engine without a wake time";
                break;
            }
            // A wake time already in the past must not turn the clock back; the engine is then
            // stepped again at the same time.
            now_ = std::max(now_, next);
            deliverDue(engine, options);
        }
        stats.endedAt = now_;
        // The hook runs before the caller gets the stats, so a stop it raises is already visible
        // when the pipeline decides what to do next.
        if (afterRun)
            afterRun();
        return stats;
    }

    const std::vector<platform::InterfaceInfo>& interfaces() const override { return host_; }

    std::vector<Module> modules;
    std::vector<Outgoing> sent;     // every datagram, in the order it left
    std::function<void()> afterRun; // called as each run ends
    // The disk's files when the first store left; none: no store left.
    std::optional<std::map<std::string, std::string>> filesAtFirstStore;

    // Counts by the first byte, the request code. Repeated sends count too, which is how the tests
    // see retries.
    std::size_t sentTo(const Ipv4& to, std::uint8_t code) const {
        return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [&](const auto& o) {
            return o.to == to && o.bytes[0] == code;
        }));
    }

  private:
    struct Reply {
        Millis at;
        Ipv4 from;
        std::vector<std::uint8_t> bytes;
    };

    // Records the datagram, then lets the module at its address react at once; only the reply is
    // delayed. An address without a module gets silence, as on a real network.
    void answer(const Outgoing& o) {
        sent.push_back(o);
        // Copied only for the first store to any module, before that store takes effect. An empty
        // optional means no store left, while an empty map would mean one left with no file on the
        // disk.
        if (o.bytes[0] == StoreRequestCode && !filesAtFirstStore)
            filesAtFirstStore = disk_.files;
        for (Module& m : modules) {
            // The match uses the module's fixed address, not the one in its record, so storing a
            // new address does not move a simulated module.
            if (m.at != o.to)
                continue;
            if (o.bytes[0] == FetchRequestCode) {
                // The record is copied when the request arrives, so a later store cannot alter a
                // reply already on its way.
                replies_.push_back(
                    {now_ + ReplyDelay, m.at, {m.holds.bytes.begin(), m.holds.bytes.end()}});
            } else if (o.bytes[0] == StoreRequestCode) {
                // A store request is one code byte followed by the whole record, so it must hold
                // at least ConfigSize + 1 bytes.
                std::copy(o.bytes.begin() + 1, o.bytes.begin() + 1 + ConfigSize,
                          m.holds.bytes.begin());
                // The flip comes after the copy, so each store leaves the same difference: 0x01
                // becomes 0x81 however often the store is repeated.
                if (m.rewritesReserved)
                    m.holds.bytes[cfg::reserved + 2] ^= 0x80;
                // The record is kept either way; only the reply is withheld, so the sender cannot
                // tell a lost acknowledgement from a lost store.
                if (!m.losesAcknowledgements)
                    replies_.push_back({now_ + ReplyDelay, m.at, {StoreAckCode}});
            }
        }
    }

    // Delivers replies whose time has come in the order they were queued and keeps the others, in
    // order, for a later round.
    void deliverDue(Engine& engine, const RunOptions& options) {
        std::vector<Reply> later;
        for (Reply& r : replies_) {
            if (r.at > now_) {
                later.push_back(std::move(r));
                continue;
            }
            Incoming in;
            // The datagram points into the reply's own bytes, which stay alive because replies_ is
            // replaced only after the loop.
            in.datagram = Datagram{r.bytes.data(), r.bytes.size(), r.from, ModulePort};
            in.interfaceIndex = 1;
            if (options.onReceive)
                options.onReceive(in);
            engine.receive(now_, in);
        }
        replies_ = std::move(later);
    }

    files::FakeDisk& disk_;
    std::vector<platform::InterfaceInfo> host_;
    // Replies still queued when a run ends are kept and can be delivered in the next run.
    std::vector<Reply> replies_;
    // Time carries on from one run to the next, so the store run starts where the fetch run ended.
    Millis now_ = 0;
};

// A plant of two modules, A and B, and the run's targets: each renamed to `names`' entry.
struct PlantRun {
    files::FakeDisk disk;
    SimulatedPlant plant{disk};
    CommonOptions common;
    int stops = 0; // the operator's stop requests so far (SIGINT)
    ModuleLink link{
        common, plant, disk,
        ProcessFacts{[this] { return stops; }, [this] { return stops > 0 ? 2 : 0; }, false, {}}};
    std::vector<WriteTarget> targets;
    WriteSettings settings;

    PlantRun() {
        plant.modules = {{A, moduleRecord(A, 5, "first")}, {B, moduleRecord(B, 6, "second")}};
        settings.journalPath = "run-journal.json";
        settings.holders = std::vector<Holder>{{A, macOf(5)}, {B, macOf(6)}};
        settings.covered = {Subnet::withPrefix(HostIp, 24)}; // the scan saw the whole subnet
    }

    // Moves the record to `to` when set, else renames it.
    void target(const Ipv4& at, std::uint8_t macLast, const char* name,
                std::optional<Ipv4> to = std::nullopt, bool movesToKnown = false) {
        WriteTarget t;
        t.mac = macOf(macLast);
        t.address = at;
        t.reach = Reach{ReachedBy::Address, at, {}};
        // Without movesToKnown the new address appears only in the record that desired builds, so
        // the pipeline cannot know of the move before it has fetched.
        if (to && movesToKnown)
            t.movesTo = to;
        // Starts from the fetched record, so every byte other than the name and the optional
        // address is carried over. The name is captured as a pointer and must outlive the target,
        // as string literals do.
        t.desired = [name, to](const ModuleConfig& fetched) {
            ModuleConfig c = fetched;
            // Clears the old name first; writing "first" straight over "second" would leave
            // "firstd".
            std::fill(c.bytes.begin(), c.bytes.begin() + 16, ' ');
            std::memcpy(c.bytes.data() + cfg::moduleName, name, std::strlen(name));
            if (to)
                writeField(c.bytes, cfg::ipAddress, *to);
            return c;
        };
        targets.push_back(std::move(t));
    }

    WriteReport write() { return writeModules(link, targets, settings); }
};

TEST(WritePipeline, TheJournalIsOnTheDiskBeforeTheFirstStoreAndOnlyChangesAreStored) {
    PlantRun run;
    run.target(A, 5, "renamed");
    run.target(B, 6, "second"); // as it is
    // Capturing must start before write() and ends with GetCapturedStderr.
    testing::internal::CaptureStderr();
    const WriteReport report = run.write();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "The records as they were are in run-journal.json (e2r-fleet restore takes it "
              "back).\n");

    ASSERT_TRUE(run.plant.filesAtFirstStore);
    ASSERT_EQ(run.plant.filesAtFirstStore->count("run-journal.json"), 1U);
    // Parses the snapshot taken at the first store rather than the final disk, since only the
    // snapshot proves that the journal came first.
    const BackupRecords journal = parseBackup(run.plant.filesAtFirstStore->at("run-journal.json"));
    ASSERT_EQ(journal.error, "");
    ASSERT_EQ(journal.records.size(), 1U); // only the module stored, as it was
    EXPECT_EQ(journal.records[0].bytes, moduleRecord(A, 5, "first").bytes);
    EXPECT_EQ(run.link.journalPath, "run-journal.json");

    EXPECT_EQ(run.plant.sentTo(A, StoreRequestCode), 1U);
    EXPECT_EQ(run.plant.sentTo(B, StoreRequestCode), 0U);
    // Comparing whole records also proves that the store changed nothing but the name.
    EXPECT_EQ(run.plant.modules[0].holds.bytes, moduleRecord(A, 5, "renamed").bytes);
    EXPECT_EQ(run.plant.modules[1].holds.bytes, moduleRecord(B, 6, "second").bytes);

    ASSERT_EQ(report.rows.size(), 2U);
    EXPECT_EQ(report.rows[0].result, WriteResult::Changed);
    EXPECT_EQ(report.rows[0].fields, std::vector<Field>{Field::Name});
    EXPECT_EQ(report.rows[1].result, WriteResult::Unchanged);
    EXPECT_EQ(report.status, ExitOk);
}

TEST(WritePipeline, ARunWithNothingToChangeStoresNothingAndWritesNoJournal) {
    PlantRun run;
    run.target(A, 5, "first");
    run.target(B, 6, "second");
    const WriteReport report = run.write();
    EXPECT_EQ(run.plant.sentTo(A, FetchRequestCode), 1U);
    EXPECT_EQ(run.plant.sentTo(B, FetchRequestCode), 1U);
    // The total leaves room for one fetch per module and nothing else, so an unchanged module is
    // not read back.
    EXPECT_EQ(run.plant.sent.size(), 2U);
    EXPECT_TRUE(run.disk.writes.empty());
    EXPECT_EQ(run.link.journalPath, "");
    ASSERT_EQ(report.rows.size(), 2U);
    EXPECT_EQ(report.rows[0].result, WriteResult::Unchanged);
    EXPECT_EQ(report.rows[1].result, WriteResult::Unchanged);
    EXPECT_EQ(report.status, ExitOk);
}

// A moves onto B's address while B stays there: refused before any store, with no journal,
// whether the move is known before the fetch (nothing is sent at all) or only from the record
// the plan builds (the fetches only).
struct ClashCase {
    const char* name;
    bool movesToKnown;
    // Either 0, or 2 for one fetch per module.
    std::size_t datagramsSent;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its
    // raw bytes.
    friend void PrintTo(const ClashCase& c, std::ostream* os) { *os << c.name; }
};

class WritePipelineClash : public testing::TestWithParam<ClashCase> {};

TEST_P(WritePipelineClash, RefusesWithNothingStoredAndNoJournal) {
    PlantRun run;
    // A keeps its name, so the address is its only change.
    run.target(A, 5, "first", B, GetParam().movesToKnown);
    run.target(B, 6, "renamed");
    testing::internal::CaptureStderr();
    const WriteReport report = run.write();
    const std::string said = testing::internal::GetCapturedStderr();

    EXPECT_EQ(run.plant.sent.size(), GetParam().datagramsSent);
    EXPECT_EQ(run.plant.sentTo(A, StoreRequestCode) + run.plant.sentTo(B, StoreRequestCode), 0U);
    EXPECT_TRUE(run.disk.writes.empty());
    EXPECT_EQ(run.link.journalPath, "");
    EXPECT_NE(said.find("e2r-fleet: nothing was stored: every address clash and invalid value "
                        "above must be resolved first\n"),
              std::string::npos)
        << said;
    ASSERT_EQ(report.rows.size(), 2U);
    EXPECT_EQ(report.rows[0].result, WriteResult::Failed);
    EXPECT_EQ(report.rows[0].reason, "address clash: 10.0.0.6 is held by 00:08:dc:01:02:06");
    // B's rename would be valid by itself, yet it fails too: one clash refuses the whole plan.
    EXPECT_EQ(report.rows[1].result, WriteResult::Failed);
    EXPECT_EQ(report.status, ExitUsage);
    EXPECT_EQ(run.plant.modules[1].holds.bytes, moduleRecord(B, 6, "second").bytes);
}

// The last argument turns each case's name into the test's suffix, so names must be unique and
// contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(WhenTheMoveIsKnown, WritePipelineClash,
                         testing::Values(ClashCase{"BeforeTheFetch", true, 0},
                                         ClashCase{"FromTheFetchedRecord", false, 2}),
                         [](const auto& each) { return std::string(each.param.name); });

TEST(WritePipeline, AJournalThatCannotBeWrittenStoresNothing) {
    PlantRun run;
    run.disk.failWith = "No space left on device";
    run.target(A, 5, "renamed");
    run.target(B, 6, "second");
    testing::internal::CaptureStderr();
    const WriteReport report = run.write();
    const std::string said = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(run.plant.filesAtFirstStore);
    EXPECT_EQ(run.plant.sentTo(A, StoreRequestCode), 0U);
    EXPECT_EQ(run.link.journalPath, "");
    EXPECT_NE(said.find("; nothing was stored\n"), std::string::npos) << said;
    ASSERT_EQ(report.rows.size(), 2U);
    EXPECT_EQ(report.rows[0].result, WriteResult::Failed);
    EXPECT_EQ(report.rows[0].reason, "not stored: the journal could not be written");
    // B needed no store, so the failed journal does not affect its row.
    EXPECT_EQ(report.rows[1].result, WriteResult::Unchanged);
    EXPECT_EQ(report.status, ExitUsage);
}

TEST(WritePipeline, AStopAfterTheFetchesStoresNothingAndWritesNoJournal) {
    PlantRun run;
    // The first run to end is the fetch run, so the stop falls after all records are in and before
    // any store. Raised earlier, it would make the run loop call stopStarting.
    run.plant.afterRun = [&run] { run.stops = 1; }; // Ctrl+C while the records came in
    run.target(A, 5, "renamed");
    run.target(B, 6, "second");
    testing::internal::CaptureStderr();
    const WriteReport report = run.write();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "e2r-fleet: stopped; nothing was stored\n");

    EXPECT_EQ(run.plant.sentTo(A, StoreRequestCode), 0U);
    EXPECT_TRUE(run.disk.writes.empty());
    ASSERT_EQ(report.rows.size(), 2U);
    EXPECT_EQ(report.rows[0].result, WriteResult::NotAttempted);
    // B's record was fetched and already matches, so its outcome is known despite the stop.
    EXPECT_EQ(report.rows[1].result, WriteResult::Unchanged);
    EXPECT_EQ(report.status, 130);
}

// The server's Stop of one run: the same clean stop as the operator's first request, asked
// of this run alone, and never taken for a second one however often it is read.
TEST(WritePipeline, AStopOfTheRunAloneStopsAsTheOperatorsFirstRequest) {
    PlantRun run;
    bool asked = false;
    run.link.runStopAsked = [&asked] { return asked; };
    run.plant.afterRun = [&asked] { asked = true; }; // the Stop while the records came in
    run.target(A, 5, "renamed");
    run.target(B, 6, "renamed too");
    testing::internal::CaptureStderr();
    const WriteReport report = run.write();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "e2r-fleet: stopped; nothing was stored\n");

    EXPECT_EQ(run.plant.sentTo(A, StoreRequestCode) + run.plant.sentTo(B, StoreRequestCode), 0U);
    EXPECT_TRUE(run.disk.writes.empty());
    ASSERT_EQ(report.rows.size(), 2U);
    EXPECT_EQ(report.rows[0].result, WriteResult::NotAttempted);
    EXPECT_EQ(report.rows[1].result, WriteResult::NotAttempted);
    EXPECT_EQ(report.status, 130);
    // Without the Stop the same link stores as ever.
    asked = false;
    run.plant.afterRun = nullptr;
    testing::internal::CaptureStderr();
    const WriteReport again = run.write();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(again.rows[0].result, WriteResult::Changed);
    EXPECT_EQ(again.status, ExitOk);
}

// How a store's outcome becomes its row: the module as it answers, the row it ends with.
struct StoreCase {
    const char* name;
    bool losesAcknowledgements;
    bool rewritesReserved;
    WriteResult result;
    const char* reason;
    int status;
    // Counts every send, including repeats after a missing acknowledgement.
    std::size_t storesSent;
    std::size_t fetchesSent; // the record's, then each read-back
    friend void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }
};

class WritePipelineStore : public testing::TestWithParam<StoreCase> {};

TEST_P(WritePipelineStore, TheReadBackJudgesTheStore) {
    const StoreCase& c = GetParam();
    PlantRun run;
    // The faults are set on A, the only target here; B stays out of the run.
    run.plant.modules[0].losesAcknowledgements = c.losesAcknowledgements;
    run.plant.modules[0].rewritesReserved = c.rewritesReserved;
    run.target(A, 5, "renamed");
    testing::internal::CaptureStderr();
    const WriteReport report = run.write();
    // The text is not checked here, but the capture has to be ended.
    testing::internal::GetCapturedStderr();

    ASSERT_EQ(report.rows.size(), 1U);
    EXPECT_EQ(report.rows[0].result, c.result);
    EXPECT_EQ(report.rows[0].reason, c.reason);
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(run.plant.sentTo(A, StoreRequestCode), c.storesSent);
    EXPECT_EQ(run.plant.sentTo(A, FetchRequestCode), c.fetchesSent);
    // The path is set even when the store fails, because the module may by then hold a changed
    // record.
    EXPECT_EQ(run.link.journalPath, "run-journal.json");
}

// Fetch counts include the first fetch of the record. A clean store takes 1 store and 1 + 1
// fetches. With acknowledgements lost, the store goes out 3 times, and one read-back then settles
// it as Changed. With the reserved byte flipped, 0x81 comes back instead of 0x01, and the row
// fails after 1 + 3 fetches even though the store was acknowledged.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, WritePipelineStore,
    testing::Values(StoreCase{"AcknowledgedAndReadBackEqual", false, false, WriteResult::Changed,
                              "", ExitOk, 1, 2},
                    StoreCase{
                        "AcknowledgementLostReadBackEqual", true, false, WriteResult::Changed,
                        "the acknowledgement was lost; the record read back is the one stored",
                        ExitOk, 3, 2},
                    StoreCase{"OnlyTheReservedBytesReadBackOtherwise", false, true,
                              WriteResult::Failed, "read-back differs", ExitModuleProblem, 1, 4}),
    [](const auto& each) { return std::string(each.param.name); });

// --- the runs every face builds -------------------------------------------------------------
// The builders give each run its moves, holders and cover: a face that calls them cannot skip
// the clash gate. Each case is a run that would put two modules on one address or one MAC.

constexpr Ipv4 C{10, 0, 0, 7};
constexpr Ipv4 Routed{172, 16, 9, 15}; // behind a router: outside the scan's cover

ScanRow scanRowOf(const Ipv4& at, std::uint8_t macLast) {
    ScanRow row;
    row.ip = at;
    row.mac = macOf(macLast);
    row.senders = {at};
    return row;
}

// The scan of the plant's subnet: A, B and C, a module no run targets.
PlantView scannedPlant() {
    PlantView view;
    view.rows = {scanRowOf(A, 5), scanRowOf(B, 6), scanRowOf(C, 7)};
    view.covered = {Subnet::withPrefix(HostIp, 24)};
    return view;
}

Change changeOf(Field field, const char* value) {
    std::string error;
    const auto change = parseChange(field, value, error);
    EXPECT_TRUE(change) << error;
    return change.value_or(Change{});
}

struct BuiltRun {
    PlantRun rig;
    std::string said;
    WriteReport report;

    void run(WriteRun built) {
        built.settings.journalPath = "run-journal.json";
        testing::internal::CaptureStderr();
        report = writeModules(rig.link, built.targets, built.settings);
        said = testing::internal::GetCapturedStderr();
    }
    std::size_t stores() const {
        return static_cast<std::size_t>(
            std::count_if(rig.plant.sent.begin(), rig.plant.sent.end(),
                          [](const Outgoing& o) { return o.bytes[0] == StoreRequestCode; }));
    }
};

TEST(WriteRuns, APlanOntoAnAddressTheScanSawHeldSendsNothing) {
    BuiltRun r;
    r.rig.plant.modules.push_back({C, moduleRecord(C, 7, "third")});
    Plan plan;
    plan.entries.push_back({macOf(5), {changeOf(Field::Ip, "10.0.0.7")}, "line 2"});
    r.run(planRun(plan, scannedPlant()));

    EXPECT_TRUE(r.rig.plant.sent.empty()) << "the scan shows the clash: nothing is asked";
    ASSERT_EQ(r.report.rows.size(), 1U);
    EXPECT_EQ(r.report.rows[0].reason, "address clash: 10.0.0.7 is held by 00:08:dc:01:02:07");
    EXPECT_EQ(r.report.status, ExitUsage);
    EXPECT_TRUE(r.rig.disk.writes.empty());
}

TEST(WriteRuns, ARestoreOntoAnAddressTheScanSawHeldSendsNothing) {
    BuiltRun r;
    r.rig.plant.modules.push_back({C, moduleRecord(C, 7, "third")});
    r.run(restoreRun({moduleRecord(C, 5, "first")}, scannedPlant()));

    EXPECT_TRUE(r.rig.plant.sent.empty());
    ASSERT_EQ(r.report.rows.size(), 1U);
    EXPECT_EQ(r.report.rows[0].reason, "address clash: 10.0.0.7 is held by 00:08:dc:01:02:07");
    EXPECT_EQ(r.report.status, ExitUsage);
}

// A value a plan may only keep (a gateway of 0.0.0.0) is refused for a plan built for any face.
TEST(WriteRuns, APlanValueOnlyKeptIsRefusedWhereTheRecordDiffers) {
    BuiltRun r;
    std::string error;
    const auto gateway = parseShownChange(Field::Gateway, "0.0.0.0", error);
    ASSERT_TRUE(gateway) << error;
    Plan plan;
    plan.entries.push_back({macOf(5), {*gateway}, "line 2"});
    r.run(planRun(plan, scannedPlant()));

    EXPECT_EQ(r.stores(), 0U);
    ASSERT_EQ(r.report.rows.size(), 1U);
    EXPECT_EQ(r.report.rows[0].result, WriteResult::Failed);
    EXPECT_EQ(r.report.rows[0].reason.rfind("line 2: ", 0), 0U) << r.report.rows[0].reason;
    EXPECT_EQ(r.report.status, ExitUsage);
}

// DHCP's end moves a module to the fixed address its record holds: known only once the record
// is fetched, and asked there when no scan covers it.
TEST(WriteRuns, DhcpOffOntoAFixedAddressAnotherModuleHoldsIsAskedThenRefused) {
    BuiltRun r;
    ModuleConfig leased = moduleRecord(C, 5, "first"); // its fixed address field: C
    leased.bytes[cfg::dhcpFlags] = 1;
    r.rig.plant.modules = {{A, leased}, {C, moduleRecord(C, 7, "third")}};
    r.run(setRun(A, std::nullopt, {changeOf(Field::Dhcp, "off")}, unscannedPlant()));

    EXPECT_EQ(r.rig.plant.sentTo(C, FetchRequestCode), 1U) << "asked who answers there";
    EXPECT_EQ(r.stores(), 0U);
    ASSERT_EQ(r.report.rows.size(), 1U);
    EXPECT_EQ(r.report.rows[0].reason, "address clash: 10.0.0.7 is held by 00:08:dc:01:02:07");
    EXPECT_EQ(r.report.status, ExitUsage);
    EXPECT_TRUE(r.rig.disk.writes.empty());
}

// A destination beyond the scan's cover is asked, though the scan saw no module there.
struct CoverCase {
    const char* name;
    bool answersThere;
    std::size_t stores;
    int status;
    friend void PrintTo(const CoverCase& c, std::ostream* os) { *os << c.name; }
};

class WriteRunsCover : public testing::TestWithParam<CoverCase> {};

TEST_P(WriteRunsCover, AMoveOutsideTheScanIsAskedFirst) {
    BuiltRun r;
    if (GetParam().answersThere)
        r.rig.plant.modules.push_back({Routed, moduleRecord(Routed, 9, "routed")});
    Plan plan;
    plan.entries.push_back({macOf(5), {changeOf(Field::Ip, "172.16.9.15")}, "line 2"});
    r.run(planRun(plan, scannedPlant()));

    const auto& sent = r.rig.plant.sent;
    const auto asked = std::find_if(sent.begin(), sent.end(), [](const Outgoing& o) {
        return o.to == Routed && o.bytes[0] == FetchRequestCode;
    });
    const auto stored = std::find_if(
        sent.begin(), sent.end(), [](const Outgoing& o) { return o.bytes[0] == StoreRequestCode; });
    EXPECT_TRUE(asked != sent.end() && asked < stored) << "asked before any store";
    EXPECT_EQ(r.stores(), GetParam().stores);
    EXPECT_EQ(r.report.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Destinations, WriteRunsCover,
                         testing::Values(CoverCase{"HeldBehindARouter", true, 0, ExitUsage},
                                         CoverCase{"FreeBehindARouter", false, 1,
                                                   ExitModuleProblem}),
                         [](const auto& each) { return std::string(each.param.name); });

TEST(WriteRuns, ANewMacAnotherModuleAnswersWithIsRefused) {
    BuiltRun r;
    r.run(setRun(A, macOf(5), {changeOf(Field::Mac, "00:08:dc:01:02:06")}, scannedPlant()));

    EXPECT_EQ(r.stores(), 0U);
    ASSERT_EQ(r.report.rows.size(), 1U);
    EXPECT_EQ(r.report.rows[0].reason,
              "MAC clash: 00:08:dc:01:02:06 is the MAC of the module at 10.0.0.6");
    EXPECT_NE(r.said.find("the MAC 00:08:dc:01:02:06 is wanted by 00:08:dc:01:02:05; a module "
                          "answers with it at 10.0.0.6."),
              std::string::npos)
        << r.said;
    EXPECT_EQ(r.report.status, ExitUsage);
}

TEST(WriteRuns, TheReportNamesTheJournalOfItsOwnRun) {
    BuiltRun r;
    WriteRun built = setRun(A, macOf(5), {changeOf(Field::Name, "renamed")}, scannedPlant());
    built.settings.journalDir = "journals";
    testing::internal::CaptureStderr();
    const WriteReport first = writeModules(r.rig.link, built.targets, built.settings);
    const WriteReport second = writeModules(r.rig.link, built.targets, built.settings);
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(first.journal.rfind("journals/e2r-fleet-journal-", 0), 0U) << first.journal;
    EXPECT_EQ(r.rig.disk.files.count(first.journal), 1U);
    EXPECT_EQ(second.rows[0].result, WriteResult::Unchanged);
    EXPECT_EQ(second.journal, "") << "a run that stores nothing names no journal";
    EXPECT_EQ(r.rig.link.journalPath, "");
}

} // namespace
} // namespace e2r::fleet
