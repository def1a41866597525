// The fetch wait's handling of received datagrams: replies from the module of every length
// 0..64, from any of its ports, and datagrams from other addresses, near misses included.
// Input: four bytes of the module's address and its port (little-endian), as sendFetch
// leaves them; one byte that seeds what the record held before; then datagrams as
// datagram_stream.hpp lays them out. The wait is taken through as many datagrams as the
// input holds, so that a record already written is written again.
// Holds after every datagram: from another address the verdict is Foreign and nothing
// changes; from the module's address with n <= 48 bytes the verdict is Received, bytes
// 0..n-1 of the record are the datagram's, bytes n..47 keep what they held and the peer's
// port becomes the sender's; from the module's address with more than 48 bytes the verdict
// is NotReceived and nothing changes. The peer's address never changes, and nothing is
// written around the record or the peer.
#include "datagram_stream.hpp"

namespace {

using e2r::ConfigVerdict;
using e2r::ModuleConfig;
using e2r::PeerAddress;

void checkTaken(const ModuleConfig& recordBefore, const ModuleConfig& record,
                const PeerAddress& peerBefore, const PeerAddress& peer, const e2r::Datagram& d,
                ConfigVerdict verdict) {
    FUZZ_CHECK(peer.address == peerBefore.address, "the peer's address changed");
    const bool fromModule = d.senderAddress == peerBefore.address;
    if (!fromModule || d.length > e2r::ConfigSize) {
        FUZZ_CHECK(verdict == (fromModule ? ConfigVerdict::NotReceived : ConfigVerdict::Foreign),
                   fromModule ? "a reply longer than 48 bytes was not refused"
                              : "a datagram from another address was not taken as foreign");
        FUZZ_CHECK(fuzz::sameBytes(record.bytes, recordBefore.bytes),
                   "the record changed for a datagram that is not the module's reply");
        FUZZ_CHECK(peer.port == peerBefore.port,
                   "the peer's port changed for a datagram that is not the module's reply");
        return;
    }
    FUZZ_CHECK(verdict == ConfigVerdict::Received, "the module's reply was not received");
    for (std::size_t i = 0; i < e2r::ConfigSize; ++i) {
        if (i < d.length)
            FUZZ_CHECK(record.bytes[i] == d.bytes[i], "a record byte differs from the reply's");
        else
            FUZZ_CHECK(record.bytes[i] == recordBefore.bytes[i],
                       "a record byte behind a short reply changed");
    }
    FUZZ_CHECK(peer.port == d.senderPort, "the peer's port does not follow the module's reply");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputCursor in{data, size};
    auto guardedPeer = std::make_unique<fuzz::Guarded<PeerAddress>>();
    auto guardedRecord = std::make_unique<fuzz::Guarded<ModuleConfig>>();
    PeerAddress& peer = guardedPeer->value;
    ModuleConfig& record = guardedRecord->value;
    peer = fuzz::peerFrom(in);
    const std::uint8_t seed = in.byte();
    for (std::size_t i = 0; i < e2r::ConfigSize; ++i)
        record.bytes[i] = static_cast<std::uint8_t>(seed + i * 29);

    while (!in.atEnd()) {
        fuzz::ReceivedDatagram r = fuzz::nextDatagram(in, peer.address);
        const ModuleConfig recordBefore = record;
        const PeerAddress peerBefore = peer;
        const ConfigVerdict verdict = e2r::takeConfigDatagram(record, peer, r.datagram);
        FUZZ_CHECK(guardedRecord->guardsIntact(), "bytes around the record were overwritten");
        FUZZ_CHECK(guardedPeer->guardsIntact(), "bytes around the peer were overwritten");
        checkTaken(recordBefore, record, peerBefore, peer, r.datagram, verdict);
    }
    return 0;
}
