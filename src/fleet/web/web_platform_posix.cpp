/*
 * Answers the server's system questions with POSIX calls, and reports failures as text built from
 * the system's error. Most functions stand alone; the browser's page is the exception, as its
 * folder and file names are shared under one mutex. Opening the browser writes a private page,
 * starts xdg-open on it and waits for that to end, while the page stays on disk until
 * forgetBrowserFile() removes it.
 */
#include "fleet/web/web_platform.hpp"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; it is passed on so that the launcher gets this
// process's environment.
extern char** environ;

namespace e2r::fleet::web {

bool systemRandomBytes(std::uint8_t* out, std::size_t count, std::string& error) {
    std::size_t got = 0;
    while (got < count) {
        // getrandom may give fewer bytes than asked for, so the loop goes on from `got`; a
        // signal's interruption is simply tried again.
        const ssize_t n = getrandom(out + got, count - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = std::strerror(errno);
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool readableByOthers(const std::string& path, std::string& why) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return false; // the read that follows names the reason
    // Write permission counts as well as read, execute does not: 0640 has the group's read bit and
    // is reported, 0600 is not.
    if ((info.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)) != 0) {
        why = "its mode lets others read or write it (chmod 600 " + path + ")";
        return true;
    }
    return false;
}

std::string defaultJournalFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // Only an absolute path is taken; a relative one would depend on the folder the server was
    // started in, so it is passed over for the home folder.
    if (state != nullptr && state[0] == '/')
        return std::string(state) + "/e2r-fleet/journals";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        // A service's environment may name no home: the account's own, as login gives it.
        const passwd* account = ::getpwuid(::getuid());
        home = account != nullptr ? account->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/')
        return "";
    return std::string(home) + "/.local/state/e2r-fleet/journals";
}

namespace {

// The page of openInBrowser while it is there: written on the launcher's thread, removed on
// the main one at the server's end.
std::mutex browserFileMutex;
std::string browserFolder, browserFile;

// The caller holds browserFileMutex. The file goes before the folder, as rmdir takes only an empty
// one, and clearing the names makes a second call do nothing.
void removeBrowserFile() {
    if (!browserFile.empty())
        unlink(browserFile.c_str());
    if (!browserFolder.empty())
        rmdir(browserFolder.c_str());
    browserFile.clear();
    browserFolder.clear();
}

// Text inside a JavaScript string inside HTML: the address has no quote or angle bracket,
// but the page is the program's, so it is escaped all the same.
std::string scriptString(const std::string& text) {
    // Letters, digits and the listed signs stay as they are; another byte becomes a \x escape of
    // two hex digits, so a quote turns into \x22 and cannot end the string.
    std::string out;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr(":/.#=_-", c))
            out += c;
        else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            out += escaped;
        }
    }
    return out;
}

bool writePrivatePage(const std::string& address, std::string& page, std::string& error) {
    const std::lock_guard lock(browserFileMutex);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string pattern =
        std::string(runtime && *runtime ? runtime : "/tmp") + "/e2r-fleet-open-XXXXXX";
    // mkdtemp puts the name it made in place of the X's in `pattern` itself, which is why the
    // string must be writable and is used as the folder's path below.
    if (!mkdtemp(pattern.data())) { // mode 0700
        error = "cannot make a private folder for the browser's page: " +
                std::string(std::strerror(errno));
        return false;
    }
    // Both names are stored before the file is opened, so that removeBrowserFile() can clear up
    // after a failure in any later step.
    browserFolder = pattern;
    browserFile = pattern + "/open.html";
    // O_EXCL refuses a file that is already there, and mode 0600 is set as the file is made, so it
    // is at no moment open to others.
    const int fd = open(browserFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot write the browser's page: " + std::string(std::strerror(errno));
        removeBrowserFile();
        return false;
    }
    const std::string target = scriptString(address);
    const std::string text = "<!doctype html><meta charset=\"utf-8\"><title>e2r-fleet</title>"
                             "<meta name=\"referrer\" content=\"no-referrer\">"
                             "<script>location.replace(\"" +
                             target + "\");</script>\n";
    // A short write counts as a failure, since half a script would send the browser nowhere.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written) {
        error = "cannot write the browser's page";
        removeBrowserFile();
        return false;
    }
    page = "file://" + browserFile;
    return true;
}

} // namespace

bool openInBrowser(const std::string& address, std::string& error) {
    std::string page;
    if (!writePrivatePage(address, page, error))
        return false;
    std::string program = "xdg-open";
    // argv takes pointers to non-const char, so the program's name is put in a string of its own
    // instead of passing the literal.
    char* argv[] = {program.data(), page.data(), nullptr};
    pid_t child = 0;
    // posix_spawnp returns the error number itself, so the message below is made from `failed` and
    // not from errno.
    const int failed = posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ);
    if (failed != 0) {
        error = std::string("cannot start xdg-open: ") + std::strerror(failed);
        return false;
    }
    int status = 0;
    // Waiting takes up the child's exit status and leaves no zombie; this blocks for as long as
    // the launcher runs, so it belongs on a thread that may wait.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "xdg-open did not open it";
        return false;
    }
    return true;
}

void forgetBrowserFile() {
    // Waits for a page that is just being written, so that its names are not cleared halfway.
    const std::lock_guard lock(browserFileMutex);
    removeBrowserFile();
}

bool prepareListener(std::uintptr_t socket, std::string& error) {
    const int fd = static_cast<int>(socket);
    keepFromChildren(socket);
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        error = std::string("SO_REUSEADDR: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void keepFromChildren(std::uintptr_t socket) {
    const int fd = static_cast<int>(socket);
    // The present flags are read first and kept, with close-on-exec added to them; if they cannot
    // be read, the socket is left as it is.
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0)
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::size_t openFileLimit() {
    struct rlimit limit {};
    // An unlimited or unreadable limit becomes 1 << 20 = 1048576, a finite number that callers can
    // calculate with.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1 << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
}

} // namespace e2r::fleet::web
