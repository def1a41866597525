// The wire records, the editor's field changes and the rules that decide what a received
// datagram means during the search, the fetch and the store.
#include "protocol/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace e2r {
namespace {

// A record whose every byte differs from its neighbours, so a stray write shows.
ModuleConfig patternedConfig() {
    // The loop below writes every byte, so nothing of the initial state is left in the result.
    ModuleConfig c;
    // The 48 bytes run from 0xC0 to 0xEF: none is zero and none repeats, so a byte that is
    // cleared, copied from elsewhere or shifted by one no longer matches its place.
    for (std::size_t i = 0; i < ConfigSize; ++i)
        c.bytes[i] = static_cast<std::uint8_t>(0xC0 + i);
    return c;
}

// Every byte except the one at `changed` must be as in `before`.
void expectOnlyByteChanged(const ModuleConfig& before, const ModuleConfig& after,
                           std::size_t changed) {
    // The byte at `changed` is skipped, not required to differ; the callers check its new value
    // themselves.
    for (std::size_t i = 0; i < ConfigSize; ++i) {
        if (i != changed) {
            EXPECT_EQ(after.bytes[i], before.bytes[i]) << "byte " << i;
        }
    }
}

// The datagram points into `bytes` and copies nothing, so the vector must outlive each use of the
// result; the tests therefore keep it in a named variable or in the test parameter. An empty
// vector gives length 0.
Datagram datagramFrom(const std::vector<std::uint8_t>& bytes, Ipv4 sender,
                      std::uint16_t senderPort) {
    Datagram d;
    d.bytes = bytes.data();
    d.length = bytes.size();
    d.senderAddress = sender;
    d.senderPort = senderPort;
    return d;
}

// --- ports inside records are little-endian -------------------------------------------

struct PortCase {
    // The two bytes as they lie in the record, low first: value = low + 256 * high. For 1021 that
    // is 0xFD + 256 * 0x03 = 253 + 768.
    std::uint16_t value;
    std::uint8_t low, high;
};
// 255 and 256 sit on either side of the carry into the high byte, 0 and 65535 are the ends of the
// range, and 0x1234 has two different bytes, so swapping them would show.
constexpr PortCase portCases[] = {
    {0, 0x00, 0x00},    {1, 0x01, 0x00},      {255, 0xFF, 0x00},   {256, 0x00, 0x01},
    {1021, 0xFD, 0x03}, {0x1234, 0x34, 0x12}, {65535, 0xFF, 0xFF},
};

// Both tests below share this fixture, so each port case runs once against the board port and once
// against the remote port.
class PortField : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortField, BoardPortIsLittleEndianAtOffsets28And29) {
    const PortCase& p = GetParam();
    ModuleConfig c = patternedConfig();
    // The copy has to be taken before the write; afterwards there would be nothing to compare the
    // other 46 bytes with.
    const ModuleConfig before = c;
    writePort(c.bytes, cfg::boardPort, p.value);
    // The offsets are written as plain numbers here, not through `cfg::boardPort`, so a constant
    // that moved would fail the test instead of moving the expectation along with it.
    EXPECT_EQ(c.bytes[28], p.low);
    EXPECT_EQ(c.bytes[29], p.high);
    EXPECT_EQ(readPort(c.bytes, cfg::boardPort), p.value);
    // A port write may touch two bytes and no more. One that spilled over would hit the last
    // gateway byte at 27 or the first MAC byte at 30, and the pattern shows either.
    for (std::size_t i = 0; i < ConfigSize; ++i) {
        if (i != 28 && i != 29) {
            EXPECT_EQ(c.bytes[i], before.bytes[i]) << "byte " << i;
        }
    }
}

TEST_P(PortField, RemotePortIsLittleEndianAtOffsets40And41) {
    const PortCase& p = GetParam();
    ModuleConfig c;
    // The bytes are placed by hand, so the read is checked on its own and does not lean on
    // `writePort` making a matching mistake.
    c.bytes[40] = p.low;
    c.bytes[41] = p.high;
    EXPECT_EQ(readPort(c.bytes, cfg::remotePort), p.value);
}

