// Neighbour pins on Windows through iphlpapi: CreateIpNetEntry2 with NlnsPermanent,
// DeleteIpNetEntry2, and the state file of pin_records.hpp (the entries carry no mark of
// their own) under the system's temporary folder.
#include "net/neighbour_pins.hpp"
#include "net/pin_records.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h and ws2tcpip.h, which they need.
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace e2r::platform {

namespace {

// Adds and removes permanent neighbour entries through iphlpapi and keeps a text file of the pins
// made, because the entries themselves cannot be marked. Each change to the file reads it whole,
// applies withPinRecord or withoutPinRecord to the text and writes it back. Adding writes the
// record before the entry, and removing deletes the entry before the record, so an interruption
// leaves a record too many and not an entry without one. The system calls are looked up at each
// use and may be null.
std::string systemMessage(DWORD code) {
    char text[512] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, text, sizeof text, nullptr);
    std::string out(text, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
        out.pop_back();
    return out.empty() ? "error " + std::to_string(code) : out;
}

// GetTempPathA ends the folder with a backslash, so the name follows directly. It returns 0 on
// failure and the size needed when the buffer is too small; in both cases the bare file name is
// left, relative to the current directory.
std::string stateFilePath() {
    char folder[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathA(sizeof folder, folder);
    return std::string(folder, n > sizeof folder ? 0 : n) + "e2r-fleet-pins.txt";
}

// A file that cannot be opened reads as empty text, as on a first run. Reading stops at 1 MiB,
// which is 256 full blocks of 4096 bytes.
std::string readState() {
    std::string text;
    if (std::FILE* f = std::fopen(stateFilePath().c_str(), "rb")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && text.size() < (1u << 20))
            text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

bool writeState(const std::string& text, std::string& error) {
    std::FILE* f = std::fopen(stateFilePath().c_str(), "wb");
    if (f == nullptr) {
        error = "cannot write " + stateFilePath();
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // The result of fclose counts as well, because buffered bytes may be written only then and
    // fail.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed)
        error = "cannot write " + stateFilePath();
    return written && closed;
}

MIB_IPNET_ROW2 rowOf(const NeighbourPin& pin) {
    MIB_IPNET_ROW2 row;
    // Zeroing also clears InterfaceLuid, and with that at 0 the system goes by InterfaceIndex.
    std::memset(&row, 0, sizeof row);
    row.Address.si_family = AF_INET;
    row.Address.Ipv4.sin_family = AF_INET;
    std::memcpy(&row.Address.Ipv4.sin_addr, pin.address.data(), pin.address.size());
    row.InterfaceIndex = pin.interfaceIndex;
    std::memcpy(row.PhysicalAddress, pin.mac.data(), pin.mac.size());
    row.PhysicalAddressLength = static_cast<ULONG>(pin.mac.size());
    row.State = NlnsPermanent;
    return row;
}

// The calls are looked up when first needed, not imported: a system whose iphlpapi lacks
// them (Wine's has none) still runs every other command.
using EntryCall = DWORD(WINAPI*)(const MIB_IPNET_ROW2*);
struct EntryCalls {
    EntryCall create = nullptr, set = nullptr, remove = nullptr;
};

EntryCalls entryCalls() {
    EntryCalls calls;
    // GetModuleHandleA finds a library that is already loaded and does not load one. If it finds
    // none, the three pointers stay null and the callers report the calls as missing.
    if (HMODULE library = GetModuleHandleA("iphlpapi.dll")) {
        // GetProcAddress returns a generic pointer to be cast to the call's own type.
        calls.create = reinterpret_cast<EntryCall>(
            reinterpret_cast<void*>(GetProcAddress(library, "CreateIpNetEntry2")));
        calls.set = reinterpret_cast<EntryCall>(
            reinterpret_cast<void*>(GetProcAddress(library, "SetIpNetEntry2")));
        calls.remove = reinterpret_cast<EntryCall>(
            reinterpret_cast<void*>(GetProcAddress(library, "DeleteIpNetEntry2")));
    }
    return calls;
}

} // namespace

PinRight neighbourPinRight() {
    PinRight right;
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    BOOL member = FALSE;
    if (AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                 DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators)) {
        // A null token means the caller's own. Under User Account Control an administrator's
        // process that is not elevated carries the group for denial only, and the check then gives
        // FALSE.
        if (!CheckTokenMembership(nullptr, administrators, &member))
            member = FALSE;
        FreeSid(administrators);
    }
    right.held = member != FALSE;
    const EntryCalls calls = entryCalls();
    // Tested after the membership and overrides it, so an administrator is also told no when the
    // calls are missing.
    if (calls.create == nullptr || calls.set == nullptr || calls.remove == nullptr) {
        right.held = false;
        right.cause = "this system's iphlpapi has no CreateIpNetEntry2 and DeleteIpNetEntry2 "
                      "(Windows Vista and later have them)";
        right.remedy = "Run it on Windows itself, or on Linux.";
    } else if (!right.held) {
        right.cause = "changing the neighbour table needs the Administrators group, and this "
                      "process does not run as an administrator";
        right.remedy = "Run it from a console opened with \"Run as administrator\".";
    }
    return right;
}

void giveUpNeighbourPinRight() {}

bool addNeighbourPin(const NeighbourPin& pin, std::string& error) {
    // Recorded first: a run killed between the two leaves a record, never a silent entry.
    if (!writeState(withPinRecord(readState(), pin), error))
        return false;
    const EntryCalls calls = entryCalls();
    if (calls.create == nullptr || calls.set == nullptr) {
        error = "CreateIpNetEntry2 is missing";
        return false;
    }
    const MIB_IPNET_ROW2 row = rowOf(pin);
    DWORD code = calls.create(&row);
    // An entry for the address may exist already, for instance one learnt from traffic; create
    // refuses it and set overwrites it.
    if (code == ERROR_OBJECT_ALREADY_EXISTS)
        code = calls.set(&row);
    if (code != NO_ERROR) {
        error = systemMessage(code);
        // The outcome of taking the record back goes into a string of its own, so that error keeps
        // the reason why the entry was refused.
        std::string ignored;
        writeState(withoutPinRecord(readState(), pin), ignored);
        return false;
    }
    return true;
}

bool removeNeighbourPin(const NeighbourPin& pin, std::string& error) {
    const EntryCalls calls = entryCalls();
    if (calls.remove == nullptr) {
        error = "DeleteIpNetEntry2 is missing";
        return false;
    }
    const MIB_IPNET_ROW2 row = rowOf(pin);
    const DWORD code = calls.remove(&row);
    // A missing entry counts as removed, so the record of a pin that was never made or is already
    // gone can still be cleared. On other errors the record stays, and a later run can try again.
    if (code != NO_ERROR && code != ERROR_NOT_FOUND && code != ERROR_FILE_NOT_FOUND) {
        error = systemMessage(code);
        return false;
    }
    return writeState(withoutPinRecord(readState(), pin), error);
}

bool listOwnNeighbourPins(std::vector<NeighbourPin>& out, std::string&) {
    // The list comes from the state file and not from the neighbour table, so it may name a pin
    // whose entry no longer exists; removeNeighbourPin accepts that. An unreadable file counts as
    // no pins, which is why no error is ever reported.
    for (const NeighbourPin& pin : readPinRecords(readState()))
        out.push_back(pin);
    return true;
}

} // namespace e2r::platform
