// Reading the Linux capability facts, as pure functions of the texts and bytes the system
// hands over, so that they are tested on every platform.
#pragma once

#include <cstddef>
#include <cstdint>

namespace e2r {

inline constexpr int CapNetBindService = 10; // the capability's number in the kernel's sets

// In the text of /proc/self/status, the hexadecimal set after `field` ("CapEff", "CapPrm"):
// whether bit `capability` is set. False when the field is missing or not hexadecimal.
bool statusSetHas(const char* text, std::size_t length, const char* field, int capability,
                  bool& has);

// In the value of a file's security.capability attribute (the kernel's vfs_cap_data,
// revision 1, 2 or 3, little-endian): whether `capability` is permitted and raised as
// effective when the program starts. False when the bytes are no such value.
bool fileCapabilityGrants(const std::uint8_t* bytes, std::size_t length, int capability,
                          bool& grants);

} // namespace e2r
