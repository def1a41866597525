// Preloaded into e2r-config and e2r-fleet by the end-to-end tests (LD_PRELOAD) to make
// chosen system calls fail; the tools themselves have no test hooks.
//
//   E2R_FAULT="CALL:N:ERR[,CALL:N:ERR...]"   the N-th call of CALL, counted from 1 over the
//                                             whole run, fails with errno ERR ("N+": that
//                                             call and every later one)
//   E2R_FAULT_LOG=path                        each injected failure appends
//                                             "inject CALL N ERR", and a normal end appends
//                                             "count CALL TOTAL" for every CALL
//
// CALL names one call site of the tool's platform layer: socket, setsockopt, bind,
// gethostname, getaddrinfo, getifaddrs, sendto, recvfrom, recvmsg, poll_wait (a datagram
// wait: a socket among the descriptors), poll_key (any other poll), open_tty (open of
// /dev/tty), tcgetattr, tcsetattr, read_tty (a read of the descriptor /dev/tty was opened
// as), read_stdin (descriptor 0), write_stdout (descriptor 1), and for files: open_file (an
// open of any other path), read_file and write_file (a read or write of a descriptor
// open_file gave), fsync, rename. ERR is an errno name; for getaddrinfo any name gives
// EAI_FAIL; for write_stdout and write_file SHORT writes only the first half of the bytes
// (at least one) and reports that. accept: a TCP connection taken from a listening socket
// (the server's).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace {

enum Call {
    Socket,
    Setsockopt,
    Bind,
    Gethostname,
    Getaddrinfo,
    Getifaddrs,
    Sendto,
    Recvfrom,
    Recvmsg,
    PollWait,
    PollKey,
    OpenTty,
    Tcgetattr,
    Tcsetattr,
    ReadTty,
    ReadStdin,
    WriteStdout,
    OpenFile,
    ReadFile,
    WriteFile,
    Fsync,
    Rename,
    Accept,
    CallCount
};

const char* const callNames[CallCount] = {
    "socket",    "setsockopt", "bind",     "gethostname", "getaddrinfo",  "getifaddrs",
    "sendto",    "recvfrom",   "recvmsg",  "poll_wait",   "poll_key",     "open_tty",
    "tcgetattr", "tcsetattr",  "read_tty", "read_stdin",  "write_stdout", "open_file",
    "read_file", "write_file", "fsync",    "rename",      "accept"};

// One errno name that a setting may use; a name that is not in the table is refused by
// configure().
struct ErrnoName {
    const char* name;
    int value;
};

// Shares the error field with real errno values. Those are positive, so -1 cannot be mistaken for
// one of them.
constexpr int ShortWrite = -1;

const ErrnoName errnoNames[] = {
    {"EIO", EIO},
    {"EINTR", EINTR},
    {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},
    {"EPERM", EPERM},
    {"EINVAL", EINVAL},
    {"EBADF", EBADF},
    {"EMFILE", EMFILE},
    {"ENFILE", ENFILE},
    {"ENXIO", ENXIO},
    {"ENOTTY", ENOTTY},
    {"ENOBUFS", ENOBUFS},
    {"EADDRINUSE", EADDRINUSE},
    {"ENOPROTOOPT", ENOPROTOOPT},
    {"ENETUNREACH", ENETUNREACH},
    {"EFAULT", EFAULT},
    {"ENAMETOOLONG", ENAMETOOLONG},
    {"EADDRNOTAVAIL", EADDRNOTAVAIL},
    {"ENOSPC", ENOSPC},
    {"EDQUOT", EDQUOT},
    {"EROFS", EROFS},
    {"EXDEV", EXDEV},
    {"SHORT", ShortWrite},
};

struct Fault {
    Call call;
    // Counted from 1; configure() refuses anything smaller.
    long occurrence;
    bool andLater;
    int error;
    // Points into errnoNames and not into the parsed setting, whose buffer is gone once
    // configure() returns.
    const char* errorName;
};

