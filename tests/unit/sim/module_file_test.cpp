// One line of the simulator's module file: what each key sets, and the message of each
// fault.
#include "module_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace e2r::sim {
namespace {

// Checks how one line of text becomes a module entry, along with the default record, the summary
// and the text form of addresses beneath it. For a good line, plainEntry builds what a bare ip
// gives, the row's change function alters it, and expectSameEntry compares the parsed entry with
// the result. For a bad line, the exact message is compared, and a marker set beforehand must
// survive. Both tables feed parameterised tests, so a new case is a new row. plainEntry takes its
// record from defaultRecord, so a wrong default shows in the literal bytes of the first test, not
// in the good lines.
std::vector<std::uint8_t> bytesOf(const ModuleConfig& c) {
    return {c.bytes.begin(), c.bytes.end()};
}

TEST(SimModuleFile, DefaultRecordIsTheDocumentedOne) {
    const std::vector<std::uint8_t> expected{
        'M',  'O',  'D', 'U',  'L',  'E', '-', '1',
        '2',  ' ',  ' ', ' ',  ' ',  ' ', ' ', ' ', // name, padded with spaces
        10,   1,    2,   3,                         // ip
        255,  255,  255, 0,                         // mask
        10,   1,    2,   1,                         // gateway a.b.c.1
        0xFD, 0x03,                                 // board port 1021, little-endian
        0,    8,    220, 1,    2,    3,             // MAC 0.8.220 and b.c.d of the ip
        10,   1,    2,   1,                         // remote address a.b.c.1
        0xFD, 0x03,                                 // remote port 1021
        1,    3,    0,   0x11, 0x22, 0x33};         // UDP, baud index 3, no DHCP, reserved
    EXPECT_EQ(bytesOf(defaultRecord(Ipv4{10, 1, 2, 3}, 12)), expected);
}

// Each byte holds its own offset plus one, so a wrong value in the summary tells which offset it
// was copied from.
TEST(SimModuleFile, SummaryTakesNameAddressAndMacOfTheRecord) {
    ModuleConfig c{};
    for (std::size_t i = 0; i < ConfigSize; ++i)
        c.bytes[i] = static_cast<std::uint8_t>(i + 1);
    std::vector<std::uint8_t> expected;
    for (std::uint8_t b = 1; b <= 20; ++b) // name and ip: bytes 0..19
        expected.push_back(b);
    for (std::uint8_t b = 31; b <= 36; ++b) // MAC: bytes 30..35
        expected.push_back(b);
    const ModuleSummary s = summaryOf(c);
    EXPECT_EQ(std::vector<std::uint8_t>(s.bytes.begin(), s.bytes.end()), expected);
}

// The entry a line with only ip=10.0.0.5 gives, as module n.
ModuleEntry plainEntry(std::size_t n) {
    ModuleEntry e{};
    e.address = Ipv4{10, 0, 0, 5};
    // The module number ends up in the default name, so the same n must go to parseModuleLine or
    // the names differ.
    e.record = defaultRecord(e.address, n);
    e.replyFrom = e.address;
    // Without junk-from, the only junk source is the module's own address.
    e.junkFrom[0] = e.address;
    e.junkFromCount = 1;
    return e;
}

// A failed ASSERT here leaves only this helper, not the test that called it.
void expectSameEntry(const ModuleEntry& got, const ModuleEntry& want) {
    EXPECT_EQ(got.address, want.address);
    EXPECT_EQ(bytesOf(got.record), bytesOf(want.record));
    EXPECT_EQ(got.hasFixedSummary, want.hasFixedSummary);
    EXPECT_EQ(got.fixedSummary.bytes, want.fixedSummary.bytes);
    EXPECT_EQ(got.searchCopies, want.searchCopies);
    EXPECT_EQ(got.searchSize, want.searchSize);
    EXPECT_EQ(got.answersFetch, want.answersFetch);
    EXPECT_EQ(got.configSize, want.configSize);
    EXPECT_EQ(got.sendsAck, want.sendsAck);
    // The sizes must agree before the next step, which uses them to cut ranges out of the ack
    // arrays. Bytes past ackSize are not compared, so a row may shorten the ack without clearing
    // what is left behind.
    ASSERT_EQ(got.ackSize, want.ackSize);
    EXPECT_EQ(std::vector<std::uint8_t>(got.ack.begin(), got.ack.begin() + got.ackSize),
              std::vector<std::uint8_t>(want.ack.begin(), want.ack.begin() + want.ackSize));
    EXPECT_EQ(got.appliesStore, want.appliesStore);
    EXPECT_EQ(got.delayMs, want.delayMs);
    EXPECT_EQ(got.replyPort, want.replyPort);
    EXPECT_EQ(got.replyFrom, want.replyFrom);
    EXPECT_EQ(got.junkCount, want.junkCount);
    // The loop below reads both arrays up to the wanted count; sources past that count are not
    // compared.
    ASSERT_EQ(got.junkFromCount, want.junkFromCount);
    for (std::size_t i = 0; i < want.junkFromCount; ++i)
        EXPECT_EQ(got.junkFrom[i], want.junkFrom[i]) << "junk source " << i;
    EXPECT_EQ(got.junkOn, want.junkOn);
}

struct GoodLine {
    const char* text;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*change)(ModuleEntry&); // from the plain entry of module 7 to what the line says
};

