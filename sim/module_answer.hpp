// What a module does about a datagram: which module it is for, whether and how it is
// answered. Pure: the caller does the sending, the waiting and the record change.
#pragma once

#include "module_file.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace e2r::sim {

struct Endpoint {
    Ipv4 address{};
    std::uint16_t port = 0; // host order
};

// The module addresses, sorted, for finding the module a datagram was sent to.
struct AddressIndex {
    struct Entry {
        std::uint32_t key = 0;
        std::size_t module = 0;
    };
    std::array<Entry, ModuleCapacity> entries{};
    std::size_t count = 0;
};

void buildAddressIndex(const ModuleSet& set, AddressIndex& index);

// A search is exactly 0x76, a fetch exactly 0x88, a store 0x9A and 48 bytes; any other
// datagram is none of them.
bool requestKindOf(const std::uint8_t* bytes, std::size_t length, RequestKind& kind);

bool takesRequestsOn(const ModuleEntry& m, std::uint16_t port);

enum class Audience : std::uint8_t {
    Nobody,
    OneModule, // the module whose address the datagram was sent to
    Everyone,  // a broadcast search: every module that takes requests on the port
};

// Who hears a request sent to `destination`:`port`. `module` is set for OneModule.
Audience audienceOf(const ModuleSet& set, const AddressIndex& index, RequestKind kind,
                    const Ipv4& destination, std::uint16_t port, std::size_t& module);

// A reply as decided when its request arrived; it leaves at once or after its delay.
struct Reply {
    std::size_t module = 0;
    RequestKind kind = RequestKind::Search;
    Endpoint to{};
    Endpoint from{};
    unsigned copies = 1;    // datagrams sent back to back
    std::size_t size = 0;   // each one cut or padded with zero bytes to this length
    bool junkFirst = false; // a junk burst goes before each datagram
    std::array<std::uint8_t, ConfigSize> snapshot{}; // the summary or record at arrival
};

struct ModuleAnswer {
    bool storesRecord = false; // the store's 48 bytes become the module's record
    ModuleConfig storedRecord{};
    bool replies = false;
    std::uint32_t delayMs = 0;
    Reply reply{};
};

// What module number `module`, in the state `m`, does about a request of `kind` whose
// bytes are `request` (StoreRequestSize of them for a store).
ModuleAnswer answerRequest(const ModuleEntry& m, std::size_t module, RequestKind kind,
                           const Endpoint& requester, const std::uint8_t* request);

// The bytes of one reply datagram into `out`; returns its length (`reply.size`).
std::size_t replyDatagram(const ModuleEntry& m, const Reply& reply,
                          std::array<std::uint8_t, PayloadLimit>& out);

} // namespace e2r::sim
