// Choice 2: fetch one module's record by its address, edit it field by field, store it.
#include "app/format.hpp"
#include "app/session.hpp"
#include "console/console.hpp"
#include "console/parse.hpp"

namespace e2r {

namespace {

constexpr std::string_view invalidInput =
    "\r\nInvalid input received - Input ignored.\r\nPress any key to continue...\r\n";
constexpr std::string_view broadcastRefused =
    "\r\nCan not use broadcast address - Input ignored.\r\nPress any key to continue...\r\n";
constexpr std::string_view addressError =
    "\r\nAddress config error - Input ignored.\r\nPress any key to continue...\r\n";
constexpr std::string_view addressIsError = "The IP address is error.\r\n";

constexpr std::string_view modeTexts[] = {"UDP Mode\r\n", "TCP Server Mode\r\n",
                                          "TCP Client Mode\r\n"};
constexpr std::string_view baudTexts[] = {"1200.\r\n",  "2400.\r\n",  "4800.\r\n",  "9600.\r\n",
                                          "19200.\r\n", "38400.\r\n", "57600.\r\n", "115200.\r\n"};

bool hasByte255(const Ipv4& a) {
    for (std::uint8_t b : a)
        if (b == 255)
            return true;
    return false;
}
bool allZero(const Ipv4& a) {
    return a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
}

std::uint8_t mode(const ModuleConfig& c) {
    return c.bytes[cfg::connectionMode];
}

void writeLine(const Line& line) {
    writeText(view(line));
}

// "<label><a.b.c.d>\r\n"
void writeAddressLine(std::string_view label, const ModuleConfig& c, std::size_t at) {
    Line line;
    add(line, label);
    addDotted(line, &c.bytes[at], 4);
    add(line, "\r\n");
    writeLine(line);
}

void writePortLine(std::string_view label, const ModuleConfig& c, std::size_t at) {
    Line line;
    add(line, label);
    addDecimal(line, readPort(c.bytes, at));
    add(line, "\r\n");
    writeLine(line);
}

// Writes the prompt and reads the answer into the word, then ends the prompt's line.
// Standard input that has ended is no answer: refused like a word that does not parse.
bool askWord(Session& s, std::string_view prompt) {
    writeText(prompt);
    bool got = readWord(s.word);
    writeText("\r\n");
    if (!got)
        pauseForKey(invalidInput);
    return got;
}

enum class AddressRule { Any, No255, No255NorZero };

// The message that refuses `value` under `rule`, or an empty text when it is taken.
std::string_view refusalOf(AddressRule rule, const Ipv4& value) {
    switch (rule) {
    case AddressRule::No255:
        return hasByte255(value) ? broadcastRefused : std::string_view{};
    case AddressRule::No255NorZero:
        return hasByte255(value) || allZero(value) ? addressError : std::string_view{};
    case AddressRule::Any:
        break;
    }
    return {};
}

// Turns the word just read into an address that passes `rule`; on refusal it pauses with
// the message and gives false.
bool addressFromWord(Session& s, AddressRule rule, Ipv4& value) {
    std::string_view refusal = parseIPv4(s.word, value) ? refusalOf(rule, value) : invalidInput;
    if (!refusal.empty())
        pauseForKey(refusal);
    return refusal.empty();
}

// Keys 4, 5, 6, 8: a typed IPv4 field.
void editAddress(Session& s, std::size_t at, std::string_view oldLabel, std::string_view prompt,
                 AddressRule rule) {
    writeAddressLine(oldLabel, s.config, at);
    Ipv4 value{};
    if (askWord(s, prompt) && addressFromWord(s, rule, value))
        writeField(s.config.bytes, at, value);
}

// Keys 7 and 9: every word sets the port to the low 16 bits of its number.
void editPort(Session& s, std::size_t at, std::string_view oldLabel, std::string_view prompt) {
    writePortLine(oldLabel, s.config, at);
    if (!askWord(s, prompt))
        return;
    writePort(s.config.bytes, at, portFromWord(s.word.text.data()));
}

void editName(Session& s) {
    Line old;
    add(old, "\r\n Old Module Name: ");
    addModuleName(old, &s.config.bytes[cfg::moduleName]);
    add(old, "\r\n");
    writeLine(old);
    if (!askWord(s, " New Module Name: "))
        return;
    setModuleName(s.config, s.word.text.data(), s.word.length());
}

void editMacTail(Session& s) {
    const std::uint8_t* mac = &s.config.bytes[cfg::macAddress];
    Line old;
    add(old, "\r\n Old Board MAC Address: ");
    addDotted(old, mac, 6);
    add(old, "\r\n");
    writeLine(old);
    Line prompt;
    add(prompt, " New Board MAC Address: ");
    addDotted(prompt, mac, 3);
    addByte(prompt, '.');
    if (!askWord(s, view(prompt)))
        return;
    std::array<std::uint8_t, 3> tail{};
    if (!parseMacTail(s.word, tail)) {
        pauseForKey(invalidInput);
        return;
    }
    writeField(s.config.bytes, cfg::macAddress + 3, tail);
}

// When the screen lists a field, and so when its command acts (key 7 excepted).
bool dhcpOff(const ModuleConfig& c) {
    return !dhcpEnabled(c);
}
bool notTcpClient(const ModuleConfig& c) {
    return mode(c) != static_cast<std::uint8_t>(ConnectionMode::TcpClient);
}
bool notTcpServer(const ModuleConfig& c) {
    return mode(c) != static_cast<std::uint8_t>(ConnectionMode::TcpServer);
}
bool udpOrTcpClient(const ModuleConfig& c) {
    return mode(c) == static_cast<std::uint8_t>(ConnectionMode::Udp) ||
           mode(c) == static_cast<std::uint8_t>(ConnectionMode::TcpClient);
}
bool always(const ModuleConfig&) {
    return true;
}

enum class FieldKind { Address, Port };

// Keys 4 to 9: the fields typed as an address or a port.
struct TypedField {
    int key;
    std::size_t at;
    FieldKind kind;
    AddressRule rule;
    bool (*acts)(const ModuleConfig&);
    std::string_view oldLabel;
    std::string_view prompt;
};

constexpr TypedField typedFields[] = {
    {'4', cfg::ipAddress, FieldKind::Address, AddressRule::No255, dhcpOff,
     "\r\n Old Board IP Address: ", " New Board IP Address: "},
    {'5', cfg::mask, FieldKind::Address, AddressRule::Any, dhcpOff,
     "\r\n Old Local MASK Address: ", " New Local MASK Address: "},
    {'6', cfg::gatewayAddress, FieldKind::Address, AddressRule::No255NorZero, dhcpOff,
     "\r\n Old Gateway IP Address: ", " New Gateway IP Address: "},
    // Acts in every mode, listed or not: intended; a TCP client's screen hides the line, but
    // the module's own port can still be set there.
    {'7', cfg::boardPort, FieldKind::Port, AddressRule::Any, always,
     "\r\n Old Board Port Address: ", " New Board Port Address: "},
    {'8', cfg::remoteAddress, FieldKind::Address, AddressRule::No255, notTcpServer,
     "\r\n Old Remote IP Address: ", " New Remote IP Address: "},
    {'9', cfg::remotePort, FieldKind::Port, AddressRule::Any, udpOrTcpClient,
     "\r\n Old Remote Port Address: ", " New Remote Port Address: "},
};

void editTypedField(Session& s, const TypedField& field) {
    if (field.kind == FieldKind::Port)
        editPort(s, field.at, field.oldLabel, field.prompt);
    else
        editAddress(s, field.at, field.oldLabel, field.prompt, field.rule);
}

enum class StoreResult { Acknowledged, NotAcknowledged };

StoreResult store(Session& s) {
    sendStore(s.endpoint, s.config);
    writeText("Sending the module configuration ....\r\n");
    holdKeys();
    bool acknowledged = awaitStoreAck(s.endpoint);
    releaseKeys();
    if (acknowledged) {
        writeText("The module is set successfully.\r\n");
        return StoreResult::Acknowledged;
    }
    writeText("The module is not set successfully.\r\nPlease try again.\r\n");
    return StoreResult::NotAcknowledged;
}

bool isCommandKey(int key) {
    return (key >= '0' && key <= '9') || (key >= 'a' && key <= 'z') || (key >= 'A' && key <= 'Z');
}

} // namespace

void printConfigScreen(const ModuleConfig& c) {
    Line line;
    add(line, "Ethernet to RS232 Configuration:\r\n\r\n");
    add(line, "\t 0: Change Module Name: ");
    addModuleName(line, &c.bytes[cfg::moduleName]);
    add(line, "\r\n\t 1: Change Connection Mode (UDP/TCP Server/TCP Client): ");
    // An undefined mode writes nothing, not even the line end: intended, such a byte has no
    // text, and the screen's fixed bytes stay as they are (the next line runs on).
    if (mode(c) >= 1 && mode(c) <= 3)
        add(line, modeTexts[mode(c) - 1]);
    add(line, "\t 2: Change MAC Address: ");
    addDotted(line, &c.bytes[cfg::macAddress], 6);
    add(line, "\r\n\t 3: Change DHCP Config (Enable/Disable): ");
    add(line, dhcpEnabled(c) ? "ENABLE\r\n" : "DISABLE\r\n");
    writeLine(line);
    if (dhcpOff(c)) {
        writeAddressLine("\t 4: Change IP Address: ", c, cfg::ipAddress);
        writeAddressLine("\t 5: Change Mask: ", c, cfg::mask);
        writeAddressLine("\t 6: Change Gateway IP Address: ", c, cfg::gatewayAddress);
    }
    if (notTcpClient(c))
        writePortLine("\t 7: Change Port Address: ", c, cfg::boardPort);
    if (notTcpServer(c))
        writeAddressLine("\t 8: Change Remote IP Address: ", c, cfg::remoteAddress);
    if (udpOrTcpClient(c))
        writePortLine("\t 9: Change Remote Port Address: ", c, cfg::remotePort);
    Line tail;
    add(tail, "\t A: Change COM Port Baud (1200-115200): ");
    const std::uint8_t baud = c.bytes[cfg::baudIndex];
    // An undefined index writes nothing, not even the line end: intended, as for the mode.
    if (baud < BaudIndexCount)
        add(tail, baudTexts[baud]);
    add(tail, "\t S: Save.\r\n\t Q: Cancel.\r\n\r\nEnter your choice: ");
    writeLine(tail);
}

int readEditorChoice() {
    return readAcceptedKey(isCommandKey, "\r\n");
}

Flow editConfig(Session& s) {
    for (;;) {
        printConfigScreen(s.config);
        const int key = readEditorChoice();
        switch (key) {
        case NoKey:
            return Flow::NoKeyboard;
        case '0':
            editName(s);
            break;
        case '1':
            stepConnectionMode(s.config);
            break;
        case '2':
            editMacTail(s);
            break;
        case '3':
            toggleDhcp(s.config);
            break;
        case 'A':
        case 'a':
            stepBaudIndex(s.config);
            break;
        case 'S':
        case 's':
            if (store(s) == StoreResult::Acknowledged)
                return Flow::Continue;
            break;
        case 'Q':
        case 'q':
            return Flow::Continue;
        default:
            // A typed address or port field, when it acts in the present state; any other
            // key names no command: the screen again.
            for (const TypedField& field : typedFields)
                if (field.key == key && field.acts(s.config))
                    editTypedField(s, field);
            break;
        }
    }
}

Flow editModuleByAddress(Session& s) {
    Ipv4 address{};
    if (!askWord(s, "Input the module IP address: ") ||
        !addressFromWord(s, AddressRule::No255, address))
        return Flow::Continue;
    if (!sendFetch(s.endpoint, address)) {
        writeText(addressIsError);
        return Flow::Continue;
    }
    writeText("Getting the module configuration ....\r\n");
    holdKeys();
    bool received = awaitConfig(s.endpoint, s.config);
    releaseKeys();
    if (!received) {
        writeText(addressIsError);
        return Flow::Continue;
    }
    return editConfig(s);
}

} // namespace e2r
