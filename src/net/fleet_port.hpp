// What the fleet asks of its port, how binding it can fail and what the system says of the
// right to bind it: plain data, so that the runner's users (the commands, doctor) name it
// without the socket layer's declarations.
#pragma once

namespace e2r::platform {

enum class BindFailure { None, PermissionDenied, AddressInUse, Other };

inline constexpr long FleetReceiveBufferRequest = 4L * 1024 * 1024;

// Whether this program may bind ports below 1024 without being root (Linux), as far as the
// system tells. Windows has no such rule: `applies` is false there.
struct BindCapability {
    bool applies = false;
    bool known = false;         // the facts below could be read
    bool effective = false;     // cap_net_bind_service is in the process's effective set
    bool fileGrantsIt = false;  // the binary's file capabilities grant it
    bool runningAsRoot = false; // effective user id 0
};

} // namespace e2r::platform
