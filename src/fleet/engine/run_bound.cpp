/*
 * Adds up the time a scan's options call for, in milliseconds, and returns it or the floor,
 * whichever is greater.
 */
#include "fleet/engine/run_bound.hpp"

#include <algorithm>
#include <cmath>

namespace e2r::fleet {

std::int64_t scanRunBound(int rounds, double maxWaitSeconds, std::size_t sweepAddresses, int rate,
                          std::int64_t fetchLimit, std::int64_t floor) {
    const double times = std::max(rounds, 1);
    const double search = maxWaitSeconds * 1000 * times;
    // 500 addresses in 2 rounds at 100 a second take 500 * 2 * 1000 / 100 = 10000 ms.
    const double sweep =
        static_cast<double>(sweepAddresses) * times * 1000 / static_cast<double>(std::max(rate, 1));
    const double planned = search + sweep + static_cast<double>(fetchLimit) + 60'000;
    return std::max(floor, static_cast<std::int64_t>(std::llround(planned)));
}

} // namespace e2r::fleet
