#include "fleet/web/web_platform.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace e2r::fleet::web {

bool systemRandomBytes(std::uint8_t* out, std::size_t count, std::string& error) {
    std::size_t got = 0;
    while (got < count) {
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
    if ((info.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)) != 0) {
        why = "its mode lets others read or write it (chmod 600 " + path + ")";
        return true;
    }
    return false;
}

std::string defaultJournalFolder() {
    const char* state = std::getenv("XDG_STATE_HOME");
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

bool openInBrowser(const std::string& address, std::string& error) {
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(address.c_str()), nullptr};
    pid_t child = 0;
    const int failed = posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv, environ);
    if (failed != 0) {
        error = std::string("cannot start xdg-open: ") + std::strerror(failed);
        return false;
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "xdg-open did not open it";
        return false;
    }
    return true;
}

} // namespace e2r::fleet::web
