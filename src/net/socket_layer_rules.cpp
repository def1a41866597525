/*
 * Takes packed versions apart by mask and shift, so 0x0202 gives 2 and 2, and consults a receive's
 * error number only when its result is negative.
 */
#include "net/socket_layer_rules.hpp"

namespace e2r {

bool socketLayerVersionUsable(std::uint16_t granted, std::uint16_t highest) {
    const unsigned grantedMajor = granted & 0xFFu;
    const unsigned highestMinor = (highest >> 8) & 0xFFu;
    return grantedMajor == 2 && highestMinor == 2;
}

ReceiveResult receiveResultOf(long returned, int error, std::size_t capacity) {
    // Zero is an empty datagram, not a failure.
    if (returned >= 0)
        return ReceiveResult{true, static_cast<std::size_t>(returned)};
    if (error == ReceiveErrorMessageSize)
        return ReceiveResult{true, capacity};
    return ReceiveResult{};
}

} // namespace e2r
