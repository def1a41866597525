// The values a script may set: what each accepted text writes into the record, and that
// every refused text names its field and value and changes nothing.
#include "fleet/values/fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2r::fleet {
namespace {

// Byte i holds 0xC0 + i, so the 48 bytes run from 0xC0 to 0xEF without a repeat. A write that
// lands in the wrong place, or runs past its field, shows up as a changed byte.
ModuleConfig patternedConfig() {
    ModuleConfig c;
    for (std::size_t i = 0; i < ConfigSize; ++i)
        c.bytes[i] = static_cast<std::uint8_t>(0xC0 + i);
    return c;
}

// The offsets are written out as numbers instead of taken from the cfg constants, so these rows
// check the record's layout independently of them.
struct Accepted {
    Field field;
    const char* text;
    std::size_t offset;
    std::vector<std::uint8_t> bytes; // what the record holds there afterwards
};

// Ports are stored low byte first: 1021 is 0x03FD and becomes FD 03. Address parts are decimal
// even with leading zeros, so "010" is 10 and not octal 8. A MAC with dots is decimal as well, 220
// being 0xDC, while colons and hyphens mean hex. In the three-byte rows DE DF E0 is the pattern at
// offsets 30 to 32, left as it was.
const Accepted acceptedCases[] = {
    {Field::Name,
     "Press-Line-1",
     0,
     {'P', 'r', 'e', 's', 's', '-', 'L', 'i', 'n', 'e', '-', '1', ' ', ' ', ' ', ' '}},
    {Field::Name,
     "0123456789abcdef",
     0,
     {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'}},
    {Field::Name, "", 0, std::vector<std::uint8_t>(16, ' ')},
    {Field::Mode, "udp", 42, {1}},
    {Field::Mode, "tcp-server", 42, {2}},
    {Field::Mode, "tcp-client", 42, {3}},
    {Field::Mode, "7", 42, {7}}, // a mode the output shows by its number
    {Field::Mode, "0", 42, {0}},
    {Field::Dhcp, "on", 44, {1}}, // the pattern's flags 0xEC have DHCP off
    {Field::Dhcp, "true", 44, {1}},
    {Field::Dhcp, "TRUE", 44, {1}},
    {Field::Ip, "192.168.7.50", 16, {192, 168, 7, 50}},
    {Field::Ip, "0.0.0.0", 16, {0, 0, 0, 0}},
    {Field::Ip, "010.001.002.003", 16, {10, 1, 2, 3}},
    {Field::Ip, "10.20.1.255", 16, {10, 20, 1, 255}}, // judged with its mask before the store
    {Field::Mask, "255.255.252.0", 20, {255, 255, 252, 0}},
    {Field::Mask, "255.255.255.255", 20, {255, 255, 255, 255}},
    {Field::Mask, "0.0.0.0", 20, {0, 0, 0, 0}},
    {Field::Gateway, "192.168.7.1", 24, {192, 168, 7, 1}},
    {Field::RemoteIp, "0.0.0.0", 36, {0, 0, 0, 0}},
    {Field::RemoteIp, "10.20.30.40", 36, {10, 20, 30, 40}},
    {Field::Port, "1021", 28, {0xFD, 0x03}},
    {Field::Port, "0", 28, {0, 0}},
    {Field::Port, "65535", 28, {0xFF, 0xFF}},
    {Field::RemotePort, "4001", 40, {0xA1, 0x0F}},
    {Field::Mac, "00:08:dc:01:02:32", 30, {0x00, 0x08, 0xDC, 0x01, 0x02, 0x32}},
    {Field::Mac, "00-08-DC-01-02-32", 30, {0x00, 0x08, 0xDC, 0x01, 0x02, 0x32}},
    {Field::Mac, "0.8.220.1.2.50", 30, {0x00, 0x08, 0xDC, 0x01, 0x02, 0x32}},
    // Three bytes are the last three; the first three stay.
    {Field::Mac, "0a:0b:0c", 30, {0xDE, 0xDF, 0xE0, 0x0A, 0x0B, 0x0C}},
    {Field::Mac, "10.20.30", 30, {0xDE, 0xDF, 0xE0, 10, 20, 30}},
};

// Adds nothing to the gtest base; it gives TEST_P and the instantiation below a common suite name.
class AcceptedValue : public ::testing::TestWithParam<Accepted> {};

// Parsing and applying are separate steps: parseChange judges the text without seeing a record,
// and applyChange then writes into one. The test runs both and checks the whole record, not just
// the field.
TEST_P(AcceptedValue, WritesOnlyItsFieldsBytes) {
    const Accepted& a = GetParam();
    std::string error;
    const auto change = parseChange(a.field, a.text, error);
    // An ASSERT, since change is dereferenced below and an empty optional must not get that far.
    ASSERT_TRUE(change.has_value()) << a.text << ": " << error;
    ModuleConfig c = patternedConfig();
    const ModuleConfig before = c;
    applyChange(c, *change);
    for (std::size_t i = 0; i < ConfigSize; ++i) {
        // The field covers offset up to, but not including, offset + size. For a port at 28 these
        // are bytes 28 and 29; the other 46 must keep the pattern.
        if (i >= a.offset && i < a.offset + a.bytes.size())
            EXPECT_EQ(c.bytes[i], a.bytes[i - a.offset]) << a.text << " byte " << i;
        else
            EXPECT_EQ(c.bytes[i], before.bytes[i]) << a.text << " byte " << i;
    }
}

// A row added to the array becomes a test of its own, numbered by its position.
INSTANTIATE_TEST_SUITE_P(Fields, AcceptedValue, ::testing::ValuesIn(acceptedCases));

struct Refused {
    Field field;
    const char* text;
};

const Refused refusedCases[] = {
    {Field::Name, "0123456789abcdefg"}, // 17 bytes: an error, not cut
    {Field::Name, "tab\there"},
    {Field::Name, "caf\xC3\xA9"},
    {Field::Mode, "UDP"},
    {Field::Mode, "tcp"},
    {Field::Mode, "256"},
    {Field::Mode, "-1"},
    {Field::Dhcp, "1"},
    {Field::Dhcp, "yes"},
    {Field::Ip, "1.2.3.256"},
    {Field::Ip, "1.2.3.300"},
    {Field::Ip, "1.2.3"},
    {Field::Ip, "1.2.3.4.5"},
    {Field::Ip, "1..2.3"},
    {Field::Ip, ".1.2.3"},
    {Field::Ip, "1.2.3."},
    {Field::Ip, "+1.2.3.4"},
    {Field::Ip, "1.2.3.-4"},
    {Field::Ip, " 1.2.3.4"},
    {Field::Ip, "1.2.3.4 "},
    {Field::Ip, "0x1.2.3.4"},
    {Field::Ip, "1.2.3.0004"},
    {Field::Ip, "127.0.0.1"},
    {Field::Ip, "224.0.0.1"},
    {Field::Ip, "255.1.1.1"},
    {Field::Ip, "255.255.255.255"},
    {Field::RemoteIp, "10.255.0.1"},
    {Field::Gateway, "0.0.0.0"},
    {Field::Gateway, "192.168.7.255"},
    {Field::Mask, "255.255.255.256"},
    {Field::Mask, "255.255.255"},
    {Field::Port, "65536"},
    {Field::Port, "-1"},
    {Field::Port, "+80"},
    {Field::Port, ""},
    {Field::Port, "80a"},
    {Field::Port, "0x10"},
    {Field::Port, "100000"},
    {Field::RemotePort, "65537"},
    {Field::Baud, "9601"},
    {Field::Baud, "0"},
    {Field::Baud, "3"},
    {Field::Baud, "230400"},
    {Field::Mac, "00:08:dc:01:02"},
    {Field::Mac, "00:08:dc:01:02:32:44"},
    {Field::Mac, "00:08-dc:01:02:32"},
    {Field::Mac, "00:08:dc:01:02:3g"},
    {Field::Mac, "000:08:dc:01:02:32"},
    {Field::Mac, "0.8.256.1.2.50"},
    {Field::Mac, "0a.1.2"},
    {Field::Mac, "0a:0b"},
    {Field::Mac, "0008dc010232"},
    // Each hex part is two digits: "3" is a slip, not "03".
    {Field::Mac, "00:08:dc:32:00:3"},
    {Field::Mac, "0:08:dc:01:02:32"},
    {Field::Mac, "0-8-dc-1-2-32"},
    {Field::Mac, "a:b:c"},
    {Field::Mac, ""},
};

class RefusedValue : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedValue, NamesFieldAndValue) {
    const Refused& r = GetParam();
    std::string error;
    EXPECT_FALSE(parseChange(r.field, r.text, error).has_value()) << r.text;
    // The message must hold the field's name and the quoted text side by side, such as port:
    // "65536", or port: "" for an empty value. This works for rows short enough to be quoted
    // whole; longer values are cut.
    EXPECT_NE(error.find(std::string(fieldName(r.field)) + ": \"" + r.text + "\""),
              std::string::npos)
        << error;
}

INSTANTIATE_TEST_SUITE_P(Fields, RefusedValue, ::testing::ValuesIn(refusedCases));

TEST(Fields, EveryRateStoresItsOwnIndex) {
    // The order matters: a rate's place in this list is the index the record must hold, from 0 for
    // 1200 to 7 for 115200.
    const char* rates[] = {"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"};
    for (std::uint8_t index = 0; index < 8; ++index) {
        std::string error;
        const auto change = parseChange(Field::Baud, rates[index], error);
        ASSERT_TRUE(change.has_value()) << rates[index] << ": " << error;
        // The pattern has 0xEB in the rate's byte, which is no index from 0 to 7, so a change that
        // wrote nothing would fail here.
        ModuleConfig c = patternedConfig();
        applyChange(c, *change);
        EXPECT_EQ(c.bytes[cfg::baudIndex], index) << rates[index];
        // Reading the field back must give the same text that was set.
        EXPECT_EQ(fieldText(c, Field::Baud), rates[index]);
    }
}

TEST(Fields, ARefusalQuotesAtMostAboutEightyBytesOfTheValue) {
    std::string error;
    // The ten million bytes are counted in the message but not repeated there: 80 of them are
    // quoted, followed by an ellipsis in UTF-8. The same error string serves both calls, so a
    // refusal must replace its text and not append to it.
    EXPECT_FALSE(parseChange(Field::Name, std::string(10'000'000, 'x'), error).has_value());
    EXPECT_EQ(error, "invalid value for name: \"" + std::string(80, 'x') +
                         "\xE2\x80\xA6\": 10000000 bytes, a name holds at most 16");
    // Never half a character: the cut backs off to the start of the "é" it would split.
    EXPECT_FALSE(parseChange(Field::Port, std::string(79, '1') + "\xC3\xA9" + "9", error));
    // The two-byte character starts at byte 79, so a cut after 80 bytes would keep half of it. The
    // quote therefore ends after the 79 ones.
    EXPECT_EQ(error, "invalid value for port: \"" + std::string(79, '1') +
                         "\xE2\x80\xA6\": expected a number 0..65535");
}

// Here the outcome depends on what the record held before, so a row gives the field's bytes on
// both sides of the change. The name "Pump" padded with zeros keeps its zeros when set to "Pump",
// but "Pump-2" is written anew and padded with blanks.
struct Shown {
    Field field;
    std::size_t offset;
    std::vector<std::uint8_t> before; // the record's bytes there
    const char* text;
    std::vector<std::uint8_t> after;
};

// A value equal to what the record shows leaves the record's bytes; another one is
// written as `set` writes it.
const Shown shownCases[] = {
    {Field::Name,
     0,
     {'P', 'u', 'm', 'p', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     "Pump",
     {'P', 'u', 'm', 'p', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {Field::Name,
     0,
     {'P', 0xE9, 'p', ' ', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     "P?p",
     {'P', 0xE9, 'p', ' ', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {Field::Name,
     0,
     {'P', 'u', 'm', 'p', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     "Pump ",
     {'P', 'u', 'm', 'p', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {Field::Name,
     0,
     {'P', 'u', 'm', 'p', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     "Pump-2",
     {'P', 'u', 'm', 'p', '-', '2', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}},
    {Field::Name,
     0,
     {'P', 0xE9, 'p', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
     "Pep",
     {'P', 'e', 'p', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}},
    {Field::Dhcp, 44, {3}, "on", {3}},
    {Field::Dhcp, 44, {3}, "true", {3}},
    {Field::Dhcp, 44, {3}, "off", {0}},
    {Field::Dhcp, 44, {2}, "false", {2}},
    {Field::Dhcp, 44, {2}, "on", {1}},
    {Field::Mode, 42, {7}, "7", {7}},
    {Field::Mode, 42, {7}, "udp", {1}},
};

class ShownValue : public ::testing::TestWithParam<Shown> {};

TEST_P(ShownValue, KeepsTheRecordsBytesOrWritesTheNewValue) {
    const Shown& s = GetParam();
    ModuleConfig c = patternedConfig();
    // Puts the row's starting bytes over the pattern; the rest of the record plays no part in this
    // test.
    for (std::size_t i = 0; i < s.before.size(); ++i)
        c.bytes[s.offset + i] = s.before[i];
    std::string error;
    const auto change = parseChange(s.field, s.text, error);
    ASSERT_TRUE(change.has_value()) << error;
    // The choice between keeping and writing falls here, as parseChange has not seen the record.
    // For DHCP the lowest bit decides: flags 3 already count as on and stay 3, while flags 2 count
    // as off, so "on" writes 1.
    applyChange(c, *change);
    // Compares just the field's bytes. The casts give the iterators the signed offset they take.
    EXPECT_EQ(
        std::vector<std::uint8_t>(c.bytes.begin() + static_cast<long>(s.offset),
                                  c.bytes.begin() + static_cast<long>(s.offset + s.after.size())),
        s.after)
        << s.text;
}

INSTANTIATE_TEST_SUITE_P(Fields, ShownValue, ::testing::ValuesIn(shownCases));

TEST(FieldNames, OneSpellingAndItsAliasesInAnyCase) {
    // The name that fieldName gives out must lead back to the same field, so a printed name can be
    // used as input.
    for (Field field : settableFields)
        EXPECT_EQ(settableFieldByName(fieldName(field)), field);
    EXPECT_EQ(fieldName(Field::RemoteIp), "remote_ip");
    EXPECT_EQ(fieldName(Field::RemotePort), "remote_port");
    EXPECT_EQ(settableFieldByName("remote-ip"), Field::RemoteIp);
    EXPECT_EQ(settableFieldByName("Remote-Port"), Field::RemotePort);
    EXPECT_EQ(settableFieldByName("REMOTE_IP"), Field::RemoteIp);
    EXPECT_EQ(settableFieldByName("IP"), Field::Ip);
    EXPECT_EQ(settableFieldByName("Mac"), Field::Mac);
    // "reserved" names a field that can be shown but not set. The others show how narrow the
    // aliases are: one separator is required, it may be an underscore or a hyphen, and blanks are
    // not trimmed.
    for (const char* other : {"reserved", "remoteip", "remote ip", "remote__ip", "ip ", ""})
        EXPECT_FALSE(settableFieldByName(other).has_value()) << other;
}

TEST(DifferingFields, NamesEveryFieldWhoseBytesDiffer) {
    const ModuleConfig before = patternedConfig();
    ModuleConfig after = before;
    EXPECT_TRUE(differingFields(before, after).empty());
    // Flipping a bit with ^= is sure to change the byte, whatever the pattern holds. For the name,
    // port, MAC and reserved bytes it is the last byte that changes, so a comparison that ends too
    // early would miss it.
    after.bytes[cfg::moduleName + 15] ^= 1;
    after.bytes[cfg::remotePort + 1] ^= 1;
    after.bytes[cfg::macAddress + 5] ^= 1;
    after.bytes[cfg::reserved + 2] ^= 1;
    after.bytes[cfg::dhcpFlags] ^= 2; // a bit the DHCP switch does not show still differs
    // Vectors compare in order, so the sequence is checked too. It is not the order of the bytes:
    // the MAC at 30 comes after the DHCP flags at 44.
    const std::vector<Field> expected = {Field::Name, Field::Dhcp, Field::RemotePort, Field::Mac,
                                         Field::Reserved};
    EXPECT_EQ(differingFields(before, after), expected);
}

// The opposite direction to the rows above: bytes placed in a record and the text they must be
// shown as.
struct TextCase {
    Field field;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
    const char* text;
};

// Values without a name of their own still get a text: mode 9 is shown as its number, DHCP flags 3
// as "flags 3" and rate index 8, one past the last rate, as "index 8". A byte that cannot be
// printed becomes a question mark.
const TextCase textCases[] = {
    {Field::Name, 0, {'A', 0x01, 'B', ' ', ' '}, "A?B"},
    // Trailing zero bytes end a name as trailing blanks do; inner ones stay visible.
    {Field::Name, 0, {'A', 0, 'B', 0, ' ', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "A?B"},
    {Field::Mode, 42, {2}, "tcp-server"},
    {Field::Mode, 42, {9}, "9"},
    {Field::Dhcp, 44, {1}, "on"},
    {Field::Dhcp, 44, {0}, "off"},
    {Field::Dhcp, 44, {3}, "flags 3"},
    {Field::Baud, 43, {7}, "115200"},
    {Field::Baud, 43, {8}, "index 8"},
    {Field::Port, 28, {0xFD, 0x03}, "1021"},
    {Field::Gateway, 24, {10, 0, 0, 1}, "10.0.0.1"},
    {Field::Mac, 30, {0, 8, 0xDC, 1, 2, 0x32}, "00:08:dc:01:02:32"},
    {Field::Reserved, 45, {0x11, 0x22, 0x33}, "112233"},
};

class FieldTextCase : public ::testing::TestWithParam<TextCase> {};

TEST_P(FieldTextCase, ShowsTheValueAsSetTakesIt) {
    const TextCase& t = GetParam();
    ModuleConfig c;
    // Blanks make a row's name end where its bytes end: the first one gives 5 of the 16, and the
    // remaining 11 must read as padding.
    c.bytes.fill(' ');
    for (std::size_t i = 0; i < t.bytes.size(); ++i)
        c.bytes[t.offset + i] = t.bytes[i];
    EXPECT_EQ(fieldText(c, t.field), t.text);
}

INSTANTIATE_TEST_SUITE_P(Fields, FieldTextCase, ::testing::ValuesIn(textCases));

} // namespace
} // namespace e2r::fleet
