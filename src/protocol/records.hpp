// The whole wire format between the tool and the modules: the two records, the six
// datagrams, the ports, and the rules that decide what a received datagram means.
// Records are plain byte arrays in wire layout; fields are read and written at fixed
// offsets, so receiving and sending are plain copies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace e2r {

inline constexpr std::uint16_t ModulePort = 1021; // modules take requests here
inline constexpr std::uint16_t LocalPort = 1022;  // the tool binds here
inline constexpr std::size_t DatagramLimit = 64;  // most bytes of one datagram taken in

inline constexpr std::uint8_t SearchRequestCode = 0x76;
inline constexpr std::uint8_t FetchRequestCode = 0x88;
inline constexpr std::uint8_t StoreRequestCode = 0x9A;
inline constexpr std::uint8_t StoreAckCode = 0xAB;

inline constexpr std::size_t ConfigSize = 48;
inline constexpr std::size_t SummarySize = 26;
inline constexpr std::size_t StoreRequestSize = 1 + ConfigSize;
inline constexpr std::size_t NameSize = 16;
inline constexpr std::size_t TableCapacity = 255;

using Ipv4 = std::array<std::uint8_t, 4>; // a.b.c.d, first number first
using Mac = std::array<std::uint8_t, 6>;

enum class ConnectionMode : std::uint8_t { Udp = 1, TcpServer = 2, TcpClient = 3 };
inline constexpr std::uint8_t BaudIndexCount = 8; // 0..7: 1200 .. 115200 bit/s

// One module's configuration, 48 bytes in wire layout.
struct ModuleConfig {
    std::array<std::uint8_t, ConfigSize> bytes{};
};

// Offsets of the ModuleConfig fields.
namespace cfg {
inline constexpr std::size_t moduleName = 0;      // 16 characters, no terminator
inline constexpr std::size_t ipAddress = 16;      // 4 bytes
inline constexpr std::size_t mask = 20;           // 4 bytes
inline constexpr std::size_t gatewayAddress = 24; // 4 bytes
inline constexpr std::size_t boardPort = 28;      // u16 little-endian
inline constexpr std::size_t macAddress = 30;     // 6 bytes
inline constexpr std::size_t remoteAddress = 36;  // 4 bytes
inline constexpr std::size_t remotePort = 40;     // u16 little-endian
inline constexpr std::size_t connectionMode = 42; // ConnectionMode code
inline constexpr std::size_t baudIndex = 43;      // BaudIndex
inline constexpr std::size_t dhcpFlags = 44;      // bit 0: DHCP
inline constexpr std::size_t reserved = 45;       // 3 bytes, never touched
} // namespace cfg

// One module's answer to a search, 26 bytes in wire layout.
struct ModuleSummary {
    std::array<std::uint8_t, SummarySize> bytes{};
};

namespace sum {
inline constexpr std::size_t moduleName = 0;
inline constexpr std::size_t ipAddress = 16;
inline constexpr std::size_t macAddress = 20;
} // namespace sum

// Replies of one search in arrival order.
struct ModuleTable {
    std::array<ModuleSummary, TableCapacity> records{};
    std::size_t count = 0;
};

// Where every datagram is sent, and whose replies the fetch and store waits accept.
struct PeerAddress {
    Ipv4 address{};
    std::uint16_t port = 0; // host order
};

// A received datagram as the waits see it.
struct Datagram {
    const std::uint8_t* bytes = nullptr;
    std::size_t length = 0; // 0..DatagramLimit
    Ipv4 senderAddress{};
    std::uint16_t senderPort = 0; // host order
};

// --- field access -----------------------------------------------------------------

template <std::size_t N>
inline std::uint16_t readPort(const std::array<std::uint8_t, N>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
template <std::size_t N>
inline void writePort(std::array<std::uint8_t, N>& b, std::size_t at, std::uint16_t value) {
    b[at] = static_cast<std::uint8_t>(value & 0xFF);
    b[at + 1] = static_cast<std::uint8_t>(value >> 8);
}
template <std::size_t W, std::size_t N>
inline std::array<std::uint8_t, W> readField(const std::array<std::uint8_t, N>& b, std::size_t at) {
    std::array<std::uint8_t, W> out{};
    for (std::size_t i = 0; i < W; ++i)
        out[i] = b[at + i];
    return out;
}
template <std::size_t W, std::size_t N>
inline void writeField(std::array<std::uint8_t, N>& b, std::size_t at,
                       const std::array<std::uint8_t, W>& value) {
    for (std::size_t i = 0; i < W; ++i)
        b[at + i] = value[i];
}

inline bool dhcpEnabled(const ModuleConfig& c) {
    return (c.bytes[cfg::dhcpFlags] & 1U) != 0;
}

// --- changes the editor makes ---------------------------------------------------------

// 1 -> 2 -> 3 -> 1; any undefined code becomes 1.
void stepConnectionMode(ModuleConfig& c);
// below 7: next index; 7 and above: 0.
void stepBaudIndex(ModuleConfig& c);
// Rewrites the whole byte: 1 when the DHCP bit was clear, else 0.
void toggleDhcp(ModuleConfig& c);
// First 16 bytes of the word, padded with spaces.
void setModuleName(ModuleConfig& c, const std::uint8_t* word, std::size_t length);

// --- datagrams the tool sends -------------------------------------------------------

std::array<std::uint8_t, StoreRequestSize> makeStoreRequest(const ModuleConfig& c);

// --- recognising replies --------------------------------------------------------------

inline bool isSearchReply(std::size_t length) {
    return length == SummarySize;
}
inline bool isStoreAck(const std::uint8_t* bytes, std::size_t length) {
    return length == 1 && bytes[0] == StoreAckCode;
}

// The search wait: a 26-byte datagram from anyone is stored while the table has room.
// Every datagram, stored or not, restarts the wait.
void takeSearchDatagram(ModuleTable& table, const Datagram& d);

enum class ConfigVerdict {
    Foreign,     // not from the module: ignore, wait afresh
    Received,    // the ConfigReply: record and peer written
    NotReceived, // from the module but unusable (longer than a record): give up
};
// The fetch wait: the first datagram from the module's address is its ConfigReply,
// whatever its length up to 48; it replaces the front of the record.
ConfigVerdict takeConfigDatagram(ModuleConfig& c, PeerAddress& peer, const Datagram& d);

enum class AckVerdict {
    Foreign,      // not from the module: ignore, wait afresh
    NotAck,       // from the module (peer port follows it) but no acknowledgement
    Acknowledged, // the StoreAck
};
AckVerdict takeAckDatagram(PeerAddress& peer, const Datagram& d);

} // namespace e2r
