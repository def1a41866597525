// The simulator's module file: one emulated module per line, `key=value` fields.
#pragma once

#include "protocol/records.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace e2r::sim {

inline constexpr std::size_t ModuleCapacity = 1024;
inline constexpr std::size_t PayloadLimit = 1500; // longest reply or junk datagram
inline constexpr std::size_t JunkSourceCapacity = 64;
inline constexpr unsigned SearchCopiesLimit = 100;
inline constexpr std::uint32_t DelayLimitMs = 60000;
inline constexpr std::uint32_t JunkLimit = 1000000;

// The three requests a module answers; also indexes the per-kind settings.
enum class RequestKind : std::uint8_t { Search = 0, Fetch = 1, Store = 2 };
inline constexpr std::size_t RequestKindCount = 3;

inline constexpr std::size_t kindIndex(RequestKind k) {
    return static_cast<std::size_t>(k);
}

struct ModuleEntry {
    Ipv4 address{};
    std::size_t line = 0; // where it stands in the module file, for messages

    ModuleConfig record{}; // changes with every applied store
    bool hasFixedSummary = false;
    ModuleSummary fixedSummary{};

    unsigned searchCopies = 1;
    std::size_t searchSize = SummarySize;
    bool answersFetch = true;
    std::size_t configSize = ConfigSize;
    bool sendsAck = true;
    std::array<std::uint8_t, PayloadLimit> ack{StoreAckCode};
    std::size_t ackSize = 1;
    bool appliesStore = true;
    bool movesWithStore = false; // a store's address becomes the module's (store=move)
    std::array<std::uint32_t, RequestKindCount> delayMs{};

    std::uint16_t replyPort = ModulePort;
    Ipv4 replyFrom{}; // the module's address unless `reply-from` is given

    std::uint32_t junkCount = 0;
    std::array<Ipv4, JunkSourceCapacity> junkFrom{};
    std::size_t junkFromCount = 0; // at least 1 once parsed: the module's address by default
    std::array<bool, RequestKindCount> junkOn{true, true, true};
};

struct ModuleSet {
    std::array<ModuleEntry, ModuleCapacity> modules{};
    std::size_t count = 0;
};

// The record a module holds when the file gives no `config`: n counts modules from 1.
ModuleConfig defaultRecord(const Ipv4& address, std::size_t n);

// The search reply made from a record: its name, address and MAC.
ModuleSummary summaryOf(const ModuleConfig& record);

// Parses one non-comment line into `out` (module number n, counted from 1). On failure
// `error` holds the message without the "FILE:LINE: " prefix.
bool parseModuleLine(std::string_view text, std::size_t n, ModuleEntry& out, std::string& error);

// Reads the whole file. On failure `error` holds "FILE:LINE: message" (or "FILE: message").
bool loadModuleFile(const char* path, ModuleSet& set, std::string& error);

// "a.b.c.d" with four numbers 0..255.
bool parseIpv4(std::string_view text, Ipv4& out);

std::string formatIpv4(const Ipv4& a);

} // namespace e2r::sim
