// The store wait's handling of received datagrams: the acknowledgement, everything else
// the module may send, and datagrams from other addresses, near misses included.
// Input: four bytes of the module's address and its port (little-endian); then datagrams
// as datagram_stream.hpp lays them out, all handled by one wait.
// Holds after every datagram: the verdict is Acknowledged exactly for the one byte 0xAB
// from the module's address, Foreign exactly for another address, NotAck otherwise; the
// peer's port becomes the sender's for every datagram from the module's address and stays
// for any other; the peer's address never changes; nothing is written around the peer.
#include "datagram_stream.hpp"

namespace {

using e2r::AckVerdict;
using e2r::PeerAddress;

void checkTaken(const PeerAddress& before, const PeerAddress& peer, const e2r::Datagram& d,
                AckVerdict verdict) {
    FUZZ_CHECK(peer.address == before.address, "the peer's address changed");
    const bool fromModule = d.senderAddress == before.address;
    if (!fromModule) {
        FUZZ_CHECK(verdict == AckVerdict::Foreign,
                   "a datagram from another address was not taken as foreign");
        FUZZ_CHECK(peer.port == before.port, "a datagram from another address moved the port");
        return;
    }
    const bool isAck = d.length == 1 && d.bytes[0] == e2r::StoreAckCode;
    FUZZ_CHECK(verdict == (isAck ? AckVerdict::Acknowledged : AckVerdict::NotAck),
               isAck ? "the module's 0xAB was not taken as the acknowledgement"
                     : "a datagram other than the one byte 0xAB acknowledged the store");
    FUZZ_CHECK(peer.port == d.senderPort, "the peer's port does not follow the module");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputCursor in{data, size};
    auto guardedPeer = std::make_unique<fuzz::Guarded<PeerAddress>>();
    PeerAddress& peer = guardedPeer->value;
    peer = fuzz::peerFrom(in);

    while (!in.atEnd()) {
        fuzz::ReceivedDatagram r = fuzz::nextDatagram(in, peer.address);
        const PeerAddress before = peer;
        const AckVerdict verdict = e2r::takeAckDatagram(peer, r.datagram);
        FUZZ_CHECK(guardedPeer->guardsIntact(), "bytes around the peer were overwritten");
        checkTaken(before, peer, r.datagram, verdict);
    }
    return 0;
}