// The size is repeated as the limit 16 in configure(); change both together.
Fault faults[16];
int faultCount = 0;
long counts[CallCount] = {};
bool configured = false;
// Stays -1 until an open of /dev/tty succeeds, and then holds the descriptor of the latest such
// open.
int ttyFd = -1;
// Descriptors that open_file gave, until a socket takes the number.
constexpr int TrackedFds = 1024;
// Descriptors of 1024 and above have no mark, so isFile() says no for them and their reads and
// writes go through uncounted.
bool fileFd[TrackedFds] = {};

bool isFile(int fd) {
    return fd >= 0 && fd < TrackedFds && fileFd[fd];
}

// Out-of-range numbers are ignored, so callers can pass the -1 of a failed socket or open without
// checking it first.
void markFile(int fd, bool file) {
    if (fd >= 0 && fd < TrackedFds)
        fileFd[fd] = file;
}

// The log is written with raw system calls: the wrapped ones must not count themselves.
void logLine(const char* text) {
    // Without a log path the shim still counts and injects, it just records nothing.
    const char* path = std::getenv("E2R_FAULT_LOG");
    if (path == nullptr)
        return;
    // The file is opened and closed again for each line, so the shim holds no descriptor that
    // could shift the numbers the tool gets. O_APPEND puts the line after whatever is already
    // there.
    int fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd < 0)
        return;
    syscall(SYS_write, fd, text, std::strlen(text));
    syscall(SYS_close, fd);
}

[[noreturn]] void badSetting(const char* what) {
    char line[200];
    std::snprintf(line, sizeof line, "fault shim: bad E2R_FAULT (%s)\n", what);
    // Goes straight to descriptor 2 by system call, so the message does not pass through the write
    // wrapper below.
    syscall(SYS_write, 2, line, std::strlen(line));
    // _Exit runs no destructors, so a run stopped here leaves no count lines in the log.
    std::_Exit(99);
}

void configure() {
    if (configured)
        return;
    // Set before the setting is looked at, so the parsing happens once even when the variable is
    // absent. In that case the table stays empty and calls are only counted.
    configured = true;
    const char* setting = std::getenv("E2R_FAULT");
    if (setting == nullptr)
        return;
    char copy[512];
    // strtok_r writes terminators into the text it splits, so it works on a copy and leaves the
    // environment string as it was.
    std::snprintf(copy, sizeof copy, "%s", setting);
    char* rest = copy;
    // Two splits are nested, each with its own position: rest walks the commas and inner the
    // colons of one item. Sharing one would lose the place in the outer list.
    for (char* item = strtok_r(copy, ",", &rest); item != nullptr;
         item = strtok_r(nullptr, ",", &rest)) {
        char* inner = nullptr;
        char* name = strtok_r(item, ":", &inner);
        char* number = strtok_r(nullptr, ":", &inner);
        char* error = strtok_r(nullptr, ":", &inner);
        if (name == nullptr || number == nullptr || error == nullptr || faultCount == 16)
            badSetting(item);
        Fault f{};
        // CallCount stands for "no such call" until a name matches; the check below refuses an
        // item that still has it.
        f.call = CallCount;
        for (int c = 0; c < CallCount; ++c)
            if (std::strcmp(name, callNames[c]) == 0)
                f.call = static_cast<Call>(c);
        char* end = nullptr;
        // For "fsync:2+:EIO" strtol gives 2 and leaves end at the plus sign, so andLater becomes
        // true. For "fsync:2:EIO" end is at the terminator and only the second call fails.
        f.occurrence = std::strtol(number, &end, 10);
        f.andLater = *end == '+';
        f.errorName = nullptr;
        for (const ErrnoName& e : errnoNames)
            if (std::strcmp(error, e.name) == 0) {
                f.error = e.value;
                f.errorName = e.name;
            }
        if (f.call == CallCount || f.occurrence < 1 || (*end != 0 && !f.andLater) ||
            f.errorName == nullptr)
            badSetting(setting);
        faults[faultCount++] = f;
    }
}

