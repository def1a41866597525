/*
 * Implements the runner without any I/O: open() fails, the clock stands at 0 and run() returns
 * default statistics.
 */
#include "fleet/runner.hpp"

namespace e2r::fleet {
Runner::Runner() = default;
Runner::~Runner() = default;
bool Runner::open(std::uint16_t, long) {
    return false;
}
Millis Runner::now() const {
    return 0;
}
RunStats Runner::run(Engine&, const RunOptions&) {
    return {};
}
} // namespace e2r::fleet
