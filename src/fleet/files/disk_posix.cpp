// The system's disk on Linux and other POSIX systems: open, write, fsync, close and rename,
// each checked, and the folder flushed so that the rename itself lasts a power cut.
#include "fleet/files/disk.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace e2r::fleet::files {

namespace {

std::string reason(int code) {
    return std::strerror(code);
}

// The result can be opened as it stands, since it is never empty: "plan.json" gives ".",
// "/plan.json" gives "/" and "/a/plan.json" gives "/a".
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One call may take only part of the text, so the view is cut from the front by what was taken and
// the loop goes on until it is empty. `code` is set only on failure; an empty text succeeds
// without a call.
bool writeAll(int fd, std::string_view text, int& code) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            // A signal came before any byte was taken, so the same view can be tried again without
            // writing anything twice.
            if (errno == EINTR)
                continue;
            code = errno;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Puts `from` at `to` only where nothing has that name: the kernel's no-replace rename,
// else a hard link (which refuses an existing name too) and the temporary name removed.
int renameWithoutReplacing(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // These two codes mean that the kernel or the file system does not know the flag, so the link
    // below is tried. Any other code, EEXIST among them, is the real answer and goes back to the
    // caller.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
#endif
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno;
    ::unlink(from.c_str());
    return 0;
}

// The folder's entry for the new name reaches the disk too. A file system that cannot
// flush a folder (EINVAL) has nothing more to give.
int flushFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int code = 0;
    // errno is read before the close, which could overwrite it.
    if (::fsync(fd) != 0 && errno != EINVAL)
        code = errno;
    ::close(fd);
    return code;
}

class PosixDisk final : public Disk {
  public:
    // `text` is assigned only once the whole file has been read, so a failed read leaves the
    // caller's string as it was.
    bool read(const std::string& path, std::size_t limit, std::string& text,
              std::string& error) override {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = reason(errno);
            return false;
        }
        struct stat info {};
        // Opening a folder read-only succeeds on POSIX, so it has to be recognised here. Asking
        // about the descriptor rather than the path judges the very thing that was opened.
        if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
            ::close(fd);
            error = "it is a folder";
            return false;
        }
        // Read in pieces up to one byte past the limit: a pipe or a device has no size.
        std::string got;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                error = reason(errno);
                ::close(fd);
                return false;
            }
            if (n == 0)
                break;
            got.append(buffer, static_cast<std::size_t>(n));
            // The test follows a whole piece, so `got` can pass the limit by up to 65536 bytes
            // before the read is refused. With a limit of 10, a text of 10 bytes is accepted and
            // one of 11 is not.
            if (got.size() > limit) {
                ::close(fd);
                error = tooLargeText(limit);
                return false;
            }
        }
        ::close(fd);
        text = std::move(got);
        return true;
    }

    // The text goes to a temporary file beside the target, is flushed and closed, and only then
    // takes the final name, so a reader of `path` never meets a half-written file. The temporary
    // file shares the target's folder because a rename cannot cross file systems.
    WriteResult write(const std::string& path, std::string_view text, Placement placement,
                      std::string& error) override {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            error = "it is a folder";
            return WriteResult::Failed;
        }
        const std::string folder = folderOf(path);
        // Shared by all calls and atomic, so two threads writing at once get different numbers;
        // the process id keeps other processes apart.
        static std::atomic<unsigned> serial{0};
        int fd = -1;
        std::string temporary;
        for (int attempt = 0; fd < 0; ++attempt) {
            // For "/a/plan.json" in process 812 with serial 3 this gives
            // "/a/.plan.json.812-3.tmp".
            temporary = path.substr(0, path.size() - baseName(path).size()) + "." + baseName(path) +
                        "." + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".tmp";
            fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            // O_EXCL refuses a name already there, such as one left by an earlier run, and the
            // next serial is tried. Any other error ends the write at once, and so does the 102nd
            // taken name.
            if (fd < 0 && (errno != EEXIST || attempt > 100)) {
                error = reason(errno);
                return WriteResult::Failed;
            }
        }
        int code = 0;
        bool good = writeAll(fd, text, code);
        // The contents must be on the disk before the rename; otherwise a power cut could leave
        // the final name on a file with missing data.
        if (good && ::fsync(fd) != 0) {
            code = errno;
            good = false;
        }
        // A close can report what the writes did not (a quota, a network file system).
        if (::close(fd) != 0 && good) {
            code = errno;
            good = false;
        }
        if (good) {
            if (placement == Placement::Replace)
                code = ::rename(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
            else
                code = renameWithoutReplacing(temporary, path);
            good = code == 0;
        }
        if (!good) {
            ::unlink(temporary.c_str());
            // A taken name is an outcome of its own: `error` is not set for it.
            if (code == EEXIST)
                return WriteResult::Exists;
            error = reason(code);
            return WriteResult::Failed;
        }
        // By now the file already has its final name, so Failed from here does not mean that the
        // old contents are still in place.
        if (const int flushed = flushFolder(folder); flushed != 0) {
            error = "the folder could not be flushed to the disk: " + reason(flushed);
            return WriteResult::Failed;
        }
        return WriteResult::Written;
    }

    bool exists(const std::string& path) override {
        struct stat info {};
        // lstat does not follow links, so a link that leads nowhere still counts as a name in use,
        // as it does for the no-replace rename.
        return ::lstat(path.c_str(), &info) == 0;
    }

    bool listFiles(const std::string& folder, std::vector<std::string>& names,
                   std::string& error) override {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) {
            error = reason(errno);
            return false;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            struct stat info {};
            // stat follows links, so a link to a regular file is listed; "." and ".." drop out as
            // folders. Names are added to what `names` already holds.
            if (::stat(joinPath(folder, name).c_str(), &info) == 0 && S_ISREG(info.st_mode))
                names.push_back(name);
        }
        ::closedir(dir);
        return true;
    }

    bool makeFolders(const std::string& folder, std::string& error) override {
        // Each prefix that ends before a slash is made in turn, parents first: "/a/b" gives "/a"
        // at 2 and "/a/b" at 4. Starting at 1 keeps a leading slash from giving an empty part.
        for (std::size_t at = 1; at <= folder.size(); ++at) {
            if (at != folder.size() && folder[at] != '/')
                continue;
            const std::string part = folder.substr(0, at);
            struct stat info {};
            if (::stat(part.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
                continue;
            // EEXIST is accepted because another process may make the folder between the check and
            // this call.
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                error = "cannot make the folder " + part + ": " + reason(errno);
                return false;
            }
        }
        return true;
    }
};

} // namespace

Disk& systemDisk() {
    static PosixDisk disk;
    return disk;
}

void reportFileSizeErrors() {
    // By default this signal ends the process when a file passes its size limit. Ignored, it lets
    // the write fail with EFBIG, which writeAll hands on as an ordinary error.
    std::signal(SIGXFSZ, SIG_IGN);
}

} // namespace e2r::fleet::files
