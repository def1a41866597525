// A test driver of the fleet's runner and socket seam, run only inside the end-to-end tests'
// private network namespaces: it prints, one line each, what the seam reports and what the
// engine concluded, so that the tests compare exact lines.
//   probe facts                 the platform facts
//   probe scan [ADDR...]        a search on every interface, with a sweep of the addresses
//   probe sweep RATE FIRST COUNT a sweep alone of COUNT addresses from FIRST, with figures
//   probe many FIRST COUNT      fetches of COUNT addresses from FIRST, then the answering ones
//                               renamed with read-back, with figures
//   probe get ADDR...           fetches
//   probe rename ADDR NAME      fetch, store with the new name, read back
//   probe bind-twice            a second socket on the port the first holds
#include "fleet/engine/interfaces.hpp"
#include "fleet/platform/runner.hpp"
#include "fleet/platform/system_facts.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace e2r;
using namespace e2r::fleet;

// Runs one small scenario against the fleet engine, chosen by the first argument. The network
// scenarios open a Runner, queue plans or jobs in an Engine, let run() carry them out and only
// then read the outcomes from the engine. Results go to standard output; times and other figures
// that vary between runs go to standard error. The exit status is 2 for unusable arguments or a
// socket that did not open, and 1 when a rename could not fetch its module. Other failures are
// told in the printed lines and still end with 0.
std::string ip(const Ipv4& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

bool parseIp(const char* text, Ipv4& out) {
    unsigned v[4];
    char tail = 0;
    if (std::sscanf(text, "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4)
        return false;
    for (int i = 0; i < 4; ++i) {
        if (v[i] > 255)
            return false;
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v[i]);
    }
    return true;
}

std::string mac(const std::uint8_t* b) {
    // Six pairs of digits, five colons and the terminator make 18. The caller has to pass at least
    // six readable bytes.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    return text;
}

// The field has a fixed size and need not end in a null byte, so the string is built from all
// NameSize bytes and the padding is then cut from the end. Blanks inside the name stay, and a
// field of padding alone gives an empty string.
std::string name(const std::uint8_t* b) {
    std::string s(reinterpret_cast<const char*>(b), NameSize);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

const char* failureWord(platform::BindFailure f) {
    // There is no default label, so a compiler that checks switches over enums can point out an
    // enumerator added later. The "?" below is for a value outside the enum.
    switch (f) {
    case platform::BindFailure::None:
        return "ok";
    case platform::BindFailure::PermissionDenied:
        return "permission-denied";
    case platform::BindFailure::AddressInUse:
        return "address-in-use";
    case platform::BindFailure::Other:
        return "other";
    }
    return "?";
}

// Turns the index stored with a reply into a name the tests can compare; "?" means that no
// interface in the runner's list has that index.
std::string interfaceName(const Runner& r, std::uint32_t index) {
    for (const platform::InterfaceInfo& i : r.interfaces())
        if (i.index == index)
            return i.name;
    return "?";
}

int facts() {
    const SystemFacts f = gatherSystemFacts();
    for (const platform::InterfaceInfo& i : f.interfaces)
        std::printf("interface %s %s/%s %s%s\n", i.name.c_str(), ip(i.address).c_str(),
                    ip(i.mask).c_str(), i.up ? "up" : "down", i.loopback ? " loopback" : "");
    for (const PeerAddress& t : f.searchTargets)
        std::printf("target %s:%u\n", ip(t.address).c_str(), t.port);
    std::printf("bind %s\n", failureWord(f.socket.failure));
    std::printf("receive-buffer %ld %ld\n", f.socket.receiveBufferRequested,
                f.socket.receiveBufferGranted);
    std::printf("arrival-interface %s\n", f.socket.arrivalInterfaceKnown ? "known" : "unknown");
    std::printf("capability applies=%d known=%d effective=%d file=%d root=%d\n",
                f.capability.applies, f.capability.known, f.capability.effective,
                f.capability.fileGrantsIt, f.capability.runningAsRoot);
    return 0;
}

// Prints the reason on standard output, because for some tests the failed bind is the expected
// result. The callers then return 2 without touching the engine.
bool openOrSay(Runner& r) {
    if (r.open())
        return true;
    std::printf("bind %s: %s\n", failureWord(r.socketFacts().failure),
                r.socketFacts().systemText.c_str());
    return false;
}

// argc and argv hold only the addresses here, since main has already taken off the program name
// and the subcommand.
int scan(int argc, char** argv) {
    Runner r;
    if (!openOrSay(r))
        return 2;
    std::vector<std::string> unknown;
    Engine engine;
    SearchPlan search;
    search.targets = searchTargetsOf(selectInterfaces(r.interfaces(), {}, unknown));
    engine.startSearch(search);
    SweepPlan sweep;
    for (int i = 0; i < argc; ++i) {
        Ipv4 a{};
        // Addresses are parsed before run() is called, so a bad one ends the probe before the
        // search or the sweep has been carried out.
        if (!parseIp(argv[i], a))
            return 2;
        sweep.addresses.push_back(a);
    }
    // Without addresses only the search runs.
    if (!sweep.addresses.empty())
        engine.startSweep(sweep);
    const RunStats stats = r.run(engine);
    std::vector<std::string> lines;
    // Prints both the address inside the reply's record and the address the datagram came from, so
    // a test can tell when the two differ.
    for (const SearchReply& s : engine.searchReplies())
        lines.push_back("search " + ip(readField<4>(s.summary.bytes, sum::ipAddress)) + " " +
                        mac(s.summary.bytes.data() + sum::macAddress) + " " +
                        name(s.summary.bytes.data()) + " from " + ip(s.sender.address) + " on " +
                        interfaceName(r, s.interfaceIndex));
    // The hardware address is read only from a reply of exactly ConfigSize bytes; for any other
    // size the line gives the length instead.
    for (const SweepReply& s : engine.sweepReplies())
        lines.push_back("sweep " + ip(s.address) + " " +
                        (s.length == ConfigSize ? mac(s.record.bytes.data() + cfg::macAddress)
                                                : "length " + std::to_string(s.length)) +
                        " on " + interfaceName(r, s.interfaceIndex));
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines)
        std::printf("%s\n", l.c_str());
    // lastReplyAt is negative when nothing has answered; the figure below is then -1 instead of a
    // time difference.
    const SearchStatus& st = engine.searchStatus();
    // For the test to judge: the listing never ends before the quiet time has passed.
    std::fprintf(stderr, "search-ended-after-last-reply-ms %lld\n",
                 static_cast<long long>(st.lastReplyAt < 0 ? -1 : st.endedAt - st.lastReplyAt));
    std::fprintf(stderr, "run-ms %lld received %zu\n",
                 static_cast<long long>(stats.endedAt - stats.startedAt), stats.datagramsReceived);
    return 0;
}

std::vector<Ipv4> addressesFrom(const Ipv4& first, long count) {
    std::vector<Ipv4> out;
    // The bytes are widened to unsigned first; otherwise they would be shifted as int, and a first
    // byte of 128 or more would run into the sign bit.
    std::uint32_t at = static_cast<std::uint32_t>(first[0]) << 24 |
                       static_cast<std::uint32_t>(first[1]) << 16 |
                       static_cast<std::uint32_t>(first[2]) << 8 | first[3];
    for (long i = 0; i < count; ++i, ++at)
        out.push_back(Ipv4{static_cast<std::uint8_t>(at >> 24), static_cast<std::uint8_t>(at >> 16),
                           static_cast<std::uint8_t>(at >> 8), static_cast<std::uint8_t>(at)});
    return out;
}

int sweepOnly(const char* rateText, const char* firstText, const char* countText) {
    Runner r;
    if (!openOrSay(r))
        return 2;
    Ipv4 first{};
    if (!parseIp(firstText, first))
        return 2;
    const int rate = std::atoi(rateText);
    const long count = std::atol(countText);
    // atoi and atol give 0 for text that is not a number, so this check refuses such text too. The
    // upper limit bounds the list built below.
    if (rate < 1 || count < 1 || count > 65536)
        return 2;
    SweepPlan sweep;
    sweep.rate = rate;
    sweep.addresses = addressesFrom(first, count);
    Engine engine;
    engine.startSweep(sweep);
    const RunStats stats = r.run(engine);
    std::size_t whole = 0;
    // Only replies of the full ConfigSize count; shorter or longer ones are left out of the
    // figure.
    for (const SweepReply& s : engine.sweepReplies())
        whole += s.length == ConfigSize ? 1U : 0U;
    std::printf("sweep replies %zu requests %zu\n", whole, engine.sweepStatus().requestsSent);
    std::fprintf(stderr,
                 "run-ms %lld last-request-ms %lld send-failures %zu receive-failures %zu\n",
                 static_cast<long long>(stats.endedAt - stats.startedAt),
                 static_cast<long long>(engine.sweepStatus().lastRequestAt - stats.startedAt),
                 stats.sendFailures, stats.receiveFailures);
    return 0;
}

// Works in two passes over one engine and one runner: the first run fetches, the second stores the
// renamed records. The writes can be queued only after the first run, because they need the
// fetched records.
int many(const char* firstText, const char* countText) {
    Runner r;
    if (!openOrSay(r))
        return 2;
    Ipv4 first{};
    const long count = std::atol(countText);
    if (!parseIp(firstText, first) || count < 1 || count > 4096)
        return 2;
    Engine engine;
    std::vector<JobId> fetches;
    for (const Ipv4& a : addressesFrom(first, count))
        fetches.push_back(engine.fetch(PeerAddress{a, ModulePort}));
    const RunStats fetched = r.run(engine);
    std::vector<JobId> writes;
    for (JobId id : fetches) {
        const JobOutcome& o = engine.outcome(id);
        // Addresses that gave no record are passed over, so the range may contain addresses where
        // nothing answers.
        if (o.result != Result::Fetched)
            continue;
        // A copy is changed, so the fields other than the name go back as they were fetched.
        ModuleConfig record = o.record;
        const char renamed[] = "RENAMED";
        // sizeof counts the terminating null byte, so 1 is taken off and the 7 letters are passed.
        setModuleName(record, reinterpret_cast<const std::uint8_t*>(renamed), sizeof renamed - 1);
        WriteOptions options;
        options.readBackAt = o.peer.address;
        writes.push_back(engine.write(o.peer, record, options));
    }
    const RunStats written = r.run(engine);
    std::size_t verified = 0;
    for (JobId id : writes)
        verified += engine.outcome(id).result == Result::Written ? 1U : 0U;
    // Each fetched record led to exactly one write, so the size of writes is also the number of
    // successful fetches.
    std::printf("fetched %zu of %ld, written and read back %zu\n", writes.size(), count, verified);
    std::fprintf(stderr, "fetch-ms %lld write-ms %lld\n",
                 static_cast<long long>(fetched.endedAt - fetched.startedAt),
                 static_cast<long long>(written.endedAt - written.startedAt));
    return 0;
}

int get(int argc, char** argv) {
    Runner r;
    if (!openOrSay(r))
        return 2;
    Limits limits;
    limits.retries = 1;
    Engine engine(limits);
    // Keeps the address as it was typed next to its job, so the lines come out in the order of the
    // arguments, whatever order the answers arrive in.
    std::vector<std::pair<JobId, std::string>> jobs;
    for (int i = 0; i < argc; ++i) {
        Ipv4 a{};
        if (!parseIp(argv[i], a))
            return 2;
        jobs.emplace_back(engine.fetch(PeerAddress{a, ModulePort}), argv[i]);
    }
    // One run serves all the fetches together.
    r.run(engine);
    for (const auto& [id, text] : jobs) {
        const JobOutcome& o = engine.outcome(id);
        if (o.result == Result::Fetched)
            std::printf("fetched %s %s %s on %s\n", text.c_str(),
                        name(o.record.bytes.data()).c_str(),
                        mac(o.record.bytes.data() + cfg::macAddress).c_str(),
                        interfaceName(r, o.interfaceIndex).c_str());
        else
            std::printf("failed %s %s\n", text.c_str(), describe(o).c_str());
    }
    return 0;
}

// Needs two runs in this order, since the record to be written is the fetched one with only its
// name changed.
int renameModule(const char* address, const char* newName) {
    Runner r;
    if (!openOrSay(r))
        return 2;
    Ipv4 a{};
    if (!parseIp(address, a))
        return 2;
    Limits limits;
    limits.retries = 0;
    Engine engine(limits);
    const JobId fetched = engine.fetch(PeerAddress{a, ModulePort});
    r.run(engine);
    const JobOutcome& f = engine.outcome(fetched);
    // Without a fetched record there is nothing to change, so it stops here and writes nothing.
    if (f.result != Result::Fetched) {
        std::printf("failed %s %s\n", address, describe(f).c_str());
        return 1;
    }
    ModuleConfig record = f.record;
    setModuleName(record, reinterpret_cast<const std::uint8_t*>(newName), std::strlen(newName));
    WriteOptions options;
    options.readBackAt = a;
    const JobId written = engine.write(f.peer, record, options);
    r.run(engine);
    const JobOutcome& w = engine.outcome(written);
    // The name printed is taken from the record in the write's outcome and not from the argument,
    // so a name that was stored differently shows up.
    if (w.result == Result::Written)
        std::printf("written %s %s\n", address, name(w.record.bytes.data()).c_str());
    else
        std::printf("failed %s %s\n", address, describe(w).c_str());
    return 0;
}

// first stays open until the function returns, so its socket still holds the port while second
// tries to open. Either result of the second try is printed and ends with 0, as the line itself is
// what the test compares.
int bindTwice() {
    Runner first;
    if (!openOrSay(first))
        return 2;
    Runner second;
    if (second.open())
        std::printf("second bind ok\n");
    else
        std::printf("second bind %s\n", failureWord(second.socketFacts().failure));
    return 0;
}

} // namespace

// A subcommand with the wrong number of arguments matches no branch and ends at the usage text
// with status 2. scan may come without addresses, while get needs at least one.
int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "facts") == 0)
        return facts();
    if (argc >= 2 && std::strcmp(argv[1], "scan") == 0)
        return scan(argc - 2, argv + 2);
    if (argc == 5 && std::strcmp(argv[1], "sweep") == 0)
        return sweepOnly(argv[2], argv[3], argv[4]);
    if (argc == 4 && std::strcmp(argv[1], "many") == 0)
        return many(argv[2], argv[3]);
    if (argc >= 3 && std::strcmp(argv[1], "get") == 0)
        return get(argc - 2, argv + 2);
    if (argc == 4 && std::strcmp(argv[1], "rename") == 0)
        return renameModule(argv[2], argv[3]);
    if (argc == 2 && std::strcmp(argv[1], "bind-twice") == 0)
        return bindTwice();
    std::fprintf(
        stderr, "usage: probe facts | scan [ADDR...] | sweep RATE FIRST COUNT | many FIRST COUNT | "
                "get ADDR... | "
                "rename ADDR NAME | bind-twice\n");
    return 2;
}
