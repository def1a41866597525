// The engine's hot path allocates nothing per datagram: replies to a large sweep and a search,
// and their steps, run with the allocator counting. A program of its own, since it replaces
// the global allocation functions.
#include "fleet/engine/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
std::atomic<long> allocations{0};
} // namespace

// The library's allocator calls these replacements, not the built-in ones the compiler sees.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace e2r::fleet {
namespace {

TEST(FleetEngineMemory, NoAllocationPerDatagramWhileSweepingAndSearching) {
    Engine engine;
    SweepPlan sweep;
    for (std::uint32_t n = 0; n < 4096; ++n)
        sweep.addresses.push_back(
            Ipv4{10, 2, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    sweep.rate = 2000;
    ASSERT_TRUE(engine.startSweep(sweep));
    SearchPlan search;
    search.targets.push_back(PeerAddress{{10, 2, 15, 255}, ModulePort});
    ASSERT_TRUE(engine.startSearch(search));

    std::vector<Outgoing> out;
    out.reserve(4096);
    std::array<std::uint8_t, ConfigSize> record{};
    std::array<std::uint8_t, SummarySize> summary{};
    long during = 0;
    std::size_t datagrams = 0;
    for (Millis now = 0; now < 6000 && !engine.idle(); ++now) {
        out.clear();
        const long before = allocations.load();
        engine.step(now, out);
        // Every fourth address answers the sweep and the search, twice each.
        for (const Outgoing& o : out) {
            if (o.bytes[0] != FetchRequestCode || o.to[3] % 4 != 0)
                continue;
            record[30 + 5] = o.to[3];
            record[30 + 4] = o.to[2];
            summary[20 + 5] = o.to[3];
            summary[20 + 4] = o.to[2];
            for (int copy = 0; copy < 2; ++copy) {
                engine.receive(now,
                               Incoming{Datagram{record.data(), record.size(), o.to, 1021}, 1});
                engine.receive(now,
                               Incoming{Datagram{summary.data(), summary.size(), o.to, 1021}, 1});
                datagrams += 2;
            }
            // A stray from outside the list, and a short reply from inside it.
            engine.receive(now, Incoming{Datagram{record.data(), 1, {192, 0, 2, 1}, 1021}, 1});
            engine.receive(now, Incoming{Datagram{record.data(), 20, o.to, 1021}, 1});
            datagrams += 2;
        }
        during += allocations.load() - before;
    }
    EXPECT_TRUE(engine.idle());
    EXPECT_EQ(engine.sweepStatus().requestsSent, 4096U);
    EXPECT_EQ(engine.searchReplies().size(), 1024U);
    EXPECT_EQ(engine.sweepReplies().size(), 2048U); // the whole record and the short one
    EXPECT_GT(datagrams, 6000U);
    EXPECT_EQ(during, 0) << "allocations while " << datagrams << " datagrams went in";
}

} // namespace
} // namespace e2r::fleet
