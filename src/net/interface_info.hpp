// One IPv4 address of one interface, as the system lists it: plain data, so that the
// fleet's pure parts (the interface choices, the engine's targets) can name it without the
// socket layer's declarations.
#pragma once

#include "protocol/records.hpp"

#include <cstdint>
#include <string>

namespace e2r::platform {

// One IPv4 address of one interface. An interface with two addresses is listed twice,
// with the same name and index.
struct InterfaceInfo {
    std::string name;        // Linux: the kernel's name; Windows: the adapter's friendly name
    std::uint32_t index = 0; // the system's interface index, never 0 for a listed one
    Ipv4 address{};
    Ipv4 mask{};
    bool up = false;
    bool loopback = false;
};

} // namespace e2r::platform
