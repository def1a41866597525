/*
 * Reads a text file of modules, one to a line, into a ModuleSet. loadModuleFile takes the file
 * apart into lines, parseModuleLine cuts a line into key=value fields, and applyField parses each
 * value. Whatever depends on more than one key is settled after the last field, so the keys may
 * stand in any order. The first error ends the loading: the line parser words the message and
 * loadModuleFile puts the file and line number before it.
 */
#include "module_file.hpp"

#include "protocol/hex_digits.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace e2r::sim {

namespace {

// Carriage return counts as blank, so lines ending in "\r\n" parse like the others. Newline is not
// listed because loadModuleFile has already taken it off.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Decimal digits only: no sign, no blanks, at most 10 digits so it cannot overflow.
bool parseUnsigned(std::string_view text, std::uint64_t low, std::uint64_t high,
                   std::uint64_t& out) {
    if (text.empty() || text.size() > 10)
        return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!isDigit(c))
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Both bounds are allowed values. `out` is written only after this test, so a refused number
    // leaves it alone.
    if (value < low || value > high)
        return false;
    out = value;
    return true;
}

// Any even number of hex digits up to 2 * limit; `length` receives the byte count.
bool parseHex(std::string_view text, std::uint8_t* out, std::size_t limit, std::size_t& length) {
    // Empty text passes with a length of 0, which makes "ack=" an acknowledgement without any
    // bytes.
    if (text.size() % 2 != 0 || text.size() / 2 > limit)
        return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hexDigitValue(text[i]);
        int low = hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        // "9a" gives 9 * 16 + 10 = 154. A bad digit further on leaves the earlier bytes written,
        // so the output counts only when the result is true.
        out[i / 2] = static_cast<std::uint8_t>(high * 16 + low);
    }
    length = text.size() / 2;
    return true;
}

template <std::size_t N>
bool parseHexExactly(std::string_view text, std::array<std::uint8_t, N>& out) {
    std::size_t length = 0;
    // parseHex also accepts shorter text; the size test is what demands all N bytes, for example
    // 32 digits for a 16-byte name.
    return text.size() == 2 * N && parseHex(text, out.data(), N, length);
}

// Numbers 0..255 separated by dots, exactly `count` of them.
bool parseDottedBytes(std::string_view text, std::uint8_t* out, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t end = at;
        while (end < text.size() && isDigit(text[end]))
            ++end;
        std::uint64_t value = 0;
        // An empty number, as in "1..2", is refused by parseUnsigned. Leading zeros pass within
        // three digits and stay decimal: "010" is 10, but "0010" is refused.
        if (end - at > 3 || !parseUnsigned(text.substr(at, end - at), 0, 255, value))
            return false;
        out[i] = static_cast<std::uint8_t>(value);
        if (i + 1 < count) {
            if (end >= text.size() || text[end] != '.')
                return false;
            // Steps over the dot; after the last number the text must end instead, so "1.2.3.4.5"
            // is no IPv4 address.
            at = end + 1;
        } else if (end != text.size()) {
            return false;
        }
    }
    return true;
}

bool parseKindList(std::string_view text, std::array<bool, RequestKindCount>& out) {
    // Starts with every kind off, so the list replaces the former choice and does not add to it. A
    // kind named twice just sets its flag again.
    std::array<bool, RequestKindCount> kinds{};
    std::size_t at = 0;
    while (true) {
        std::size_t comma = text.find(',', at);
        std::string_view item =
            text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        if (item == "search")
            kinds[kindIndex(RequestKind::Search)] = true;
        else if (item == "fetch")
            kinds[kindIndex(RequestKind::Fetch)] = true;
        else if (item == "store")
            kinds[kindIndex(RequestKind::Store)] = true;
        else
            return false;
        if (comma == std::string_view::npos)
            break;
        at = comma + 1;
    }
    out = kinds;
    return true;
}

// Addresses go straight into the entry while the count is set only after the last one. An address
// listed twice is kept twice and so gets two turns in junkSource.
bool parseAddressList(std::string_view text, ModuleEntry& entry) {
    std::size_t count = 0;
    std::size_t at = 0;
    while (true) {
        std::size_t comma = text.find(',', at);
        std::string_view item =
            text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        // The count is tested first, so no address is parsed into a slot past the array's end.
        if (count == JunkSourceCapacity || !parseIpv4(item, entry.junkFrom[count]))
            return false;
        ++count;
        if (comma == std::string_view::npos)
            break;
        at = comma + 1;
    }
    entry.junkFromCount = count;
    return true;
}

