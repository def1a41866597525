#include "net/socket_layer_rules.hpp"

namespace e2r {

bool socketLayerVersionUsable(std::uint16_t granted, std::uint16_t highest) {
    const unsigned grantedMajor = granted & 0xFFu;
    const unsigned highestMinor = (highest >> 8) & 0xFFu;
    return grantedMajor == 2 && highestMinor == 2;
}

ReceiveResult receiveResultOf(long returned, int error) {
    (void)error; // every error is a failed receive; the number says only why
    if (returned < 0)
        return ReceiveResult{};
    return ReceiveResult{true, static_cast<std::size_t>(returned)};
}

} // namespace e2r