// Counts one call of `call`; the fault to inject now, or nullptr.
const Fault* counted(Call call) {
    configure();
    // Counts first and compares afterwards, so the first call is number 1. Calls that are made to
    // fail count as well.
    const long n = ++counts[call];
    for (int i = 0; i < faultCount; ++i) {
        const Fault& f = faults[i];
        // With "3+" the third call matches by equality and the fourth and later ones by andLater.
        // If several faults fit the same call, the one listed first in the setting is used.
        if (f.call == call && (n == f.occurrence || (f.andLater && n > f.occurrence))) {
            char line[100];
            std::snprintf(line, sizeof line, "inject %s %ld %s\n", callNames[call], n, f.errorName);
            logLine(line);
            return &f;
        }
    }
    return nullptr;
}

// RTLD_NEXT searches the libraries loaded after this one, so it finds the function the wrapper
// hides; a plain call by name would come back to the wrapper. Function has to match the real
// signature, as the cast checks nothing.
template <typename Function> Function real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Runs when the process exits normally, and writes a line for a call that was never made too, with
// total 0.
__attribute__((destructor)) void logCounts() {
    char line[100];
    for (int c = 0; c < CallCount; ++c) {
        std::snprintf(line, sizeof line, "count %s %ld\n", callNames[c], counts[c]);
        logLine(line);
    }
}

} // namespace

extern "C" {

int socket(int domain, int type, int protocol) {
    if (const Fault* f = counted(Socket)) {
        // errno is set after counted() has returned, because writing the log line makes system
        // calls that may change it. The other wrappers keep the same order.
        errno = f->error;
        return -1;
    }
    const int fd = real<int (*)(int, int, int)>("socket")(domain, type, protocol);
    // close is not wrapped, so a number once given to a file keeps its mark after the file is
    // closed. Clearing it here keeps traffic on the socket from being counted as file reads and
    // writes.
    markFile(fd, false);
    return fd;
}

int accept(int fd, sockaddr* address, socklen_t* length) {
    if (const Fault* f = counted(Accept)) {
        errno = f->error;
        return -1;
    }
    const int taken = real<int (*)(int, sockaddr*, socklen_t*)>("accept")(fd, address, length);
    markFile(taken, false);
    return taken;
}

int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    if (const Fault* f = counted(Setsockopt)) {
        errno = f->error;
        return -1;
    }
    return real<int (*)(int, int, int, const void*, socklen_t)>("setsockopt")(fd, level, name,
                                                                              value, length);
}

int bind(int fd, const sockaddr* address, socklen_t length) {
    if (const Fault* f = counted(Bind)) {
        errno = f->error;
        return -1;
    }
    return real<int (*)(int, const sockaddr*, socklen_t)>("bind")(fd, address, length);
}

int gethostname(char* name, size_t length) {
    if (const Fault* f = counted(Gethostname)) {
        errno = f->error;
        return -1;
    }
    return real<int (*)(char*, size_t)>("gethostname")(name, length);
}

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** found) {
    // getaddrinfo reports through its return value and not through errno, so the error chosen in
    // the setting shows only in the log.
    if (counted(Getaddrinfo) != nullptr)
        return EAI_FAIL;
    return real<int (*)(const char*, const char*, const addrinfo*, addrinfo**)>("getaddrinfo")(
        node, service, hints, found);
}

int getifaddrs(ifaddrs** list) {
    if (const Fault* f = counted(Getifaddrs)) {
        errno = f->error;
        return -1;
    }
    return real<int (*)(ifaddrs**)>("getifaddrs")(list);
}

ssize_t sendto(int fd, const void* bytes, size_t length, int flags, const sockaddr* to,
               socklen_t toLength) {
    if (const Fault* f = counted(Sendto)) {
        errno = f->error;
        return -1;
    }
    return real<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto")(
        fd, bytes, length, flags, to, toLength);
}

ssize_t recvfrom(int fd, void* buffer, size_t capacity, int flags, sockaddr* from,
                 socklen_t* fromLength) {
    // The real call is not made on an injected failure, so a waiting datagram stays queued for the
    // next receive.
    if (const Fault* f = counted(Recvfrom)) {
        errno = f->error;
        return -1;
    }
    return real<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>("recvfrom")(
        fd, buffer, capacity, flags, from, fromLength);
}