enum class Key : std::uint8_t {
    Ip,
    Name,
    NameHex,
    Mac,
    Config,
    Summary,
    SearchCopies,
    SearchSize,
    Fetch,
    ConfigSize,
    Ack,
    Store,
    DelayMs,
    SearchDelayMs,
    FetchDelayMs,
    StoreDelayMs,
    ReplyPort,
    ReplyFrom,
    Junk,
    JunkFrom,
    JunkOn,
    // Not a key but the number of keys, which sizes keyNames and the `seen` flags. A new key goes
    // above it and also needs a row in keyNames and a case in applyField.
    Count,
};

struct KeyName {
    std::string_view text;
    Key key;
};

constexpr std::array<KeyName, static_cast<std::size_t>(Key::Count)> keyNames{{
    {"ip", Key::Ip},
    {"name", Key::Name},
    {"name-hex", Key::NameHex},
    {"mac", Key::Mac},
    {"config", Key::Config},
    {"summary", Key::Summary},
    {"search-copies", Key::SearchCopies},
    {"search-size", Key::SearchSize},
    {"fetch", Key::Fetch},
    {"config-size", Key::ConfigSize},
    {"ack", Key::Ack},
    {"store", Key::Store},
    {"delay-ms", Key::DelayMs},
    {"search-delay-ms", Key::SearchDelayMs},
    {"fetch-delay-ms", Key::FetchDelayMs},
    {"store-delay-ms", Key::StoreDelayMs},
    {"reply-port", Key::ReplyPort},
    {"reply-from", Key::ReplyFrom},
    {"junk", Key::Junk},
    {"junk-from", Key::JunkFrom},
    {"junk-on", Key::JunkOn},
}};

// The match is exact, upper and lower case included; `out` is set only on a match.
bool findKey(std::string_view text, Key& out) {
    for (const KeyName& k : keyNames) {
        if (k.text == text) {
            out = k.key;
            return true;
        }
    }
    return false;
}

// What one line says, before the record is put together.
struct LineFields {
    // Indexed by Key. The values below mean something only where their key's flag is set, since
    // their zeros could also have been given.
    std::array<bool, static_cast<std::size_t>(Key::Count)> seen{};
    // A view into the line being parsed, not a copy; it must be used before that text goes away.
    std::string_view name;
    std::array<std::uint8_t, NameSize> nameBytes{};
    Mac mac{};
    ModuleConfig config{};
    std::uint32_t delayMs = 0;
    std::array<std::uint32_t, RequestKindCount> kindDelayMs{};
};

bool has(const LineFields& f, Key k) {
    return f.seen[static_cast<std::size_t>(k)];
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    out.append(text);
    out += '"';
    return out;
}

// Words the message for a refused value, such as: bad mac "1.2" (six decimal bytes a.b.c.d.e.f).
std::string badValue(std::string_view key, std::string_view value, std::string_view expected) {
    std::string out = "bad ";
    out.append(key);
    out += ' ';
    out += quoted(value);
    out += " (";
    out.append(expected);
    out += ')';
    return out;
}

bool parseNumberField(std::string_view key, std::string_view value, std::uint64_t low,
                      std::uint64_t high, std::uint64_t& out, std::string& error) {
    if (parseUnsigned(value, low, high, out))
        return true;
    // The bounds in the message are the ones tested, so the two cannot drift apart: bad reply-port
    // "0" (a number 1..65535).
    error = badValue(key, value, "a number " + std::to_string(low) + ".." + std::to_string(high));
    return false;
}