INSTANTIATE_TEST_SUITE_P(Records, PortField, ::testing::ValuesIn(portCases));

TEST(RecordLayout, FieldsSitAtTheirWireOffsets) {
    // The name, both ports, the mode, baud and DHCP bytes and the reserved bytes are not written
    // below but are expected as zero, so the test also requires a new ModuleConfig to start
    // zeroed.
    ModuleConfig c;
    writeField(c.bytes, cfg::ipAddress, Ipv4{192, 168, 1, 20});
    writeField(c.bytes, cfg::mask, Ipv4{255, 255, 255, 0});
    writeField(c.bytes, cfg::gatewayAddress, Ipv4{192, 168, 1, 1});
    writeField(c.bytes, cfg::macAddress, Mac{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
    writeField(c.bytes, cfg::remoteAddress, Ipv4{10, 0, 0, 7});
    // clang-format off
    const std::array<std::uint8_t, ConfigSize> expected = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // moduleName
        192, 168, 1, 20,                                // ipAddress
        255, 255, 255, 0,                               // mask
        192, 168, 1, 1,                                 // gatewayAddress
        0, 0,                                           // boardPort
        0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E,             // macAddress
        10, 0, 0, 7,                                    // remoteAddress
        0, 0,                                           // remotePort
        0, 0, 0,                                        // connectionMode, baudIndex, dhcpFlags
        0, 0, 0};                                       // reserved
    // clang-format on
    EXPECT_EQ(c.bytes, expected);
    // Braces do not shield commas from the preprocessor, so the Mac and Ipv4 values need their own
    // parentheses inside the macro.
    EXPECT_EQ((readField<6>(c.bytes, cfg::macAddress)), (Mac{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
    EXPECT_EQ(readField<4>(c.bytes, cfg::remoteAddress), (Ipv4{10, 0, 0, 7}));
}

TEST(RecordLayout, SummaryKeepsItsMacAtOffset20) {
    ModuleSummary s;
    // Each byte holds its own offset, so a field that is read from the wrong place names that
    // place in the failure message. The address covers 16 to 19 and the MAC 20 to 25, while in the
    // full record the MAC starts at 30.
    for (std::size_t i = 0; i < SummarySize; ++i)
        s.bytes[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(readField<4>(s.bytes, sum::ipAddress), (Ipv4{16, 17, 18, 19}));
    EXPECT_EQ((readField<6>(s.bytes, sum::macAddress)), (Mac{20, 21, 22, 23, 24, 25}));
}

// --- the editor's changes -------------------------------------------------------------

struct StepCase {
    // One value of the field before the step and the value it must have after it; the mode and
    // baud suites both use this type.
    std::uint8_t before, after;
};

// The undefined codes 4 and 7 tell a real range check from plain modulo arithmetic: 4 % 3 + 1 and
// 7 % 3 + 1 both give 2, but the expected result is 1.
class ConnectionModeStep : public ::testing::TestWithParam<StepCase> {};
TEST_P(ConnectionModeStep, CyclesThroughTheThreeModes) {
    ModuleConfig c = patternedConfig();
    c.bytes[cfg::connectionMode] = GetParam().before;
    // Taken after the start value is in place and before the step, so the two records may differ
    // by the step alone.
    const ModuleConfig before = c;
    stepConnectionMode(c);
    EXPECT_EQ(c.bytes[cfg::connectionMode], GetParam().after);
    expectOnlyByteChanged(before, c, cfg::connectionMode);
}
// 1 -> 2 -> 3 -> 1; an undefined code becomes Udp.
INSTANTIATE_TEST_SUITE_P(Records, ConnectionModeStep,
                         ::testing::Values(StepCase{1, 2}, StepCase{2, 3}, StepCase{3, 1},
                                           StepCase{0, 1}, StepCase{4, 1}, StepCase{7, 1},
                                           StepCase{255, 1}));

// The valid indexes are 0 to 7. From 7 the step goes back to 0, and an index beyond the range also
// lands on 0 instead of counting on.
class BaudIndexStep : public ::testing::TestWithParam<StepCase> {};
TEST_P(BaudIndexStep, GoesToTheNextRateAndWrapsAfter115200) {
    ModuleConfig c = patternedConfig();
    c.bytes[cfg::baudIndex] = GetParam().before;
    const ModuleConfig before = c;
    stepBaudIndex(c);
    EXPECT_EQ(c.bytes[cfg::baudIndex], GetParam().after);
    expectOnlyByteChanged(before, c, cfg::baudIndex);
}
// 8 and 9 rule out a bare modulo: (8 + 1) % 8 would give 1 and (9 + 1) % 8 would give 2, where 0
// is expected. 255 covers the overflow of the byte.
INSTANTIATE_TEST_SUITE_P(Records, BaudIndexStep,
                         ::testing::Values(StepCase{0, 1}, StepCase{3, 4}, StepCase{6, 7},
                                           StepCase{7, 0}, StepCase{8, 0}, StepCase{9, 0},
                                           StepCase{255, 0}));

// `enabledBefore` follows bit 0 alone: 0xFE has seven bits set and still counts as off, while 0x03
// counts as on.
struct DhcpCase {
    std::uint8_t before;
    bool enabledBefore;
    std::uint8_t after;
};
class DhcpToggle : public ::testing::TestWithParam<DhcpCase> {};
TEST_P(DhcpToggle, ReadsBitZeroAndRewritesTheWholeByte) {
    ModuleConfig c = patternedConfig();
    c.bytes[cfg::dhcpFlags] = GetParam().before;
    const ModuleConfig before = c;
    // The state has to be read before the toggle, because the toggle overwrites the byte it is
    // read from.
    EXPECT_EQ(dhcpEnabled(c), GetParam().enabledBefore);
    toggleDhcp(c);
    EXPECT_EQ(c.bytes[cfg::dhcpFlags], GetParam().after);
    // Reading the state back shows that the new byte means the opposite, whatever the upper bits
    // were before.
    EXPECT_NE(dhcpEnabled(c), GetParam().enabledBefore);
    expectOnlyByteChanged(before, c, cfg::dhcpFlags);
}
// The upper bits do not survive a toggle: 0x03 becomes 0x00 and not 0x02, and 0xFE becomes 0x01
// and not 0xFF.
INSTANTIATE_TEST_SUITE_P(Records, DhcpToggle,
                         ::testing::Values(DhcpCase{0x00, false, 0x01}, DhcpCase{0x01, true, 0x00},
                                           DhcpCase{0x03, true, 0x00}, DhcpCase{0xFE, false, 0x01},
                                           DhcpCase{0xFF, true, 0x00},
                                           DhcpCase{0x02, false, 0x01}));

// `name` becomes part of the GoogleTest test name, so it must be unique within the suite and made
// of letters, digits or underscores.
struct NameCase {
    const char* name;
    std::string word;
    std::string stored; // all 16 bytes
};
class ModuleNameWrite : public ::testing::TestWithParam<NameCase> {};
TEST_P(ModuleNameWrite, TakesSixteenBytesPaddedWithSpaces) {
    ModuleConfig c = patternedConfig();
    const ModuleConfig before = c;
    const std::string& word = GetParam().word;
    // The word goes in as pointer and length without a terminator. "abc" is followed by 13 spaces,
    // a 20-byte word is cut after its first 16 bytes, and an empty word leaves 16 spaces, so
    // nothing of the old name remains.
    setModuleName(c, reinterpret_cast<const std::uint8_t*>(word.data()), word.size());
    // The length is given explicitly because a full name has no zero byte to end it.
    const std::string stored(reinterpret_cast<const char*>(c.bytes.data()), NameSize);
    EXPECT_EQ(stored, GetParam().stored);
    // The loop starts right behind the name. A 20-byte word copied without the cut would run over
    // bytes 16 to 19, which are the IP address.
    for (std::size_t i = NameSize; i < ConfigSize; ++i)
        EXPECT_EQ(c.bytes[i], before.bytes[i]) << "byte " << i;
}
INSTANTIATE_TEST_SUITE_P(
    Records, ModuleNameWrite,
    ::testing::Values(NameCase{"Short", "abc", "abc             "},
                      NameCase{"Exact", "0123456789ABCDEF", "0123456789ABCDEF"},
                      NameCase{"Longer", "0123456789ABCDEFGHIJ", "0123456789ABCDEF"},
                      NameCase{"Empty", "", "                "},
                      NameCase{"BytesAsTheyAre", "a\x01\x7f\xff", "a\x01\x7f\xff            "}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// --- the datagrams the tool sends -----------------------------------------------------

TEST(StoreRequest, IsTheCodeThenTheRecordUnchanged) {
    // The patterned record makes every byte distinct, so a record byte that was dropped, doubled
    // or moved in the request would show in the loop below.
    ModuleConfig c = patternedConfig();
    writePort(c.bytes, cfg::boardPort, 1021);
    // These three reserved bytes get values that differ from the pattern (0xED, 0xEE, 0xEF). A
    // request that cleared them would fail on 0xFF and 0x5A.
    c.bytes[45] = 0x00;
    c.bytes[46] = 0xFF;
    c.bytes[47] = 0x5A;
    const auto request = makeStoreRequest(c);
    EXPECT_EQ(request[0], 0x9A);
    for (std::size_t i = 0; i < ConfigSize; ++i)
        EXPECT_EQ(request[1 + i], c.bytes[i]) << "record byte " << i;
    // The board port's little-endian bytes move up by one, behind the code.
    EXPECT_EQ(request[29], 0xFD);
    // 1021 is 0x03FD, so its high byte 0x03 goes from record offset 29 to request offset 30.
    EXPECT_EQ(request[30], 0x03);
    // The reserved bytes go back exactly as they came.
    EXPECT_EQ(request[46], 0x00);
    EXPECT_EQ(request[47], 0xFF);
    EXPECT_EQ(request[48], 0x5A);
}

// --- the search wait ------------------------------------------------------------------

std::vector<std::uint8_t> summaryBytes(std::size_t length, std::uint8_t tag) {
    // Any length is allowed, so the same helper makes valid datagrams and ones of the wrong size.
    // Byte i is `tag` + i modulo 256; up to 256 bytes no value repeats, and the tag tells one
    // datagram from another.
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(tag + i);
    return bytes;
}

TEST(SearchWait, StoresOnly26ByteDatagramsFromAnySender) {
    ModuleTable table;
    struct Arrival {
        std::size_t length;
        Ipv4 sender;
        bool stored;
    };
    // Length alone decides: 25 and 27 sit directly beside the accepted 26, and 0 and 64 lie far
    // off. The last row differs from the first in its sender and is stored just the same.
    const Arrival arrivals[] = {
        {26, {192, 168, 7, 50}, true},  {25, {192, 168, 7, 50}, false},
        {27, {192, 168, 7, 50}, false}, {0, {192, 168, 7, 50}, false},
        {64, {192, 168, 7, 50}, false}, {26, {10, 9, 8, 7}, true}, // another sender counts too
    };
    std::size_t expectedCount = 0;
    std::uint8_t tag = 0;
    for (const Arrival& a : arrivals) {
        // The tag goes up with each arrival, so the two stored records have different contents and
        // the comparison below cannot match the earlier one by accident.
        const auto bytes = summaryBytes(a.length, ++tag);
        takeSearchDatagram(table, datagramFrom(bytes, a.sender, 1021));
        if (a.stored) {
            // The increment inside the macro is fine because GoogleTest evaluates each argument
            // once. It has to be ASSERT: with a count of 0 the index `table.count - 1` on the next
            // line would be out of range.
            ASSERT_EQ(table.count, ++expectedCount);
            const ModuleSummary& last = table.records[table.count - 1];
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), last.bytes.begin()));
        }
        // This runs for refused datagrams as well, where the count must stay as it was.
        EXPECT_EQ(table.count, expectedCount) << "length " << a.length;
    }
}

TEST(SearchWait, DuplicatesAreKeptInArrivalOrder) {
    ModuleTable table;
    // The tags 1 and 100 are also the first bytes of the records, so byte 0 is enough to tell
    // which datagram a slot holds.
    const auto first = summaryBytes(26, 1);
    const auto second = summaryBytes(26, 100);
    takeSearchDatagram(table, datagramFrom(first, {1, 2, 3, 4}, 1021));
    takeSearchDatagram(table, datagramFrom(second, {1, 2, 3, 5}, 1021));
    takeSearchDatagram(table, datagramFrom(first, {1, 2, 3, 4}, 1021));
    // Stops the test before the slots are read if a duplicate was merged or dropped.
    ASSERT_EQ(table.count, 3U);
    EXPECT_EQ(table.records[0].bytes[0], 1);
    EXPECT_EQ(table.records[1].bytes[0], 100);
    EXPECT_EQ(table.records[2].bytes[0], 1);
}

TEST(SearchWait, TheTableHolds255AndDropsLaterReplies) {
    ModuleTable table;
    for (std::size_t n = 0; n < 300; ++n) {
        // Each reply carries its own number in its first two bytes, low byte first, because 300
        // numbers do not fit in one: 299 is stored as 0x2B, 0x01.
        auto bytes = summaryBytes(26, 0);
        bytes[0] = static_cast<std::uint8_t>(n & 0xFF);
        bytes[1] = static_cast<std::uint8_t>(n >> 8);
        takeSearchDatagram(table, datagramFrom(bytes, {10, 0, 0, 1}, 1021));
        // The count rises to 255 at n = 254 and then stands still to the end.
        EXPECT_EQ(table.count, n < 255 ? n + 1 : 255U);
    }
    // The first 255 replies must still be in place. The second byte matters here: had reply 256
    // overwritten slot 0, its low byte would again be 0 and just the high byte, 1 instead of 0,
    // would give it away.
    for (std::size_t n = 0; n < 255; ++n) {
        EXPECT_EQ(table.records[n].bytes[0], n & 0xFF) << "record " << n;
        EXPECT_EQ(table.records[n].bytes[1], n >> 8) << "record " << n;
    }
}

// --- the fetch wait -------------------------------------------------------------------

constexpr Ipv4 moduleAddress{192, 168, 7, 50};

// One datagram during the fetch and what must come of it; `verdict` also selects which checks on
// the record and the peer port apply.
struct ConfigCase {
    const char* name;
    Ipv4 sender;
    std::uint16_t senderPort;
    std::size_t length;
    ConfigVerdict verdict;
};
const ConfigCase configCases[] = {
    {"WholeReply", moduleAddress, 1021, 48, ConfigVerdict::Received},
    {"ReplyFromAnotherPort", moduleAddress, 40000, 48, ConfigVerdict::Received},
    {"ShortReply", moduleAddress, 1021, 20, ConfigVerdict::Received},
    {"EmptyReply", moduleAddress, 1021, 0, ConfigVerdict::Received},
    {"OneByteTooLong", moduleAddress, 1021, 49, ConfigVerdict::NotReceived},
    {"Longest", moduleAddress, 1021, 64, ConfigVerdict::NotReceived},
    {"OtherAddress", {192, 168, 7, 51}, 1021, 48, ConfigVerdict::Foreign},
    {"OtherAddressShort", {192, 168, 7, 49}, 1021, 10, ConfigVerdict::Foreign},
    {"OtherAddressLong", {50, 7, 168, 192}, 1021, 60, ConfigVerdict::Foreign},
};

class ConfigDatagram : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigDatagram, TakesTheFrontOfTheRecordFromTheModuleOnly) {
    const ConfigCase& k = GetParam();
    ModuleConfig c = patternedConfig(); // what an earlier fetch and its editing left
    const ModuleConfig before = c;
    PeerAddress peer{moduleAddress, ModulePort};
    // These bytes run from 0x10 to at most 0x4F and the pattern from 0xC0 to 0xEF. The ranges do
    // not overlap, so each byte of the record shows whether it came from the reply or was there
    // before.
    const auto bytes = summaryBytes(k.length, 0x10);

    EXPECT_EQ(takeConfigDatagram(c, peer, datagramFrom(bytes, k.sender, k.senderPort)), k.verdict);

    EXPECT_EQ(peer.address, moduleAddress);
    if (k.verdict == ConfigVerdict::Received) {
        // A 20-byte reply replaces bytes 0 to 19 and leaves 20 to 47 as they were. An empty one
        // changes no byte, yet it still counts as received and still sets the port.
        for (std::size_t i = 0; i < ConfigSize; ++i)
            EXPECT_EQ(c.bytes[i], i < k.length ? bytes[i] : before.bytes[i]) << "byte " << i;
        EXPECT_EQ(peer.port, k.senderPort); // the store goes where the reply came from
    } else {
        // A refused datagram must leave no trace; even the first 48 bytes of one that is too long
        // may not be copied.
        EXPECT_EQ(c.bytes, before.bytes);
        EXPECT_EQ(peer.port, ModulePort);
    }
}

INSTANTIATE_TEST_SUITE_P(Records, ConfigDatagram, ::testing::ValuesIn(configCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(FetchWait, AShortReplyAtStartLeavesTheRestZero) {
    // A new record, unlike the patterned one above, so the bytes the reply does not reach keep
    // their initial zero.
    ModuleConfig c;
    PeerAddress peer{moduleAddress, ModulePort};
    // Tag 1 makes the bytes 1 to 20, none of them zero, so copied bytes stand out from untouched
    // ones.
    const auto bytes = summaryBytes(20, 1);
    ASSERT_EQ(takeConfigDatagram(c, peer, datagramFrom(bytes, moduleAddress, ModulePort)),
              ConfigVerdict::Received);
    for (std::size_t i = 0; i < ConfigSize; ++i)
        EXPECT_EQ(c.bytes[i], i < 20 ? bytes[i] : 0) << "byte " << i;
}

// --- the store wait -------------------------------------------------------------------

struct AckCase {
    const char* name;
    Ipv4 sender;
    std::uint16_t senderPort;
    std::vector<std::uint8_t> bytes;
    AckVerdict verdict;
};
// The address again comes first: a correct 0xAB from another address is Foreign. From the module,
// the length must be exactly one and the byte 0xAB. Unlike in the fetch, a refused datagram from
// the module still moves the peer port, so EmptyFromModule ends with port 5002.
const AckCase ackCases[] = {
    {"AckFromModule", moduleAddress, 1021, {0xAB}, AckVerdict::Acknowledged},
    {"AckFromModuleOtherPort", moduleAddress, 5000, {0xAB}, AckVerdict::Acknowledged},
    {"AckWithTrailingByte", moduleAddress, 5001, {0xAB, 0x00}, AckVerdict::NotAck},
    {"WrongByte", moduleAddress, 1021, {0xAA}, AckVerdict::NotAck},
    {"EmptyFromModule", moduleAddress, 5002, {}, AckVerdict::NotAck},
    {"AckFromOtherAddress", {192, 168, 7, 51}, 1021, {0xAB}, AckVerdict::Foreign},
};

class AckDatagram : public ::testing::TestWithParam<AckCase> {};

TEST_P(AckDatagram, OnlyTheModulesOneByteABAcknowledges) {
    const AckCase& k = GetParam();
    // 4321 is not the sender port of any case, so a port that was wrongly kept or wrongly taken
    // over is visible.
    PeerAddress peer{moduleAddress, 4321};
    EXPECT_EQ(takeAckDatagram(peer, datagramFrom(k.bytes, k.sender, k.senderPort)), k.verdict);
    // The address is what separates the module from others, so it stays fixed while the port may
    // move.
    EXPECT_EQ(peer.address, moduleAddress);
    // Whatever the module sends moves the peer port to its sender port; others change nothing.
    EXPECT_EQ(peer.port, k.verdict == AckVerdict::Foreign ? 4321 : k.senderPort);
}

INSTANTIATE_TEST_SUITE_P(Records, AckDatagram, ::testing::ValuesIn(ackCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace
} // namespace e2r