ssize_t recvmsg(int fd, msghdr* message, int flags) {
    if (const Fault* f = counted(Recvmsg)) {
        errno = f->error;
        return -1;
    }
    return real<ssize_t (*)(int, msghdr*, int)>("recvmsg")(fd, message, flags);
}

int poll(pollfd* fds, nfds_t count, int timeout) {
    bool onSocket = false;
    for (nfds_t i = 0; i < count; ++i) {
        struct stat st {};
        // Negative descriptors are skipped, as poll itself ignores them. One socket among the
        // descriptors is enough to make it a datagram wait; an empty set counts as poll_key.
        if (fds[i].fd >= 0 && fstat(fds[i].fd, &st) == 0 && S_ISSOCK(st.st_mode))
            onSocket = true;
    }
    if (const Fault* f = counted(onSocket ? PollWait : PollKey)) {
        errno = f->error;
        return -1;
    }
    return real<int (*)(pollfd*, nfds_t, int)>("poll")(fds, count, timeout);
}

int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    // The caller passes a mode only with these flags, and reading an absent argument is undefined.
    // O_TMPFILE consists of several bits, one shared with O_DIRECTORY, so all of them are
    // compared.
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    const bool tty = std::strcmp(path, "/dev/tty") == 0;
    if (const Fault* f = counted(tty ? OpenTty : OpenFile)) {
        errno = f->error;
        return -1;
    }
    int fd = real<int (*)(const char*, int, ...)>("open")(path, flags, mode);
    if (tty && fd >= 0)
        ttyFd = fd;
    // Also clears the mark when /dev/tty gets a number that a file had earlier.
    markFile(fd, !tty);
    return fd;
}

int tcgetattr(int fd, termios* settings) {
    if (const Fault* f = counted(Tcgetattr)) {
        errno = f->error;
        return -1;
    }
    return real<int (*)(int, termios*)>("tcgetattr")(fd, settings);
}

int tcsetattr(int fd, int when, const termios* settings) {
    if (const Fault* f = counted(Tcsetattr)) {
        errno = f->error;
        return -1;
    }
    return real<int (*)(int, int, const termios*)>("tcsetattr")(fd, when, settings);
}

ssize_t read(int fd, void* into, size_t capacity) {
    const Fault* f = nullptr;
    // The terminal is tested first, so it counts as read_tty even if it was opened as descriptor
    // 0. The check for ttyFd >= 0 keeps a read of -1 from matching before any terminal is open.
    // Descriptors that fit no case are read without being counted.
    if (fd == ttyFd && ttyFd >= 0)
        f = counted(ReadTty);
    else if (fd == 0)
        f = counted(ReadStdin);
    else if (isFile(fd))
        f = counted(ReadFile);
    if (f != nullptr) {
        errno = f->error;
        return -1;
    }
    return real<ssize_t (*)(int, void*, size_t)>("read")(fd, into, capacity);
}

ssize_t write(int fd, const void* bytes, size_t length) {
    auto realWrite = real<ssize_t (*)(int, const void*, size_t)>("write");
    // Descriptor 1 counts as write_stdout even if it carries a file mark. Other unmarked
    // descriptors, such as standard error, go through uncounted.
    if (fd == 1 || isFile(fd)) {
        if (const Fault* f = counted(fd == 1 ? WriteStdout : WriteFile)) {
            if (f->error != ShortWrite) {
                errno = f->error;
                return -1;
            }
            // 10 bytes become 5 and 5 become 2, while a single byte is still written whole, so a
            // caller that loops over the rest always gets forward. The shortened write really
            // happens and its own result is returned.
            length = length > 1 ? length / 2 : length;
        }
    }
    return realWrite(fd, bytes, length);
}

int fsync(int fd) {
    if (const Fault* f = counted(Fsync)) {
        errno = f->error;
        return -1;
    }
    return real<int (*)(int)>("fsync")(fd);
}

int rename(const char* from, const char* to) {
    // An injected failure leaves both paths as they were, since the real rename is not reached.
    if (const Fault* f = counted(Rename)) {
        errno = f->error;
        return -1;
    }
    return real<int (*)(const char*, const char*)>("rename")(from, to);
}

} // extern "C"