// Applies one `key=value` field; `ip` and the record fields are only remembered here.
bool applyField(Key key, std::string_view keyText, std::string_view value, ModuleEntry& entry,
                LineFields& f, std::string& error) {
    std::uint64_t number = 0;
    switch (key) {
    case Key::Ip:
        if (!parseIpv4(value, entry.address)) {
            error = "bad ip " + quoted(value);
            return false;
        }
        return true;
    case Key::Name:
        // Only the upper limit is tested, so "name=" is accepted as an empty name.
        if (value.size() > NameSize) {
            error = badValue(keyText, value, "at most 16 bytes");
            return false;
        }
        f.name = value;
        return true;
    case Key::NameHex:
        if (!parseHexExactly(value, f.nameBytes)) {
            error = badValue(keyText, value, "32 hex digits");
            return false;
        }
        return true;
    case Key::Mac:
        if (!parseDottedBytes(value, f.mac.data(), f.mac.size())) {
            error = badValue(keyText, value, "six decimal bytes a.b.c.d.e.f");
            return false;
        }
        return true;
    case Key::Config:
        if (!parseHexExactly(value, f.config.bytes)) {
            error = badValue(keyText, value, "96 hex digits");
            return false;
        }
        return true;
    case Key::Summary:
        if (!parseHexExactly(value, entry.fixedSummary.bytes)) {
            error = badValue(keyText, value, "52 hex digits");
            return false;
        }
        // From now on answerRequest sends these bytes for a search, even after a store has changed
        // the record.
        entry.hasFixedSummary = true;
        return true;
    case Key::SearchCopies:
        // Zero is allowed and means that the module does not answer searches.
        if (!parseNumberField(keyText, value, 0, SearchCopiesLimit, number, error))
            return false;
        entry.searchCopies = static_cast<unsigned>(number);
        return true;
    case Key::SearchSize:
        if (!parseNumberField(keyText, value, 0, PayloadLimit, number, error))
            return false;
        entry.searchSize = static_cast<std::size_t>(number);
        return true;
    case Key::ConfigSize:
        if (!parseNumberField(keyText, value, 0, PayloadLimit, number, error))
            return false;
        entry.configSize = static_cast<std::size_t>(number);
        return true;
    case Key::Fetch:
        if (value != "reply" && value != "none") {
            error = badValue(keyText, value, "reply or none");
            return false;
        }
        entry.answersFetch = value == "reply";
        return true;
    case Key::Ack:
        if (value == "none") {
            // Told apart from an empty value: "none" sends no acknowledgement, while "ack=" sends
            // one with no bytes of its own.
            entry.sendsAck = false;
            entry.ackSize = 0;
            return true;
        }
        if (!parseHex(value, entry.ack.data(), entry.ack.size(), entry.ackSize)) {
            error = badValue(keyText, value, "an even number of hex digits, at most 3000, or none");
            return false;
        }
        entry.sendsAck = true;
        return true;
    case Key::Store:
        if (value != "apply" && value != "ignore" && value != "move") {
            error = badValue(keyText, value, "apply, ignore or move");
            return false;
        }
        // "move" sets both flags, since a module that moves also applies the store; "ignore"
        // clears both.
        entry.appliesStore = value != "ignore";
        entry.movesWithStore = value == "move";
        return true;
    case Key::DelayMs:
    case Key::SearchDelayMs:
    case Key::FetchDelayMs:
    case Key::StoreDelayMs:
        if (!parseNumberField(keyText, value, 0, DelayLimitMs, number, error))
            return false;
        // The general delay and the ones for a single kind are kept apart here, because
        // parseModuleLine must let the latter win whichever comes first on the line.
        if (key == Key::DelayMs)
            f.delayMs = static_cast<std::uint32_t>(number);
        else if (key == Key::SearchDelayMs)
            f.kindDelayMs[kindIndex(RequestKind::Search)] = static_cast<std::uint32_t>(number);
        else if (key == Key::FetchDelayMs)
            f.kindDelayMs[kindIndex(RequestKind::Fetch)] = static_cast<std::uint32_t>(number);
        else
            f.kindDelayMs[kindIndex(RequestKind::Store)] = static_cast<std::uint32_t>(number);
        return true;
    case Key::ReplyPort:
        if (!parseNumberField(keyText, value, 1, 65535, number, error))
            return false;
        entry.replyPort = static_cast<std::uint16_t>(number);
        return true;
    case Key::ReplyFrom:
        if (!parseIpv4(value, entry.replyFrom)) {
            error = badValue(keyText, value, "an address a.b.c.d");
            return false;
        }
        return true;
    case Key::Junk:
        if (!parseNumberField(keyText, value, 0, JunkLimit, number, error))
            return false;
        entry.junkCount = static_cast<std::uint32_t>(number);
        return true;
    case Key::JunkFrom:
        if (!parseAddressList(value, entry)) {
            error = badValue(keyText, value, "addresses a.b.c.d separated by commas, at most 64");
            return false;
        }
        return true;
    case Key::JunkOn:
        if (!parseKindList(value, entry.junkOn)) {
            error = badValue(keyText, value, "search, fetch, store or a comma list of them");
            return false;
        }
        return true;
    // No row of keyNames leads here; the case only completes the switch and falls through to the
    // failure below.
    case Key::Count:
        break;
    }
    return false;
}

} // namespace

