// Start-up, the banner, the main menu and the broadcast search with its listing.
#include "app/format.hpp"
#include "app/session.hpp"
#include "console/console.hpp"

namespace e2r {

namespace {

// The start banner: a line feed, then eleven lines of 51 or 52 characters, 591 in all
// with their line ends. Lines 2 to 6 carry the logo between the two colons.
// clang-format off
constexpr std::string_view bannerText =
    "\n"
    "                *~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~*\r\n"
    "               :    $     $   $$$$$$$    $$$$$     :\r\n"
    "               :    $     $   $         $     $    :\r\n"
    "               :     $   $    $$$$$     $  $  $    :\r\n"
    "               :      $ $     $         $   $$     :\r\n"
    "               :       $      $$$$$$$    $$$$ $    :\r\n"
    "               :                                   :\r\n"
    "               :        Ethernet to RS232          :\r\n"
    "               :      Adapter Configuration        :\r\n"
    "                *                                 *\r\n"
    "                 ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~ \r\n";
// clang-format on

constexpr std::string_view menuText =
    "\r\nMenu:\r\n\t1: Broadcast search.\r\n\t2: Modify the module configuration by IP address. "
    "\r\n\tQ: Quit.\r\n\r\nPlease input your choice: ";

} // namespace

void printBanner() {
    writeText(bannerText);
}

// NoKey is tested before `accepts` is called, so a predicate sees only real key codes, and a
// terminal that cannot be read ends the loop instead of spinning in it. The echo is written here
// because readKey itself shows nothing.
int readAcceptedKey(bool (*accepts)(int key), std::string_view afterEcho) {
    for (;;) {
        int key = readKey();
        if (key == NoKey)
            return NoKey;
        if (accepts(key)) {
            Line echo;
            addByte(echo, static_cast<std::uint8_t>(key));
            add(echo, afterEcho);
            writeText(view(echo));
            return key;
        }
    }
}

int readMenuChoice() {
    return readAcceptedKey(
        [](int key) { return key == '1' || key == '2' || key == 'q' || key == 'Q'; }, "\r\n\r\n");
}

// Flow::Continue from here means that the user chose to quit; NoKeyboard means that no key could
// be read, here or in the editor, and runProgram then says so.
Flow runMainMenu(Session& s) {
    for (;;) {
        writeText(menuText);
        switch (readMenuChoice()) {
        case '1':
            searchModules(s);
            break;
        case '2':
            // Continue covers a stored record, a cancelled edit and a refused or unanswered
            // address alike: the menu is shown again.
            if (editModuleByAddress(s) == Flow::NoKeyboard)
                return Flow::NoKeyboard;
            break;
        case NoKey:
            return Flow::NoKeyboard;
        default: // 'q' or 'Q'
            return Flow::Continue;
        }
    }
}

void searchModules(Session& s) {
    // When the search cannot be sent, the menu returns at once, with no wait and no listing of the
    // table.
    if (!sendSearch(s.endpoint))
        return;
    writeText("Module searching, please waiting 3 second ....\r\n");
    // The hold must enclose the whole wait and be released before control returns to the menu:
    // keys typed meanwhile are queued, and the next readKey takes them as menu choices.
    holdKeys();
    collectSearchReplies(s.endpoint, s.table);
    releaseKeys();
    printModuleList(s.table);
}

void printModuleList(const ModuleTable& table) {
    if (table.count == 0) {
        writeText("There is not any Ethernet to RS232 module.\r\n");
        return;
    }
    Line head;
    add(head, "There are ");
    addDecimal(head, static_cast<std::uint32_t>(table.count));
    add(head, " Ethernet to RS232 modules in all.\r\n\r\n");
    add(head, "No:\tModule Name:\t\tIP Address:\t\tMAC Address:\r\n");
    writeText(view(head));
    for (std::size_t i = 0; i < table.count; ++i) {
        const auto& r = table.records[i].bytes;
        // A fresh Line for each row keeps the 512-byte limit per row, whatever the table's count.
        // The longest row is far below it: 10 digits of number, 16 of name, 15 of IP address, 23
        // of decimal MAC address, plus tabs and line end.
        Line row;
        addDecimal(row, static_cast<std::uint32_t>(i + 1));
        addByte(row, '\t');
        addModuleName(row, &r[sum::moduleName]);
        addByte(row, '\t');
        addDotted(row, &r[sum::ipAddress], 4);
        add(row, "\t\t");
        addDotted(row, &r[sum::macAddress], 6);
        add(row, "\r\n");
        writeText(view(row));
    }
}

int runProgram(Session& s) {
    // Both failures end the run before the banner and before any key is read. Their text sits in
    // the output buffer, so it is flushed before returning; the exit status is 0 on these paths
    // too.
    switch (openEndpoint(s.endpoint)) {
    case OpenOutcome::SocketLayerFailed:
        writeText("\r\n Windows Socket Initialize Error!\r\n");
        flushOutput();
        return 0;
    case OpenOutcome::BindFailed:
        writeText("bind the socket error.\r\n");
        flushOutput();
        return 0;
    case OpenOutcome::Ok:
        break;
    }
    // Set before the menu can start a search or a fetch, since the endpoint's waits use these two
    // functions to collect keys typed while they run.
    s.endpoint.companion = WaitCompanion{heldKeysHandle, takeHeldKeys};
    printBanner();
    if (runMainMenu(s) == Flow::NoKeyboard)
        writeText("\r\nNo key can be read from the terminal: the tool ends.\r\n");
    flushOutput();
    restoreTerminal();
    closeEndpoint(s.endpoint);
    return 0;
}

} // namespace e2r
