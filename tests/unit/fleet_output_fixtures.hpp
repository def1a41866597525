// Rows with the values that each output form must write faithfully: names with quotes,
// commas, control and non-ASCII bytes, a formula's first character, an absent MAC or
// address, an empty interface, diffs whose values hold the separators.
#pragma once

#include "fleet/output/output.hpp"

#include <string_view>
#include <vector>

namespace e2r::fleet::output_fixtures {

// Builds fixed scan rows, result rows and module records for the output forms to write. nameBytes
// supplies the fixed-size names: it starts from spaces, copies the text over them and drops what
// lies past NameSize, so an empty text gives a name of spaces. pressLine is the base record that
// oddRecord and dhcpServer copy and then alter, and records returns the three in that order.
// Nothing is shared between calls, so a test may change what it gets.
inline std::array<std::uint8_t, NameSize> nameBytes(std::string_view text) {
    std::array<std::uint8_t, NameSize> name{};
    name.fill(' ');
    // Both bounds count: a short text leaves the spaces behind it, a long one stops at the end of
    // the array.
    for (std::size_t i = 0; i < text.size() && i < NameSize; ++i)
        name[i] = static_cast<std::uint8_t>(text[i]);
    return name;
}

inline std::vector<ScanRow> scanRows() {
    ScanRow quoted;
    // Thirteen bytes, then three spaces. The last byte, 0xC3, begins a two-byte UTF-8 sequence
    // that the following space does not finish, so the name is not valid UTF-8.
    quoted.name = nameBytes("Pump \"3\", e\x07\xc3");
    quoted.ip = {10, 20, 0, 7};
    quoted.mac = {0, 8, 0xDC, 0xAA, 0xBB, 0xCC};
    quoted.interfaceName = "eth1";
    quoted.source = Source::Search;

    ScanRow formula;
    formula.name = nameBytes("=cmd");
    formula.ip = {10, 20, 0, 9};
    formula.mac = {0, 8, 0xDC, 0xAA, 0xBB, 0xCD};
    formula.source = Source::Sweep; // no interface: found behind a router
    formula.from = Ipv4{10, 20, 0, 8};
    // Two findings, so that the separator inside the list is written as well. They are set by
    // hand: the MAC here differs from the first row's in its last byte.
    formula.problems = {Finding::DuplicateMac, Finding::AddressMismatch};

    ScanRow blank;
    blank.name = nameBytes("");
    blank.ip = {192, 168, 1, 254};
    blank.mac = {0x02, 0, 0, 0, 0, 0xFF};
    // 0xFF occurs in no valid UTF-8 text, so the interface name needs the same care as a module
    // name.
    blank.interfaceName = "br\x01\xff";
    blank.problems = {Finding::Dhcp};
    return {quoted, formula, blank};
}

// newIp is no parameter and keeps its default; a row that needs it sets it afterwards.
inline ResultRow resultRow(std::optional<Mac> mac, std::optional<Ipv4> ip, WriteResult result,
                           std::vector<Field> fields, std::string reason,
                           std::vector<FieldDiff> diff = {}) {
    ResultRow row;
    row.mac = mac;
    row.ip = ip;
    row.result = result;
    row.fields = std::move(fields);
    row.reason = std::move(reason);
    row.diff = std::move(diff);
    return row;
}

inline std::vector<ResultRow> resultRows() {
    ModuleConfig before;
    writeField<4>(before.bytes, cfg::ipAddress, Ipv4{10, 20, 0, 7});
    ModuleConfig after = before;
    writeField<4>(after.bytes, cfg::ipAddress, Ipv4{10, 20, 0, 70});
    writePort(after.bytes, cfg::remotePort, 4001);

    std::vector<ResultRow> rows;
    rows.push_back(resultRow(Mac{0, 8, 0xDC, 0, 0, 1}, Ipv4{10, 20, 0, 70}, WriteResult::Changed,
                             {Field::Ip, Field::RemotePort}, "", diffOf(before, after)));
    // The diff is written out by hand, so its values can hold a semicolon, a comma and quotes at
    // once.
    rows.push_back(resultRow(Mac{0, 8, 0xDC, 0, 0, 2}, Ipv4{10, 20, 0, 8}, WriteResult::WouldChange,
                             {Field::Name}, "", {{Field::Name, "a;b", "x,\"y\""}}));
    // A changed row that still carries a reason. Its text ends in a valid two-byte UTF-8 character
    // and then an escape byte.
    rows.push_back(resultRow(Mac{0, 8, 0xDC, 0, 0, 3}, Ipv4{10, 20, 0, 9}, WriteResult::Changed,
                             {Field::Baud}, "stored, but \"slow\" to answer \xc3\xa9\x1b", {}));
    // A failure with no reason, the opposite case to the row above.
    rows.push_back(
        resultRow(Mac{0, 8, 0xDC, 0, 0, 4}, Ipv4{10, 20, 0, 10}, WriteResult::Failed, {}, ""));
    rows.push_back(
        resultRow(Mac{0, 8, 0xDC, 0, 0, 5}, std::nullopt, WriteResult::NotFound, {}, "not found"));
    rows.push_back(resultRow(std::nullopt, Ipv4{10, 20, 0, 11}, WriteResult::Failed, {},
                             "no reply to the fetch"));
    rows.push_back(resultRow(Mac{0, 8, 0xDC, 0, 0, 6}, Ipv4{10, 20, 0, 12}, WriteResult::Unchanged,
                             {Field::Mode}, ""));
    ResultRow moved =
        resultRow(Mac{0, 8, 0xDC, 0, 0, 7}, Ipv4{10, 20, 0, 13}, WriteResult::NotYetSeen,
                  {Field::Ip}, "no reply at the new address");
    // Set before push_back, which stores a copy; a later assignment would not reach the list.
    moved.newIp = Ipv4{10, 20, 0, 113};
    rows.push_back(moved);
    return rows;
}

// The record of the example: Press-Line-1 at 192.168.7.50.
inline ModuleConfig pressLine() {
    ModuleConfig c;
    const std::array<std::uint8_t, NameSize> name = nameBytes("Press-Line-1");
    // Copies all NameSize bytes, so the record's name is padded with spaces and not with zeros.
    for (std::size_t i = 0; i < NameSize; ++i)
        c.bytes[cfg::moduleName + i] = name[i];
    writeField<4>(c.bytes, cfg::ipAddress, Ipv4{192, 168, 7, 50});
    writeField<4>(c.bytes, cfg::mask, Ipv4{255, 255, 255, 0});
    writeField<4>(c.bytes, cfg::gatewayAddress, Ipv4{192, 168, 7, 1});
    writePort(c.bytes, cfg::boardPort, 1021);
    writeField<6>(c.bytes, cfg::macAddress, Mac{0x00, 0x08, 0xDC, 0x01, 0x02, 0x32});
    writeField<4>(c.bytes, cfg::remoteAddress, Ipv4{192, 168, 7, 10});
    writePort(c.bytes, cfg::remotePort, 4001);
    c.bytes[cfg::connectionMode] = 1;
    c.bytes[cfg::baudIndex] = 3;
    c.bytes[cfg::dhcpFlags] = 0;
    // Three different bytes, so a lost or swapped one shows in the output.
    writeField<3>(c.bytes, cfg::reserved, std::array<std::uint8_t, 3>{0x11, 0x22, 0x33});
    return c;
}

// Codes no firmware writes, and a name a spreadsheet would take for a formula.
inline ModuleConfig oddRecord() {
    // The MAC stays that of pressLine, so two of the records share one. A plan made from all three
    // would be refused for planning a MAC twice.
    ModuleConfig c = pressLine();
    const std::array<std::uint8_t, NameSize> name = nameBytes("-1,\"x\"\x7f\xe9");
    for (std::size_t i = 0; i < NameSize; ++i)
        c.bytes[cfg::moduleName + i] = name[i];
    c.bytes[cfg::connectionMode] = 7;
    c.bytes[cfg::baudIndex] = 9;
    c.bytes[cfg::dhcpFlags] = 3;
    return c;
}

// A server on DHCP, no name.
inline ModuleConfig dhcpServer() {
    ModuleConfig c = pressLine();
    // Zero bytes, where nameBytes("") would give spaces: the other way a name can be empty.
    for (std::size_t i = 0; i < NameSize; ++i)
        c.bytes[cfg::moduleName + i] = 0;
    writeField<6>(c.bytes, cfg::macAddress, Mac{0x00, 0x08, 0xDC, 0x01, 0x02, 0x33});
    c.bytes[cfg::connectionMode] = 2;
    c.bytes[cfg::baudIndex] = 7;
    c.bytes[cfg::dhcpFlags] = 1;
    return c;
}

inline std::vector<ModuleConfig> records() {
    return {pressLine(), oddRecord(), dhcpServer()};
}

} // namespace e2r::fleet::output_fixtures
