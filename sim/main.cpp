// e2r-sim: emulates Ethernet to RS232 modules on this host's addresses, for the tests and
// the demo. See docs/simulator.md.
#include "host_addresses.hpp"
#include "module_file.hpp"
#include "simulator.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace {

using e2r::sim::ModuleSet;
using e2r::sim::RunOptions;

constexpr std::uint64_t NsPerSecond = 1'000'000'000;
constexpr std::uint64_t DefaultDurationSeconds = 600;
constexpr std::uint64_t DurationLimitSeconds = 86400;

constexpr const char* Usage =
    "usage: e2r-sim --modules FILE [--log FILE] [--duration SECONDS] [--seed N]";

// Returns the exit status, so that main can report and leave in one statement.
int fail(const std::string& message) {
    std::fprintf(stderr, "e2r-sim: %s\n", message.c_str());
    return 2;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Seconds with an optional fraction ("600", "2.5"), above 0 and at most a day.
bool parseDuration(std::string_view text, std::uint64_t& ns) {
    std::size_t dot = text.find('.');
    // Without a dot, `dot` is npos and the whole text counts as seconds.
    std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    // Five digits are enough for 86400 and nine reach down to one nanosecond; the caps also keep
    // the sums below far from overflow. Both ".5" and "2." are refused.
    if (whole.empty() || whole.size() > 5 || fraction.size() > 9 ||
        (dot != std::string_view::npos && fraction.empty()))
        return false;
    std::uint64_t seconds = 0;
    for (char c : whole) {
        if (!isDigit(c))
            return false;
        seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
    }
    std::uint64_t part = 0;
    // The worth of the current fraction digit in nanoseconds. For "2.5" it drops to 100000000, the
    // 5 adds 500000000, and the result is 2500000000.
    std::uint64_t scale = NsPerSecond;
    for (char c : fraction) {
        if (!isDigit(c))
            return false;
        scale /= 10;
        part += static_cast<std::uint64_t>(c - '0') * scale;
    }
    ns = seconds * NsPerSecond + part;
    // The digit caps alone would let "0.0" and "86400.5" through; both fail here. `ns` is already
    // written by then, so it counts only when the result is true.
    return ns > 0 && ns <= DurationLimitSeconds * NsPerSecond;
}

bool parseSeed(std::string_view text, std::uint64_t& seed) {
    // UINT64_MAX has 20 digits, so longer text is refused even if it only has leading zeros.
    if (text.empty() || text.size() > 20)
        return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!isDigit(c))
            return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, which could wrap unnoticed. With 1844674407370955161
        // read so far, a final 5 gives exactly UINT64_MAX and passes, while a final 6 is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    seed = value;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const char* modulesPath = nullptr;
    RunOptions options{};
    options.durationNs = DefaultDurationSeconds * NsPerSecond;
    bool sawLog = false;
    // The duration holds its default from the start, so a flag and not the value tells whether the
    // option was already given.
    bool sawDuration = false;
    bool sawSeed = false;

    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // Takes effect when its turn comes: a bad argument before it ends the program first.
        if (argument == "--help" || argument == "-h") {
            std::printf("%s\n", Usage);
            return 0;
        }
        // Checked before the value is looked for, so an unknown last argument is reported as
        // unknown and not as lacking a value.
        const bool known = argument == "--modules" || argument == "--log" ||
                           argument == "--duration" || argument == "--seed";
        if (!known)
            return fail("unknown argument \"" + std::string(argument) + "\" (" + Usage + ")");
        if (i + 1 == argc)
            return fail(std::string(argument) + " needs a value");
        // The next argument is taken as the value whatever it looks like, and the loop then skips
        // it: "--log --seed" names a log file "--seed".
        const char* value = argv[++i];
        if (argument == "--modules") {
            if (modulesPath != nullptr)
                return fail("--modules given twice");
            modulesPath = value;
        } else if (argument == "--log") {
            if (sawLog)
                return fail("--log given twice");
            sawLog = true;
            options.logPath = value;
        } else if (argument == "--duration") {
            if (sawDuration)
                return fail("--duration given twice");
            sawDuration = true;
            if (!parseDuration(value, options.durationNs))
                return fail("bad --duration \"" + std::string(value) +
                            "\" (seconds above 0, at most 86400)");
        } else {
            if (sawSeed)
                return fail("--seed given twice");
            sawSeed = true;
            if (!parseSeed(value, options.seed))
                return fail("bad --seed \"" + std::string(value) + "\" (a number 0.." +
                            std::to_string(UINT64_MAX) + ")");
        }
    }
    if (modulesPath == nullptr)
        return fail("--modules FILE is required");

    // About 2 MB of module records: on the heap, not the stack.
    const std::unique_ptr<ModuleSet> modules = std::make_unique<ModuleSet>();
    ModuleSet& moduleSet = *modules;
    std::string error;
    if (!e2r::sim::loadModuleFile(modulesPath, moduleSet, error))
        return fail(error);
    // Needs the addresses and line numbers that loadModuleFile has filled in, so it comes after
    // it.
    if (!e2r::sim::checkHostAddresses(moduleSet, modulesPath, error))
        return fail(error);
    return e2r::sim::runSimulator(moduleSet, options);
}