bool parseIpv4(std::string_view text, Ipv4& out) {
    // Parsed into a local first, so a bad text leaves `out` unchanged.
    Ipv4 address{};
    if (!parseDottedBytes(text, address.data(), address.size()))
        return false;
    out = address;
    return true;
}

std::string formatIpv4(const Ipv4& a) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return text;
}

ModuleConfig defaultRecord(const Ipv4& address, std::size_t n) {
    ModuleConfig c{};
    std::string name = "MODULE-" + std::to_string(n);
    setModuleName(c, reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    const Ipv4 subnetFirst{address[0], address[1], address[2], 1};
    writeField(c.bytes, cfg::ipAddress, address);
    writeField(c.bytes, cfg::mask, Ipv4{255, 255, 255, 0});
    writeField(c.bytes, cfg::gatewayAddress, subnetFirst);
    writePort(c.bytes, cfg::boardPort, ModulePort);
    // Three bytes come from the address, so modules that differ in its last three numbers get
    // different MAC addresses.
    writeField(c.bytes, cfg::macAddress, Mac{0, 8, 220, address[1], address[2], address[3]});
    writeField(c.bytes, cfg::remoteAddress, subnetFirst);
    writePort(c.bytes, cfg::remotePort, ModulePort);
    c.bytes[cfg::connectionMode] = static_cast<std::uint8_t>(ConnectionMode::Udp);
    c.bytes[cfg::baudIndex] = 3;
    c.bytes[cfg::dhcpFlags] = 0;
    c.bytes[cfg::reserved] = 0x11;
    c.bytes[cfg::reserved + 1] = 0x22;
    c.bytes[cfg::reserved + 2] = 0x33;
    return c;
}

// Takes name, IP and MAC address out of the record, 16 + 4 + 6 = 26 bytes. The IP address is the
// record's own, which a `config` value can make different from the entry's `address`.
ModuleSummary summaryOf(const ModuleConfig& record) {
    ModuleSummary s{};
    writeField(s.bytes, sum::moduleName, readField<NameSize>(record.bytes, cfg::moduleName));
    writeField(s.bytes, sum::ipAddress, readField<4>(record.bytes, cfg::ipAddress));
    writeField(s.bytes, sum::macAddress, readField<6>(record.bytes, cfg::macAddress));
    return s;
}

// Builds the module in a local entry and copies it to `out` at the very end, so a bad line leaves
// `out` as it was. `n` is the module's number, used for its default name.
bool parseModuleLine(std::string_view text, std::size_t n, ModuleEntry& out, std::string& error) {
    ModuleEntry entry{};
    LineFields f{};
    std::size_t at = 0;
    while (true) {
        while (at < text.size() && isBlank(text[at]))
            ++at;
        if (at == text.size())
            break;
        std::size_t end = at;
        // A field runs to the next blank and there is no quoting, so a name with a space in it has
        // to be given as name-hex.
        while (end < text.size() && !isBlank(text[end]))
            ++end;
        std::string_view field = text.substr(at, end - at);
        at = end;

        // The first equals sign splits the field; further ones belong to the value, so "name=a=b"
        // gives the name "a=b".
        std::size_t equals = field.find('=');
        if (equals == std::string_view::npos) {
            error = "field " + quoted(field) + " is not key=value";
            return false;
        }
        std::string_view keyText = field.substr(0, equals);
        std::string_view value = field.substr(equals + 1);
        Key key{};
        if (!findKey(keyText, key)) {
            error = "unknown key " + quoted(keyText);
            return false;
        }
        // Tested before applyField, which would overwrite the earlier value without notice.
        if (has(f, key)) {
            error = "key " + quoted(keyText) + " given twice";
            return false;
        }
        f.seen[static_cast<std::size_t>(key)] = true;
        if (!applyField(key, keyText, value, entry, f, error))
            return false;
    }

    if (!has(f, Key::Ip)) {
        error = "missing ip";
        return false;
    }
    // Both set the same bytes of the record, so neither could be given precedence without ignoring
    // the other.
    if (has(f, Key::Name) && has(f, Key::NameHex)) {
        error = "name and name-hex on one line";
        return false;
    }

    // A given `config` is taken whole, with the IP address inside it; `ip` still decides which
    // address the module is found under. Name and MAC address are written afterwards, because this
    // assignment would wipe them out.
    entry.record = has(f, Key::Config) ? f.config : defaultRecord(entry.address, n);
    if (has(f, Key::Name))
        setModuleName(entry.record, reinterpret_cast<const std::uint8_t*>(f.name.data()),
                      f.name.size());
    if (has(f, Key::NameHex))
        writeField(entry.record.bytes, cfg::moduleName, f.nameBytes);
    if (has(f, Key::Mac))
        writeField(entry.record.bytes, cfg::macAddress, f.mac);

    // Every kind starts with the general delay, then its own key replaces it. "delay-ms=50
    // fetch-delay-ms=0" gives 50, 0, 50: the `seen` flag decides, so an explicit 0 counts.
    entry.delayMs = {f.delayMs, f.delayMs, f.delayMs};
    // Must stand in the order of kindIndex, because k indexes this list and both delay arrays.
    const std::array<Key, RequestKindCount> kindDelayKeys{Key::SearchDelayMs, Key::FetchDelayMs,
                                                          Key::StoreDelayMs};
    for (std::size_t k = 0; k < RequestKindCount; ++k)
        if (has(f, kindDelayKeys[k]))
            entry.delayMs[k] = f.kindDelayMs[k];

    // Waits until all fields are read, since `ip` may be the last one on the line.
    if (!has(f, Key::ReplyFrom))
        entry.replyFrom = entry.address;
    if (!has(f, Key::JunkFrom)) {
        entry.junkFrom[0] = entry.address;
        // Keeps the count above zero, which junkSource relies on when it divides by it.
        entry.junkFromCount = 1;
    }
    out = entry;
    return true;
}

bool loadModuleFile(const char* path, ModuleSet& set, std::string& error) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) {
        error = std::string(path) + ": cannot open: " + std::strerror(errno);
        return false;
    }
    // Starts afresh, so modules from an earlier load are dropped; if the file cannot be opened,
    // the set is left alone.
    set.count = 0;
    std::string line;
    std::size_t lineNumber = 0;
    bool ok = true;
    bool atEnd = false;
    while (ok && !atEnd) {
        line.clear();
        // An int, because a char could not tell EOF from the byte 0xFF.
        int c = 0;
        while ((c = std::fgetc(file)) != EOF && c != '\n')
            line += static_cast<char>(c);
        if (c == EOF) {
            atEnd = true;
            // fgetc returns EOF for a read error as well as for the end; without this test a file
            // broken off halfway would load as a shorter one.
            if (std::ferror(file)) {
                error = std::string(path) + ": cannot read: " + std::strerror(errno);
                ok = false;
                break;
            }
            // Nothing follows the last newline, so there is no further line. A last line without a
            // newline is not empty and is still parsed below.
            if (line.empty())
                break;
        }
        // Counted before blank lines and comments are skipped, so messages give the line number an
        // editor shows.
        ++lineNumber;
        std::size_t first = 0;
        while (first < line.size() && isBlank(line[first]))
            ++first;
        // A '#' starts a comment only as the first character that is not blank; in "name=a#b" it
        // is part of the name.
        if (first == line.size() || line[first] == '#')
            continue;

        const std::string where = std::string(path) + ":" + std::to_string(lineNumber) + ": ";
        // Tested only when another module turns up, so comments may follow a full set, and before
        // the slot below is touched.
        if (set.count == ModuleCapacity) {
            error = where + "too many modules (at most " + std::to_string(ModuleCapacity) + ")";
            ok = false;
            break;
        }
        ModuleEntry& entry = set.modules[set.count];
        std::string message;
        // Modules are numbered from 1 by their place among the modules, not by file line, so
        // comments do not shift the default names.
        if (!parseModuleLine(line, set.count + 1, entry, message)) {
            error = where + message;
            ok = false;
            break;
        }
        entry.line = lineNumber;
        // Addresses must be unique, because findModule returns a single module for an address.
        // Comparing with the earlier modules is enough, as those were checked against each other
        // before.
        for (std::size_t i = 0; i < set.count; ++i) {
            if (set.modules[i].address == entry.address) {
                error = where + "duplicate ip " + quoted(formatIpv4(entry.address)) +
                        " (also on line " + std::to_string(set.modules[i].line) + ")";
                ok = false;
                break;
            }
        }
        // The new slot joins the set only now; a line that was refused stays outside the count.
        if (ok)
            ++set.count;
    }
    // Errors after the opening leave the loop by `ok` and do not return, so the file is closed on
    // those paths too.
    std::fclose(file);
    return ok;
}

} // namespace e2r::sim
