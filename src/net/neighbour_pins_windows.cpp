// Neighbour pins on Windows through iphlpapi: CreateIpNetEntry2 with NlnsPermanent,
// DeleteIpNetEntry2, and the state file of pin_records.hpp (the entries carry no mark of
// their own) under the system's temporary folder, replaced whole under a lock.
#include "net/neighbour_pins.hpp"
#include "net/pin_records.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h and ws2tcpip.h, which they need.
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <cstring>
#include <string>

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

// The state file lives in the system's temporary folder, never elsewhere: a run whose
// folder is unknown pins nothing (a state file in the working folder would be missed by
// the next run, and its pins never removed).
std::wstring stateFolder(std::string& error) {
    wchar_t folder[MAX_PATH + 2] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 2, folder);
    if (n == 0 || n > MAX_PATH + 1) {
        error = "the system's temporary folder is not known (" + systemMessage(GetLastError()) +
                "), so no pin can be recorded";
        return {};
    }
    return std::wstring(folder, n);
}

// Held while the state file is read and replaced: two runs never lose each other's record.
class StateLock {
  public:
    explicit StateLock(const std::wstring& folder) {
        const std::wstring path = folder + L"e2r-fleet-pins.lock";
        // Another run holds it for a few milliseconds at a time: wait up to 10 s for it.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            handle_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle_ != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION)
                return;
            Sleep(10);
        }
    }
    ~StateLock() {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

std::string readState(const std::wstring& folder) {
    std::string text;
    const std::wstring path = folder + L"e2r-fleet-pins.txt";
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return text;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0 && text.size() < (1u << 20))
        text.append(buffer, n);
    CloseHandle(file);
    return text;
}

// Written whole beside it, flushed, then moved over it: a run killed at any point leaves the
// old state or the new, never a part.
bool writeState(const std::wstring& folder, const std::string& text, std::string& error) {
    const std::wstring path = folder + L"e2r-fleet-pins.txt";
    const std::wstring temporary =
        folder + L"e2r-fleet-pins." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
    const HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot write the pins' state file: " + systemMessage(GetLastError());
        return false;
    }
    DWORD written = 0;
    bool done = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                written == text.size() && FlushFileBuffers(file);
    done = CloseHandle(file) && done;
    done = done && MoveFileExW(temporary.c_str(), path.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!done) {
        error = "cannot write the pins' state file: " + systemMessage(GetLastError());
        DeleteFileW(temporary.c_str());
    }
    return done;
}

// The state file changed by `change`, under the lock.
template <class Change> bool updateState(Change change, std::string& error) {
    const std::wstring folder = stateFolder(error);
    if (folder.empty())
        return false;
    const StateLock lock(folder);
    if (!lock.held()) {
        error = "the pins' state file is held by another run: " + systemMessage(GetLastError());
        return false;
    }
    return writeState(folder, change(readState(folder)), error);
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
    // Loaded from the system's folder only (never beside the program or from the working
    // folder), whether or not the program's own imports loaded it already; kept loaded.
    static const HMODULE library =
        LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library != nullptr) {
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
    if (!updateState([&](const std::string& text) { return withPinRecord(text, pin); }, error))
        return false;
    const EntryCalls calls = entryCalls();
    if (calls.create == nullptr || calls.set == nullptr) {
        error = "CreateIpNetEntry2 is missing";
        return false;
    }
    const MIB_IPNET_ROW2 row = rowOf(pin);
    DWORD code = calls.create(&row);
    if (code == ERROR_OBJECT_ALREADY_EXISTS)
        code = calls.set(&row);
    if (code != NO_ERROR) {
        error = systemMessage(code);
        std::string ignored;
        updateState([&](const std::string& text) { return withoutPinRecord(text, pin); }, ignored);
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
    if (code != NO_ERROR && code != ERROR_NOT_FOUND && code != ERROR_FILE_NOT_FOUND) {
        error = systemMessage(code);
        return false;
    }
    return updateState([&](const std::string& text) { return withoutPinRecord(text, pin); }, error);
}

bool listOwnNeighbourPins(std::vector<NeighbourPin>& out, std::string& error) {
    const std::wstring folder = stateFolder(error);
    if (folder.empty())
        return false;
    for (const NeighbourPin& pin : readPinRecords(readState(folder)))
        out.push_back(pin);
    return true;
}

} // namespace e2r::platform
