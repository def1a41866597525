// The search wait's handling of received datagrams, from anyone, of any length 0..64.
// Input: byte 0 is the count the table starts with (0..255, so that a full table is
// reached without 255 replies), byte 1 seeds the stale bytes of its records; then
// datagrams as datagram_stream.hpp lays them out.
// Holds after every datagram: the count stays within 0..255 and grows by one exactly for
// a 26-byte datagram while there is room; that datagram's bytes land in the next free
// record and no other byte of the table changes; nothing is written around the table.
#include "datagram_stream.hpp"

#include <cstring>

namespace {

using e2r::ModuleTable;

void fillStale(ModuleTable& table, std::uint8_t seed) {
    for (std::size_t r = 0; r < e2r::TableCapacity; ++r)
        for (std::size_t i = 0; i < e2r::SummarySize; ++i)
            table.records[r].bytes[i] = static_cast<std::uint8_t>(seed + r * 7 + i * 13);
}

void checkTaken(const ModuleTable& before, const ModuleTable& after, const e2r::Datagram& d) {
    FUZZ_CHECK(after.count <= e2r::TableCapacity, "table count exceeds 255");
    const bool stored = d.length == e2r::SummarySize && before.count < e2r::TableCapacity;
    FUZZ_CHECK(after.count == before.count + (stored ? 1 : 0),
               stored ? "a 26-byte reply with room in the table was not counted"
                      : "the count changed for a datagram that is not a storable reply");
    // Every record but the one stored into keeps its bytes; compared as one block on each
    // side of it, as the records lie back to back.
    const std::size_t slot = stored ? before.count : e2r::TableCapacity;
    const auto* was = before.records[0].bytes.data();
    const auto* now = after.records[0].bytes.data();
    static_assert(sizeof(before.records) == e2r::TableCapacity * e2r::SummarySize);
    const std::size_t front = slot * e2r::SummarySize;
    const std::size_t back = (slot + 1) * e2r::SummarySize;
    FUZZ_CHECK(std::memcmp(was, now, front) == 0 &&
                   (back >= sizeof(before.records) ||
                    std::memcmp(was + back, now + back, sizeof(before.records) - back) == 0),
               "a table record changed that the datagram was not stored into");
    if (stored)
        FUZZ_CHECK(std::memcmp(after.records[slot].bytes.data(), d.bytes, e2r::SummarySize) == 0,
                   "the stored record differs from the reply's bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputCursor in{data, size};
    auto guarded = std::make_unique<fuzz::Guarded<ModuleTable>>();
    ModuleTable& table = guarded->value;
    table.count = in.byte(); // 0..255
    fillStale(table, in.byte());

    // The sender does not matter to a search; the stream still draws one per datagram.
    const e2r::Ipv4 anyone{192, 168, 7, 33};
    while (!in.atEnd()) {
        fuzz::ReceivedDatagram r = fuzz::nextDatagram(in, anyone);
        const ModuleTable before = table;
        e2r::takeSearchDatagram(table, r.datagram);
        FUZZ_CHECK(guarded->guardsIntact(), "bytes around the module table were overwritten");
        checkTaken(before, table, r.datagram);
    }
    return 0;
}
