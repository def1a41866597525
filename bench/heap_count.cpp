// libe2r-heapcount.so, loaded into e2r-config with LD_PRELOAD by the heap benchmark.
//
// Counts every heap call of the process and splits the count at the first write() that
// carries the start banner: what happens before it is start-up, what happens after it is
// the tool at work, which should allocate nothing. The counters live in a file mapped with
// MAP_SHARED (path in E2R_HEAP_COUNTERS), so the benchmark can read them at any moment of
// the session without stopping the tool. For the first allocations after the banner the
// call stack goes to the file named by E2R_HEAP_STACKS, so each one can be traced to its
// caller.
//
// Nothing here allocates: the real allocator is reached through glibc's __libc_* entry
// points (no dlsym), output goes through the write system call, and backtrace() is
// called once at load time, so that its own one-time set-up is done before counting.
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// The layout the benchmark reads: little-endian 64-bit fields in this order.
struct HeapCounters {
    std::uint64_t magic;           // CounterMagic once the file is set up
    std::uint64_t armed;           // 1 from the end of the banner's write() on
    std::uint64_t callsBefore;     // allocating calls before the banner was written
    std::uint64_t callsAfter;      // allocating calls after it
    std::uint64_t freesAfter;      // free() of a block after it
    std::uint64_t bytesAfter;      // bytes asked for after it
    std::uint64_t liveBytes;       // usable bytes of the blocks held now
    std::uint64_t peakLiveBytes;   // the most usable bytes held at one time
    std::uint64_t liveAtArm;       // usable bytes held when the banner was written
    std::uint64_t stacksRecorded;  // stacks written to E2R_HEAP_STACKS
    std::uint64_t uncountedInShim; // calls made by this library's own set-up
};

constexpr std::uint64_t CounterMagic = 0x6532726865617031; // "e2rheap1"
constexpr std::uint64_t StackLimit = 32;
constexpr int FrameLimit = 24;
constexpr char BannerMark[] = "Adapter Configuration";

HeapCounters startCounters{}; // used until the mapped file exists
HeapCounters* counters = &startCounters;
int stackFd = -1;
bool insideShim = false;

void writeRaw(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        long n = syscall(SYS_write, fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

void writeText(int fd, const char* text) {
    writeRaw(fd, text, std::strlen(text));
}

void writeNumber(int fd, std::uint64_t value) {
    char digits[24];
    std::size_t at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    writeRaw(fd, digits + at, sizeof digits - at);
}

void recordStack(const char* function, std::size_t size) {
    if (stackFd < 0 || counters->stacksRecorded >= StackLimit)
        return;
    ++counters->stacksRecorded;
    void* frames[FrameLimit];
    int depth = backtrace(frames, FrameLimit);
    writeText(stackFd, "allocation ");
    writeNumber(stackFd, counters->callsAfter);
    writeText(stackFd, " ");
    writeText(stackFd, function);
    writeText(stackFd, " ");
    writeNumber(stackFd, size);
    writeText(stackFd, "\n");
    backtrace_symbols_fd(frames, depth, stackFd);
    writeText(stackFd, "end\n");
}

void noteAllocation(const char* function, std::size_t asked, void* block) {
    if (insideShim) {
        ++counters->uncountedInShim;
        return;
    }
    if (block != nullptr) {
        counters->liveBytes += malloc_usable_size(block);
        if (counters->liveBytes > counters->peakLiveBytes)
            counters->peakLiveBytes = counters->liveBytes;
    }
    if (counters->armed == 0) {
        ++counters->callsBefore;
        return;
    }
    ++counters->callsAfter;
    counters->bytesAfter += asked;
    insideShim = true;
    recordStack(function, asked);
    insideShim = false;
}

void noteRelease(void* block) {
    if (block == nullptr || insideShim)
        return;
    const std::uint64_t size = malloc_usable_size(block);
    counters->liveBytes = counters->liveBytes >= size ? counters->liveBytes - size : 0;
    if (counters->armed != 0)
        ++counters->freesAfter;
}

int openOutput(const char* variable) {
    const char* path = std::getenv(variable);
    if (path == nullptr || *path == '\0')
        return -1;
    return static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

__attribute__((constructor)) void setUp() {
    insideShim = true;
    void* frames[2];
    (void)backtrace(frames, 2); // loads the unwinder now, not at the first counted call
    insideShim = false;

    stackFd = openOutput("E2R_HEAP_STACKS");
    const int counterFd = openOutput("E2R_HEAP_COUNTERS");
    if (counterFd < 0)
        return;
    if (ftruncate(counterFd, sizeof(HeapCounters)) == 0) {
        void* mapped =
            mmap(nullptr, sizeof(HeapCounters), PROT_READ | PROT_WRITE, MAP_SHARED, counterFd, 0);
        if (mapped != MAP_FAILED) {
            auto* shared = static_cast<HeapCounters*>(mapped);
            std::memcpy(shared, &startCounters, sizeof startCounters);
            shared->magic = CounterMagic;
            counters = shared;
        }
    }
    close(counterFd);
}

} // namespace

extern "C" {

void* malloc(std::size_t size) {
    void* block = __libc_malloc(size);
    noteAllocation("malloc", size, block);
    return block;
}

void* calloc(std::size_t count, std::size_t size) {
    void* block = __libc_calloc(count, size);
    noteAllocation("calloc", count * size, block);
    return block;
}

void* realloc(void* pointer, std::size_t size) {
    noteRelease(pointer);
    void* block = __libc_realloc(pointer, size);
    if (block == nullptr && pointer != nullptr && size != 0)
        noteAllocation("realloc", 0, pointer); // failed: the old block is still held
    else
        noteAllocation("realloc", size, block);
    return block;
}

void free(void* pointer) {
    noteRelease(pointer);
    __libc_free(pointer);
}

void* reallocarray(void* pointer, std::size_t count, std::size_t size) {
    if (size != 0 && count > static_cast<std::size_t>(-1) / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(pointer, count * size);
}

void* memalign(std::size_t alignment, std::size_t size) {
    void* block = __libc_memalign(alignment, size);
    noteAllocation("memalign", size, block);
    return block;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    void* block = __libc_memalign(alignment, size);
    noteAllocation("aligned_alloc", size, block);
    return block;
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void* block = __libc_memalign(alignment, size);
    noteAllocation("posix_memalign", size, block);
    if (block == nullptr)
        return ENOMEM;
    *out = block;
    return 0;
}

void* valloc(std::size_t size) {
    void* block = __libc_memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size);
    noteAllocation("valloc", size, block);
    return block;
}

ssize_t write(int fd, const void* bytes, std::size_t length) {
    const long n = syscall(SYS_write, fd, bytes, length);
    if (counters->armed == 0 && n > 0 &&
        memmem(bytes, length, BannerMark, sizeof BannerMark - 1) != nullptr) {
        counters->armed = 1;
        counters->liveAtArm = counters->liveBytes;
    }
    return static_cast<ssize_t>(n);
}

} // extern "C"
