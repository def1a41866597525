// The sweep list of a --force sweep of a /8 (16.8 million addresses, a /16 of them named
// twice, as --range and a hosts file may): the time and memory its de-duplication takes,
// through the sorted copy e2r-fleet uses, and, for comparison, through a set with a node
// per address. Prints figures; asserts nothing. Each way runs in a process of its own
// (`sorted` or `set` as the argument), so that each peak is its own.
#include "fleet/values/address_lists.hpp"
#include "fleet/values/text.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

using namespace e2r::fleet;

namespace {

long peakKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::vector<e2r::Ipv4> sweepList() {
    std::string error;
    std::vector<e2r::Ipv4> out;
    addRangeAddresses(*parseRange("10.0.0.0/8", error), out);
    addRangeAddresses(*parseRange("10.20.0.0/16", error), out);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    const std::string way = argc > 1 ? argv[1] : "sorted";
    std::vector<e2r::Ipv4> addresses = sweepList();
    const std::size_t given = addresses.size();
    const auto start = std::chrono::steady_clock::now();
    if (way == "set") {
        std::vector<e2r::Ipv4> unique;
        std::set<e2r::Ipv4> seen;
        for (const e2r::Ipv4& a : addresses) {
            if (seen.insert(a).second)
                unique.push_back(a);
        }
        addresses = std::move(unique);
    } else {
        keepFirstOfEach(addresses);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %zu addresses given, %zu kept, %.2f s, peak memory %.0f MiB (the list of "
                "addresses itself: %.0f MiB)\n",
                way.c_str(), given, addresses.size(), seconds,
                static_cast<double>(peakKib()) / 1024,
                static_cast<double>(given * sizeof(e2r::Ipv4)) / (1024 * 1024));
    return 0;
}
