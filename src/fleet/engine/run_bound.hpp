// How long a scan may run before the runner cuts it off. The bound follows the scan's own
// options, so that a long sweep or search asked for on the command line is not cut short,
// and still ends a run that the engine failed to end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace e2r::fleet {

// Milliseconds: the search's rounds of at most `maxWaitSeconds`, the sweep's requests paced
// at `rate` a second, one fetch limit and a minute of room; never less than `floor`.
std::int64_t scanRunBound(int rounds, double maxWaitSeconds, std::size_t sweepAddresses, int rate,
                          std::int64_t fetchLimit, std::int64_t floor);

} // namespace e2r::fleet
