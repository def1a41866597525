// How addresses and bytes are written in the fleet tool's output: IPv4 as dotted decimal,
// MAC addresses as lowercase colon hex, byte strings as lowercase hex.
#pragma once

#include "fleet/values/ipv4.hpp"
#include "protocol/records.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace e2r::fleet {

std::string ipv4Text(const Ipv4& address);
// "10.20.0.0/22": the subnet's network address and prefix length.
std::string subnetText(const Subnet& subnet);
std::string macText(const Mac& mac);
std::string hexText(const std::uint8_t* bytes, std::size_t count);

// The name's 16 bytes without trailing blanks and zero bytes, other bytes outside
// 0x20..0x7E written as "?".
std::string nameText(const std::uint8_t* name16);

// Text for a terminal: control bytes (but the line break) and DEL as \xNN, so that a
// value taken from a file or a module cannot move the cursor or retitle the window.
std::string terminalText(std::string_view text);

// A cell or argument quoted for a message: at most about 80 bytes of it (never cutting a
// UTF-8 character), then "…", so that a 10 MB cell is not echoed whole.
std::string quotedClip(std::string_view text);
inline constexpr std::size_t QuotedClipBytes = 80;
// The same cut without the quotes, at `bytes`.
std::string clipText(std::string_view text, std::size_t bytes = QuotedClipBytes);

// Exactly 2 * N hex digits of either case, else nothing.
std::optional<std::vector<std::uint8_t>> parseHexText(std::string_view text);

} // namespace e2r::fleet
