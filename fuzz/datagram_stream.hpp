// Turns fuzz input into the datagrams a wait receives, one after another. Each datagram's
// bytes live in a heap block of exactly its length, so AddressSanitizer reports any read
// past the length the wait was given. Layout of one datagram in the input:
//   byte 0    length, taken modulo 65 (0..64, what the endpoint can deliver)
//   byte 1    sender address: low two bits 0 or 1: the peer's address; 2: the peer's
//             address with one byte changed (bits 2-3 pick the byte, bits 4-7 the change,
//             never zero); 3: the address in the next four bytes
//   2 bytes   sender port, little-endian
//   n bytes   the datagram itself (zeros past the end of the input)
#pragma once

#include "fuzz_support.hpp"
#include "protocol/records.hpp"

#include <memory>

namespace fuzz {

struct ReceivedDatagram {
    std::unique_ptr<std::uint8_t[]> storage;
    e2r::Datagram datagram;
};

inline ReceivedDatagram nextDatagram(InputCursor& in, const e2r::Ipv4& peerAddress) {
    ReceivedDatagram r;
    const std::size_t length = in.byte() % (e2r::DatagramLimit + 1);
    const std::uint8_t sender = in.byte();
    e2r::Ipv4 address = peerAddress;
    switch (sender & 3U) {
    case 2: {
        const std::size_t which = (sender >> 2) & 3U;
        const auto change = static_cast<std::uint8_t>((sender >> 4) | 1U);
        address[which] = static_cast<std::uint8_t>(address[which] ^ change);
        break;
    }
    case 3:
        for (std::uint8_t& b : address)
            b = in.byte();
        break;
    default:
        break;
    }
    const std::uint16_t port = in.littleEndian16();
    r.storage.reset(new std::uint8_t[length]);
    for (std::size_t i = 0; i < length; ++i)
        r.storage[i] = in.byte();
    r.datagram.bytes = r.storage.get();
    r.datagram.length = length;
    r.datagram.senderAddress = address;
    r.datagram.senderPort = port;
    return r;
}

// The peer as sendFetch leaves it, from four address bytes and a little-endian port.
inline e2r::PeerAddress peerFrom(InputCursor& in) {
    e2r::PeerAddress peer;
    for (std::uint8_t& b : peer.address)
        b = in.byte();
    peer.port = in.littleEndian16();
    return peer;
}

inline bool samePeer(const e2r::PeerAddress& a, const e2r::PeerAddress& b) {
    return a.address == b.address && a.port == b.port;
}

} // namespace fuzz