// GoogleTest finds this by its name and argument type; otherwise it would print the raw bytes of
// the two pointers.
void PrintTo(const GoodLine& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class SimModuleLineGood : public ::testing::TestWithParam<GoodLine> {};

TEST_P(SimModuleLineGood, SetsWhatItsKeysSay) {
    const GoodLine& c = GetParam();
    // The 7 here and the 7 given to parseModuleLine belong together: both entries start with the
    // name MODULE-7.
    ModuleEntry want = plainEntry(7);
    c.change(want);
    auto got = std::make_unique<ModuleEntry>();
    std::string error;
    ASSERT_TRUE(parseModuleLine(c.text, 7, *got, error)) << c.text << ": " << error;
    expectSameEntry(*got, want);
}

// Fills the whole name field, so nothing of the default name remains: "Bob" becomes three letters
// and 13 spaces, "" becomes 16 spaces. The name must not be longer than NameSize, as the unsigned
// subtraction would wrap to a huge count.
void setName(ModuleEntry& e, const char* name) {
    const std::string text = std::string(name) + std::string(NameSize - std::strlen(name), ' ');
    std::copy(text.begin(), text.end(), e.record.bytes.begin());
}

// Each change function states only the difference from the plain entry. An empty one means the
// line must give exactly that entry, as for outer white space or for a key that spells out its
// default, such as fetch=reply.
const GoodLine goodLines[] = {
    {"ip=10.0.0.5", [](ModuleEntry&) {}},
    {"  ip=10.0.0.5\t \r", [](ModuleEntry&) {}},
    {"ip=10.0.0.5 name=Bob", [](ModuleEntry& e) { setName(e, "Bob"); }},
    {"ip=10.0.0.5 name=", [](ModuleEntry& e) { setName(e, ""); }},
    {"ip=10.0.0.5 name=ABCDEFGHIJKLMNOP", [](ModuleEntry& e) { setName(e, "ABCDEFGHIJKLMNOP"); }},
    {"ip=10.0.0.5 name-hex=00ff20Ab000000000000000000000000",
     [](ModuleEntry& e) {
         // name-hex gives all 16 bytes itself, so the rest is zeros, not spaces. Its digits may be
         // of either case, as in "Ab".
         std::fill(e.record.bytes.begin(), e.record.bytes.begin() + NameSize, 0);
         e.record.bytes[1] = 0xFF;
         e.record.bytes[2] = 0x20;
         e.record.bytes[3] = 0xAB;
     }},
    {"mac=1.2.3.4.5.255 ip=10.0.0.5",
     [](ModuleEntry& e) {
         // The mac key stands before ip here: the keys may come in either order.
         const std::uint8_t mac[] = {1, 2, 3, 4, 5, 255};
         std::copy(std::begin(mac), std::end(mac), e.record.bytes.begin() + cfg::macAddress);
     }},
    // config is taken as it is, its address field included; name and mac go on top.
    {"ip=10.0.0.5 name=X mac=9.9.9.9.9.9 config="
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
     "202122232425262728292a2b2c2d2e2f",
     [](ModuleEntry& e) {
         for (std::size_t i = 0; i < ConfigSize; ++i)
             e.record.bytes[i] = static_cast<std::uint8_t>(i);
         setName(e, "X");
         std::fill(e.record.bytes.begin() + cfg::macAddress,
                   e.record.bytes.begin() + cfg::macAddress + 6, 9);
     }},
    {"ip=10.0.0.5 summary=0102030405060708090a0b0c0d0e0f101112131415161718191A",
     [](ModuleEntry& e) {
         // 52 hex digits make 26 bytes, 0x01 to 0x1A. The record itself stays the default one.
         e.hasFixedSummary = true;
         for (std::size_t i = 0; i < SummarySize; ++i)
             e.fixedSummary.bytes[i] = static_cast<std::uint8_t>(i + 1);
     }},
    {"ip=10.0.0.5 search-copies=0 search-size=1500",
     [](ModuleEntry& e) {
         e.searchCopies = 0;
         e.searchSize = 1500;
     }},
    {"ip=10.0.0.5 search-copies=100", [](ModuleEntry& e) { e.searchCopies = 100; }},
    {"ip=10.0.0.5 fetch=none config-size=0",
     [](ModuleEntry& e) {
         e.answersFetch = false;
         e.configSize = 0;
     }},
    {"ip=10.0.0.5 fetch=reply", [](ModuleEntry&) {}},
    {"ip=10.0.0.5 ack=none store=ignore",
     [](ModuleEntry& e) {
         // Unlike the empty "ack=" below, which only brings the size to 0, "none" also clears
         // sendsAck.
         e.sendsAck = false;
         e.ackSize = 0;
         e.appliesStore = false;
     }},
    {"ip=10.0.0.5 ack=", [](ModuleEntry& e) { e.ackSize = 0; }},
    {"ip=10.0.0.5 ack=AB00aa",
     [](ModuleEntry& e) {
         // The zero byte in the middle is data: the length comes from ackSize, not from a
         // terminator.
         e.ack[0] = 0xAB;
         e.ack[1] = 0x00;
         e.ack[2] = 0xAA;
         e.ackSize = 3;
     }},
    {"ip=10.0.0.5 store=apply", [](ModuleEntry&) {}},
    {"ip=10.0.0.5 store=move", [](ModuleEntry& e) { e.movesWithStore = true; }},
    {"ip=10.0.0.5 delay-ms=400",
     [](ModuleEntry& e) {
         // The slots are search, fetch and store, in that order; delay-ms fills all three.
         e.delayMs = {400, 400, 400};
     }},
    // A kind's own delay wins over delay-ms, whichever comes first.
    {"ip=10.0.0.5 search-delay-ms=100 delay-ms=400 store-delay-ms=0",
     [](ModuleEntry& e) {
         // A delay of 0 counts as given, so store stays at 0 and only fetch takes the 400.
         e.delayMs = {100, 400, 0};
     }},
    {"ip=10.0.0.5 fetch-delay-ms=60000",
     [](ModuleEntry& e) {
         e.delayMs = {0, 60000, 0};
     }},
    {"ip=10.0.0.5 reply-port=65535 reply-from=10.0.0.9",
     [](ModuleEntry& e) {
         e.replyPort = 65535;
         e.replyFrom = Ipv4{10, 0, 0, 9};
     }},
    {"ip=10.0.0.5 junk=1000000 junk-from=10.0.0.7,10.0.0.8 junk-on=store,search",
     [](ModuleEntry& e) {
         e.junkCount = 1000000;
         // The listed sources replace the default one instead of joining it, and keep their order.
         e.junkFrom[0] = Ipv4{10, 0, 0, 7};
         e.junkFrom[1] = Ipv4{10, 0, 0, 8};
         e.junkFromCount = 2;
         // The slots are search, fetch, store again, so "store,search" sets the first and the last
         // whatever the order in the line.
         e.junkOn = {true, false, true};
     }},
    // Junk leaves from the module's own address, not from reply-from, unless told.
    {"ip=10.0.0.5 junk=1 reply-from=10.0.0.9",
     [](ModuleEntry& e) {
         e.junkCount = 1;
         e.replyFrom = Ipv4{10, 0, 0, 9};
     }},
};

// The tests are numbered by row, so a row put in the middle shifts the numbers of those after it.
INSTANTIATE_TEST_SUITE_P(Lines, SimModuleLineGood, ::testing::ValuesIn(goodLines));

TEST(SimModuleFile, TakesSixtyFourJunkSources) {
    std::string sources;
    // Appended piece by piece: GCC 12 at -O3 reports "a" + std::string(...) as an
    // overlapping copy (-Wrestrict, GCC bug 105329), a false alarm.
    for (int i = 1; i <= 64; ++i) {
        // Commas go only between addresses, since a trailing one makes the list invalid.
        if (i > 1)
            sources += ',';
        sources += "10.0.1.";
        sources += std::to_string(i);
    }
    auto entry = std::make_unique<ModuleEntry>();
    std::string error;
    ASSERT_TRUE(parseModuleLine("ip=10.0.0.5 junk-from=" + sources, 1, *entry, error)) << error;
    // Must hold before the last source, at index 63, is read.
    ASSERT_EQ(entry->junkFromCount, 64u);
    EXPECT_EQ(entry->junkFrom[63], (Ipv4{10, 0, 1, 64}));
    EXPECT_FALSE(
        parseModuleLine("ip=10.0.0.5 junk-from=" + sources + ",10.0.1.65", 1, *entry, error));
    // Only the first 14 characters are compared, "bad junk-from " with its space, because the
    // message goes on to quote the long list.
    EXPECT_EQ(error.substr(0, 14), "bad junk-from ");
}

struct BadLine {
    std::string text;
    std::string message;
};

// Cut to 60 characters because one row carries an ack of 3002 digits.
void PrintTo(const BadLine& c, std::ostream* os) {
    *os << '"' << c.text.substr(0, 60) << '"';
}

class SimModuleLineBad : public ::testing::TestWithParam<BadLine> {};

TEST_P(SimModuleLineBad, NamesTheFault) {
    const BadLine& c = GetParam();
    auto entry = std::make_unique<ModuleEntry>();
    // No row asks for 42 copies, so finding it afterwards shows that this field was not written.
    entry->searchCopies = 42; // a refused line leaves the entry as it was
    std::string error;
    EXPECT_FALSE(parseModuleLine(c.text, 1, *entry, error)) << c.text;
    EXPECT_EQ(error, c.message) << c.text;
    EXPECT_EQ(entry->searchCopies, 42u) << c.text;
}

// A valid address in front leaves the tested key as the line's only fault. It must be defined
// above badLines, whose rows are built from it at start-up, in order of definition.
const std::string ip = "ip=10.0.0.5 ";

// Many rows sit just past a limit: 17 name bytes, 94 and 98 config digits around the 96, or 3002
// ack digits, which would be 1501 bytes. Others have the right length but wrong content, such as
// 32 times 'g', or a number too large for 32 bits. Messages must match to the letter, so rewording
// one in the parser means changing its rows here.
const BadLine badLines[] = {
    {"ip=1.2.3", "bad ip \"1.2.3\""},
    {"ip=10.0.0.256", "bad ip \"10.0.0.256\""},
    {"ip=10.0.0.5.6", "bad ip \"10.0.0.5.6\""},
    {"ip=010.0.0.0005", "bad ip \"010.0.0.0005\""},
    {"ip=", "bad ip \"\""},
    {"name=x", "missing ip"},
    {"", "missing ip"},
    {ip + "colour=red", "unknown key \"colour\""},
    {ip + "=1", "unknown key \"\""},
    {ip + "ip=10.0.0.6", "key \"ip\" given twice"},
    {ip + "delay-ms=1 delay-ms=2", "key \"delay-ms\" given twice"},
    {ip + "junk", "field \"junk\" is not key=value"},
    {ip + "name=ABCDEFGHIJKLMNOPQ", "bad name \"ABCDEFGHIJKLMNOPQ\" (at most 16 bytes)"},
    {ip + "name-hex=" + std::string(30, '4'),
     "bad name-hex \"" + std::string(30, '4') + "\" (32 hex digits)"},
    {ip + "name-hex=" + std::string(32, 'g'),
     "bad name-hex \"" + std::string(32, 'g') + "\" (32 hex digits)"},
    {ip + "name=a name-hex=" + std::string(32, '4'), "name and name-hex on one line"},
    {ip + "mac=1.2.3.4.5", "bad mac \"1.2.3.4.5\" (six decimal bytes a.b.c.d.e.f)"},
    {ip + "mac=1.2.3.4.5.256", "bad mac \"1.2.3.4.5.256\" (six decimal bytes a.b.c.d.e.f)"},
    {ip + "config=" + std::string(94, '0'),
     "bad config \"" + std::string(94, '0') + "\" (96 hex digits)"},
    {ip + "config=" + std::string(98, '0'),
     "bad config \"" + std::string(98, '0') + "\" (96 hex digits)"},
    {ip + "summary=" + std::string(50, '0'),
     "bad summary \"" + std::string(50, '0') + "\" (52 hex digits)"},
    {ip + "search-copies=101", "bad search-copies \"101\" (a number 0..100)"},
    {ip + "search-copies=-1", "bad search-copies \"-1\" (a number 0..100)"},
    {ip + "search-size=1501", "bad search-size \"1501\" (a number 0..1500)"},
    {ip + "config-size=2x", "bad config-size \"2x\" (a number 0..1500)"},
    {ip + "config-size=99999999999", "bad config-size \"99999999999\" (a number 0..1500)"},
    {ip + "fetch=maybe", "bad fetch \"maybe\" (reply or none)"},
    {ip + "ack=abc", "bad ack \"abc\" (an even number of hex digits, at most 3000, or none)"},
    {ip + "ack=" + std::string(3002, 'a'),
     "bad ack \"" + std::string(3002, 'a') +
         "\" (an even number of hex digits, at most 3000, or none)"},
    {ip + "store=yes", "bad store \"yes\" (apply, ignore or move)"},
    {ip + "delay-ms=60001", "bad delay-ms \"60001\" (a number 0..60000)"},
    {ip + "search-delay-ms=+1", "bad search-delay-ms \"+1\" (a number 0..60000)"},
    {ip + "fetch-delay-ms=", "bad fetch-delay-ms \"\" (a number 0..60000)"},
    {ip + "store-delay-ms=1.5", "bad store-delay-ms \"1.5\" (a number 0..60000)"},
    {ip + "reply-port=0", "bad reply-port \"0\" (a number 1..65535)"},
    {ip + "reply-port=65536", "bad reply-port \"65536\" (a number 1..65535)"},
    {ip + "reply-from=1.2.3", "bad reply-from \"1.2.3\" (an address a.b.c.d)"},
    {ip + "junk=1000001", "bad junk \"1000001\" (a number 0..1000000)"},
    {ip + "junk-from=10.0.0.6,",
     "bad junk-from \"10.0.0.6,\" (addresses a.b.c.d separated by commas, at most 64)"},
    {ip + "junk-on=search,bogus",
     "bad junk-on \"search,bogus\" (search, fetch, store or a comma list of them)"},
    {ip + "junk-on=", "bad junk-on \"\" (search, fetch, store or a comma list of them)"},
};

INSTANTIATE_TEST_SUITE_P(Lines, SimModuleLineBad, ::testing::ValuesIn(badLines));

TEST(SimModuleFile, Ipv4Text) {
    Ipv4 a{};
    ASSERT_TRUE(parseIpv4("0.255.10.1", a));
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(a, (Ipv4{0, 255, 10, 1}));
    EXPECT_EQ(formatIpv4(a), "0.255.10.1");
    for (const char* bad : {"1.2.3", "1.2.3.4.", ".1.2.3", "1..2.3", "1.2.3.-4", "1.2.3.4 ",
                            "1.2.3.1000", "a.b.c.d"}) {
        EXPECT_FALSE(parseIpv4(bad, a)) << bad;
        // The address parsed above is still in place, so a refused text must not leave even its
        // first parts behind: "1.2.3" may not turn it into 1.2.3.1.
        EXPECT_EQ(a, (Ipv4{0, 255, 10, 1})) << bad << " changed the address";
    }
}

} // namespace
} // namespace e2r::sim
