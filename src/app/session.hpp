// The run-wide state, one of each for the whole run, and the front end's operations.
#pragma once

#include "console/word_reader.hpp"
#include "net/endpoint.hpp"
#include "protocol/records.hpp"

#include <string_view>

namespace e2r {

struct Session {
    UdpEndpoint endpoint;
    ModuleTable table;
    ModuleConfig config; // all zero at start; every fetch writes into it
    InputWord word;
};

// How a piece of the front end ended: normally, or because no key can be read at all.
enum class Flow { Continue, NoKeyboard };

int runProgram(Session& s);

void printBanner();
Flow runMainMenu(Session& s);
// Reads keys until `accepts` takes one, echoes it followed by `afterEcho`, returns it;
// every other code is dropped without output. NoKey when no key can be read.
int readAcceptedKey(bool (*accepts)(int key), std::string_view afterEcho);
int readMenuChoice(); // '1', '2', 'q', 'Q', or NoKey
void searchModules(Session& s);
void printModuleList(const ModuleTable& table);

Flow editModuleByAddress(Session& s);
Flow editConfig(Session& s);
void printConfigScreen(const ModuleConfig& c);
int readEditorChoice(); // a digit or a letter, or NoKey

} // namespace e2r
