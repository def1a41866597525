/*
 * Edits a module's configuration record in place and sorts received datagrams into verdicts. The
 * fetch and store waits compare the sender's address before anything else, so a foreign datagram
 * changes neither record nor peer. A datagram from the module that is accepted also moves the
 * peer's port to the one it came from.
 */
#include "protocol/records.hpp"

namespace e2r {

void stepConnectionMode(ModuleConfig& c) {
    std::uint8_t& mode = c.bytes[cfg::connectionMode];
    mode = (mode == 1 || mode == 2) ? static_cast<std::uint8_t>(mode + 1) : std::uint8_t{1};
}

void stepBaudIndex(ModuleConfig& c) {
    std::uint8_t& index = c.bytes[cfg::baudIndex];
    index = index < BaudIndexCount - 1 ? static_cast<std::uint8_t>(index + 1) : std::uint8_t{0};
}

void toggleDhcp(ModuleConfig& c) {
    c.bytes[cfg::dhcpFlags] = dhcpEnabled(c) ? 0 : 1;
}

void setModuleName(ModuleConfig& c, const std::uint8_t* word, std::size_t length) {
    // The word "abc" gives three letters and thirteen spaces, so nothing of a longer old name
    // remains.
    for (std::size_t i = 0; i < NameSize; ++i)
        c.bytes[cfg::moduleName + i] = i < length ? word[i] : std::uint8_t{' '};
}

std::array<std::uint8_t, StoreRequestSize> makeStoreRequest(const ModuleConfig& c) {
    std::array<std::uint8_t, StoreRequestSize> out{};
    out[0] = StoreRequestCode;
    for (std::size_t i = 0; i < ConfigSize; ++i)
        out[1 + i] = c.bytes[i];
    return out;
}

void takeSearchDatagram(ModuleTable& table, const Datagram& d) {
    // Replies past the table's room are dropped; they still count as traffic.
    if (!isSearchReply(d.length) || table.count >= TableCapacity)
        return;
    // `count` is also the index of the next free slot, hence the room check before this.
    ModuleSummary& slot = table.records[table.count];
    for (std::size_t i = 0; i < SummarySize; ++i)
        slot.bytes[i] = d.bytes[i];
    ++table.count;
}

ConfigVerdict takeConfigDatagram(ModuleConfig& c, PeerAddress& peer, const Datagram& d) {
    if (d.senderAddress != peer.address)
        return ConfigVerdict::Foreign;
    // Tested before the copy, as a datagram may hold 64 bytes and the record only 48.
    if (d.length > ConfigSize)
        return ConfigVerdict::NotReceived;
    // A 20-byte reply replaces bytes 0 to 19; bytes 20 to 47 keep their former values.
    for (std::size_t i = 0; i < d.length; ++i)
        c.bytes[i] = d.bytes[i];
    peer.port = d.senderPort;
    return ConfigVerdict::Received;
}

AckVerdict takeAckDatagram(PeerAddress& peer, const Datagram& d) {
    if (d.senderAddress != peer.address)
        return AckVerdict::Foreign;
    peer.port = d.senderPort;
    return isStoreAck(d.bytes, d.length) ? AckVerdict::Acknowledged : AckVerdict::NotAck;
}

} // namespace e2r
