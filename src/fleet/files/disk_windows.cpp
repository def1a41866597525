// The system's disk on Windows: CreateFile, WriteFile, FlushFileBuffers, CloseHandle and
// MoveFileEx, each checked. A no-replace move fails where the name is taken, as a journal
// needs; MOVEFILE_WRITE_THROUGH returns once the move is on the disk. Paths are UTF-8 and
// go to the system's wide calls (any name, not only the code page's), a long one with the
// \\?\ prefix (past MAX_PATH).
#include "fleet/files/disk.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <windows.h>

namespace e2r::fleet::files {

namespace {

std::string reason(DWORD code) {
    char* text = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer through the argument,
    // hence the cast of `&text` and the LocalFree below.
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = length > 0 && text != nullptr ? std::string(text, length)
                                                    : "system error " + std::to_string(code);
    if (text != nullptr)
        LocalFree(text);
    // System messages end in a full stop and a line break; cutting them lets the reason stand
    // inside a longer sentence.
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out;
}

// The index where the last part of the path begins: 8 for "C:\data\plan.json", 2 for
// "C:plan.json", 0 for a bare name.
std::size_t nameStart(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\:");
    return slash == std::string::npos ? 0 : slash + 1;
}

// A path of UTF-8 (bytes that are not, as the code page reads them) in the wide form, with
// the long-path prefix once it is longer than the old bound.
std::wstring widePath(const std::string& path) {
    // The first call only measures and the second fills. A failed conversion measures 0 and comes
    // back as an empty string, which the caller below takes as the sign of failure.
    const auto convert = [&](UINT page, DWORD flags) {
        const int length = MultiByteToWideChar(page, flags, path.data(),
                                               static_cast<int>(path.size()), nullptr, 0);
        std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
        if (length > 0)
            MultiByteToWideChar(page, flags, path.data(), static_cast<int>(path.size()),
                                wide.data(), length);
        return wide;
    };
    // The flag makes the conversion fail on bytes that are not UTF-8 instead of replacing them;
    // without it the code page would never be tried.
    std::wstring wide = convert(CP_UTF8, MB_ERR_INVALID_CHARS);
    if (wide.empty() && !path.empty())
        wide = convert(CP_ACP, 0);
    // MAX_PATH is 260, so a path of 247 units goes through unchanged and one of 248 is given the
    // prefix. The lower bound suits CreateDirectoryW, which allows less than the file calls. A
    // path that already has the prefix is left alone.
    if (wide.size() < MAX_PATH - 12 || wide.rfind(L"\\\\?\\", 0) == 0)
        return wide;
    // The prefix turns off the system's own tidying of paths, so a relative path, forward slashes
    // and ".." must be resolved before it is added.
    const DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (length == 0)
        return wide;
    std::wstring full(length, L'\0');
    const DWORD written = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
    // The measuring call counts the terminating null and the filling call does not, so this drops
    // the spare unit from the end.
    full.resize(written);
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2); // \\server\share\...
    return L"\\\\?\\" + full;
}

bool isFolder(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(widePath(path).c_str());
    // The invalid value has every bit set, the folder bit included, so it must be ruled out first
    // or a missing path would pass for a folder.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

class WindowsDisk final : public Disk {
  public:
    bool read(const std::string& path, std::size_t limit, std::string& text,
              std::string& error) override {
        // CreateFileW, opened this way, refuses a folder with a plain access error; asking first
        // gives the clearer message.
        if (isFolder(path)) {
            error = "it is a folder";
            return false;
        }
        // Sharing for reading only means that the open fails while another process holds the file
        // open for writing.
        const HANDLE file = CreateFileW(widePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            error = reason(GetLastError());
            return false;
        }
        std::string got;
        char buffer[65536];
        for (;;) {
            DWORD n = 0;
            if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
                const DWORD code = GetLastError();
                // The writing end of a pipe was closed: that is the end of the input, and what was
                // read so far is returned as a success.
                if (code == ERROR_BROKEN_PIPE)
                    break;
                error = reason(code);
                CloseHandle(file);
                return false;
            }
            if (n == 0)
                break;
            got.append(buffer, n);
            // Checked after each piece, so a text of exactly `limit` bytes is accepted and `got`
            // never grows more than one buffer past it.
            if (got.size() > limit) {
                CloseHandle(file);
                error = tooLargeText(limit);
                return false;
            }
        }
        CloseHandle(file);
        text = std::move(got);
        return true;
    }

    // The same plan as on POSIX: a temporary file in the target's folder, written, flushed and
    // closed, then moved to its name. From the first failed step on, `code` holds the error and
    // the later steps that need success are skipped.
    WriteResult write(const std::string& path, std::string_view text, Placement placement,
                      std::string& error) override {
        if (isFolder(path)) {
            error = "it is a folder";
            return WriteResult::Failed;
        }
        static std::atomic<unsigned> serial{0};
        const std::size_t start = nameStart(path);
        HANDLE file = INVALID_HANDLE_VALUE;
        std::string temporary;
        for (int attempt = 0; file == INVALID_HANDLE_VALUE; ++attempt) {
            // For "C:\data\plan.json" in process 812 with serial 3 this gives
            // "C:\data\.plan.json.812-3.tmp".
            temporary = path.substr(0, start) + "." + path.substr(start) + "." +
                        std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial++) +
                        ".tmp";
            // CREATE_NEW fails where the name exists, and the loop then takes the next serial. The
            // zero share mode keeps others from opening the file while it is being written.
            file = CreateFileW(widePath(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE) {
                const DWORD code = GetLastError();
                if (code != ERROR_FILE_EXISTS || attempt > 100) {
                    error = reason(code);
                    return WriteResult::Failed;
                }
            }
        }
        DWORD code = 0;
        while (!text.empty() && code == 0) {
            // WriteFile takes a 32-bit count, so a larger size must not reach the cast. Pieces of
            // at most 1 MiB keep it in range: 3000000 bytes go as 1048576, 1048576 and 902848.
            const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
            DWORD n = 0;
            if (!WriteFile(file, text.data(), piece, &n, nullptr))
                code = GetLastError();
            else
                text.remove_prefix(n);
        }
        if (code == 0 && !FlushFileBuffers(file))
            code = GetLastError();
        // CloseHandle stands first in the condition so that it runs after a failed write too; an
        // earlier error keeps its code. The handle must be closed before the move, since it was
        // opened without sharing and would block it.
        if (!CloseHandle(file) && code == 0)
            code = GetLastError();
        if (code == 0) {
            DWORD flags = MOVEFILE_WRITE_THROUGH;
            if (placement == Placement::Replace)
                flags |= MOVEFILE_REPLACE_EXISTING;
            if (!MoveFileExW(widePath(temporary).c_str(), widePath(path).c_str(), flags))
                code = GetLastError();
        }
        if (code == 0)
            return WriteResult::Written;
        // The move's error is already in `code`, so this call may change the last error freely.
        DeleteFileW(widePath(temporary).c_str());
        if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
            return WriteResult::Exists;
        error = reason(code);
        return WriteResult::Failed;
    }

    bool exists(const std::string& path) override {
        // Any failure to read the attributes, not only a missing name, counts as not existing.
        return GetFileAttributesW(widePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    bool listFiles(const std::string& folder, std::vector<std::string>& names,
                   std::string& error) override {
        WIN32_FIND_DATAW found{};
        const HANDLE search = FindFirstFileW(widePath(joinPath(folder, "*")).c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            if (code == ERROR_FILE_NOT_FOUND)
                return true; // an empty drive's root
            error = reason(code);
            return false;
        }
        // The search call has already filled in the first entry, so the body runs before the next
        // one is asked for.
        do {
            // A length of -1 as input makes the count include the terminating null; the string is
            // sized one less, and the null falls on its own terminator.
            const int length =
                WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, nullptr, 0, nullptr, nullptr);
            std::string name(static_cast<std::size_t>(length > 1 ? length - 1 : 0), '\0');
            WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, name.data(), length, nullptr,
                                nullptr);
            // A link is judged by what it leads to: one that leads nowhere has no attributes.
            const DWORD attributes = GetFileAttributesW(widePath(joinPath(folder, name)).c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES &&
                (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                names.push_back(name);
        } while (FindNextFileW(search, &found));
        FindClose(search);
        return true;
    }

    bool makeFolders(const std::string& folder, std::string& error) override {
        // Parents come first: "C:\data\x" gives "C:" at 2, which is skipped, then "C:\data" at 7
        // and the whole path at 9. An empty path makes nothing and succeeds.
        for (std::size_t at = 1; at <= folder.size(); ++at) {
            if (at != folder.size() && folder[at] != '/' && folder[at] != '\\')
                continue;
            const std::string part = folder.substr(0, at);
            if (part.size() == 2 && part[1] == ':')
                continue; // a drive
            const DWORD attributes = GetFileAttributesW(widePath(part).c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
                continue;
            // Another process may have made the folder since the attributes were read, so an
            // existing name is no failure here.
            if (!CreateDirectoryW(widePath(part).c_str(), nullptr) &&
                GetLastError() != ERROR_ALREADY_EXISTS) {
                error = "cannot make the folder " + part + ": " + reason(GetLastError());
                return false;
            }
        }
        return true;
    }
};

} // namespace

Disk& systemDisk() {
    static WindowsDisk disk;
    return disk;
}

// Nothing to turn off here: WriteFile reports a failure by its return value, which write() checks,
// and not by a signal.
void reportFileSizeErrors() {}

} // namespace e2r::fleet::files
