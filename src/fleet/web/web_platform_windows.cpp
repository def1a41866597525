/*
 * Wraps the Windows calls the web side needs: random bytes, a journal folder, opening an address
 * and preparing a listening socket. Random bytes, the browser and the listener report failure by
 * returning false with the caller's error text set. Nothing is remembered between calls.
 */
#include "fleet/web/web_platform.hpp"

#include <windows.h>
#include <winsock2.h>

#include <cstdlib>

#include <bcrypt.h>
#include <shellapi.h>

namespace e2r::fleet::web {

bool systemRandomBytes(std::uint8_t* out, std::size_t count, std::string& error) {
    const NTSTATUS status =
        BCryptGenRandom(nullptr, out, static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) {
        error = "BCryptGenRandom failed";
        return false;
    }
    return true;
}

bool readableByOthers(const std::string&, std::string&) {
    return false;
}

std::string defaultJournalFolder() {
    const char* local = std::getenv("LOCALAPPDATA");
    // Unset and empty count alike; the caller gets an empty string, not a path starting at the
    // drive's root.
    if (local == nullptr || *local == '\0')
        return "";
    return std::string(local) + "\\e2r-fleet\\journals";
}

bool openInBrowser(const std::string& address, std::string& error) {
    // The -1 makes the count include the terminating null, so "abc" gives 4 and the second call
    // writes its own terminator.
    const int length = MultiByteToWideChar(CP_UTF8, 0, address.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, address.c_str(), -1, wide.data(), length);
    const HINSTANCE done =
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // ShellExecuteW reports success as a value above 32; the result is not a real handle.
    if (reinterpret_cast<INT_PTR>(done) <= 32) {
        error = "the system did not open it";
        return false;
    }
    return true;
}

void forgetBrowserFile() {} // none: the address went to the system's launcher itself

bool prepareListener(std::uintptr_t socket, std::string& error) {
    keepFromChildren(socket);
    // This has to be set before the socket is bound; it stops another socket from sharing the port
    // through SO_REUSEADDR.
    const BOOL on = TRUE;
    if (setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        error = "SO_EXCLUSIVEADDRUSE: error " + std::to_string(WSAGetLastError());
        return false;
    }
    return true;
}

void keepFromChildren(std::uintptr_t socket) {
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

std::size_t openFileLimit() {
    return 1 << 20; // sockets are bounded by memory, not by a count of files
}

} // namespace e2r::fleet::web
