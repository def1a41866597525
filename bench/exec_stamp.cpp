// e2r-exec-stamp FILE PROGRAM [ARGUMENT...]: writes the CLOCK_MONOTONIC time (seconds, the
// clock Python's time.monotonic() reads) to FILE, then becomes PROGRAM by execv, keeping
// the process. The start-up benchmark takes that moment as the tool's exec.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: e2r-exec-stamp FILE PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror("e2r-exec-stamp: open");
        return 2;
    }
    // The file is open before the clock is read: only the write and the exec follow.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char text[48];
    const int length = std::snprintf(text, sizeof text, "%lld.%09ld\n",
                                     static_cast<long long>(now.tv_sec), now.tv_nsec);
    const bool written = length > 0 && write(fd, text, static_cast<std::size_t>(length)) == length;
    close(fd);
    if (!written) {
        std::perror("e2r-exec-stamp: write");
        return 2;
    }
    execv(argv[2], argv + 2);
    std::perror("e2r-exec-stamp: execv");
    return 127;
}
