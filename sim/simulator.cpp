#include "simulator.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace e2r::sim {

namespace {

inline constexpr std::size_t ReceiveLimit = 65536;
inline constexpr std::size_t ScheduleCapacity = 32768;
inline constexpr std::size_t SocketCapacity = ModuleCapacity + 1;
inline constexpr std::size_t ReceiveBurst = 256; // datagrams per socket per loop turn
inline constexpr int SocketBufferBytes = 4 * 1024 * 1024;
inline constexpr std::uint64_t SendRetryNs = 200'000'000; // a full queue gets this long
inline constexpr std::uint64_t NsPerMs = 1'000'000;
inline constexpr std::uint64_t NsPerSecond = 1'000'000'000;

volatile std::sig_atomic_t stopRequested = 0;
int wakeWriteFd = -1;

extern "C" void onStopSignal(int) {
    stopRequested = 1;
    if (wakeWriteFd >= 0) {
        const char byte = 's';
        ssize_t ignored = write(wakeWriteFd, &byte, 1);
        (void)ignored;
    }
}

std::uint64_t monotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * NsPerSecond +
           static_cast<std::uint64_t>(t.tv_nsec);
}

struct Endpoint {
    Ipv4 address{};
    std::uint16_t port = 0; // host order
};

std::uint32_t addressKey(const Ipv4& a) {
    return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) |
           std::uint32_t{a[3]};
}

Ipv4 toIpv4(const in_addr& a) {
    Ipv4 out{};
    std::memcpy(out.data(), &a.s_addr, out.size());
    return out;
}

in_addr toInAddr(const Ipv4& a) {
    in_addr out{};
    std::memcpy(&out.s_addr, a.data(), a.size());
    return out;
}

// splitmix64: small, fast and fully determined by the seed.
struct JunkGenerator {
    std::uint64_t state = 0;
};

std::uint64_t nextRandom(JunkGenerator& g) {
    g.state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = g.state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

void fillRandom(JunkGenerator& g, std::uint8_t* out, std::size_t length) {
    for (std::size_t i = 0; i < length; i += 8) {
        std::uint64_t r = nextRandom(g);
        for (std::size_t b = 0; b < 8 && i + b < length; ++b)
            out[i + b] = static_cast<std::uint8_t>(r >> (8 * b));
    }
}

struct PendingReply {
    std::uint64_t dueNs = 0;
    std::uint64_t order = 0; // keeps replies due at the same moment in arrival order
    std::size_t module = 0;
    RequestKind kind = RequestKind::Search;
    Endpoint to{};
    std::array<std::uint8_t, ConfigSize> snapshot{}; // the summary or record when asked
};

bool dueBefore(const PendingReply& a, const PendingReply& b) {
    return a.dueNs != b.dueNs ? a.dueNs < b.dueNs : a.order < b.order;
}

// A binary min-heap on (due time, order) in fixed storage.
struct Schedule {
    std::array<PendingReply, ScheduleCapacity> items{};
    std::size_t count = 0;
    std::uint64_t nextOrder = 0;
};

bool schedulePush(Schedule& s, PendingReply reply) {
    if (s.count == ScheduleCapacity)
        return false;
    reply.order = s.nextOrder++;
    std::size_t at = s.count++;
    while (at > 0) {
        std::size_t parent = (at - 1) / 2;
        if (!dueBefore(reply, s.items[parent]))
            break;
        s.items[at] = s.items[parent];
        at = parent;
    }
    s.items[at] = reply;
    return true;
}

PendingReply schedulePop(Schedule& s) {
    PendingReply top = s.items[0];
    PendingReply last = s.items[--s.count];
    std::size_t at = 0;
    while (true) {
        std::size_t child = 2 * at + 1;
        if (child >= s.count)
            break;
        if (child + 1 < s.count && dueBefore(s.items[child + 1], s.items[child]))
            ++child;
        if (!dueBefore(s.items[child], last))
            break;
        s.items[at] = s.items[child];
        at = child;
    }
    if (s.count > 0)
        s.items[at] = last;
    return top;
}

struct PortSocket {
    std::uint16_t port = 0;
    int fd = -1;
};

struct AddressIndex {
    std::uint32_t key = 0;
    std::size_t module = 0;
};

struct Simulator {
    ModuleSet* set = nullptr;
    int logFd = -1;
    bool logFailed = false;
    JunkGenerator junk{};
    std::uint64_t endNs = 0;

    std::array<PortSocket, SocketCapacity> sockets{};
    std::size_t socketCount = 0;
    std::array<AddressIndex, ModuleCapacity> byAddress{}; // sorted by key
    Schedule schedule{};
    std::uint64_t scheduleDropped = 0;

    std::array<std::uint8_t, ReceiveLimit> received{};
    std::array<std::uint8_t, PayloadLimit> payload{};
    std::array<char, 2 * ReceiveLimit + 128> logLine{};
};

bool stopping(Simulator& sim) {
    return stopRequested != 0 || monotonicNs() >= sim.endNs;
}

// --- log ------------------------------------------------------------------------------

std::size_t appendText(std::array<char, 2 * ReceiveLimit + 128>& line, std::size_t at,
                       const char* text) {
    std::size_t length = std::strlen(text);
    std::memcpy(line.data() + at, text, length);
    return at + length;
}

// One line per datagram, written with one write() so a reader never sees half a line.
void logDatagram(Simulator& sim, const char* direction, std::uint64_t timeNs, const Endpoint& from,
                 const Endpoint& to, const std::uint8_t* bytes, std::size_t length, bool isJunk) {
    if (sim.logFd < 0)
        return;
    auto& line = sim.logLine;
    char head[128];
    int headLength = std::snprintf(head, sizeof head, "%s %llu.%06llu %s:%u > %s:%u %zu ",
                                   direction, static_cast<unsigned long long>(timeNs / NsPerSecond),
                                   static_cast<unsigned long long>((timeNs % NsPerSecond) / 1000),
                                   formatIpv4(from.address).c_str(), unsigned{from.port},
                                   formatIpv4(to.address).c_str(), unsigned{to.port}, length);
    std::size_t at = appendText(line, 0, headLength > 0 ? head : "");
    if (isJunk) {
        at = appendText(line, at, "junk");
    } else {
        static constexpr char digits[] = "0123456789abcdef";
        for (std::size_t i = 0; i < length; ++i) {
            line[at++] = digits[bytes[i] >> 4];
            line[at++] = digits[bytes[i] & 0x0F];
        }
    }
    line[at++] = '\n';
    std::size_t written = 0;
    while (written < at) {
        ssize_t n = write(sim.logFd, line.data() + written, at - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (!sim.logFailed)
                std::fprintf(stderr, "e2r-sim: cannot write the log: %s\n", std::strerror(errno));
            sim.logFailed = true;
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

// --- sending --------------------------------------------------------------------------

int socketFor(Simulator& sim, std::uint16_t port) {
    for (std::size_t i = 0; i < sim.socketCount; ++i)
        if (sim.sockets[i].port == port)
            return sim.sockets[i].fd;
    return -1;
}

// Sends from `from` (an address of the host) with IP_PKTINFO, so each module's datagrams
// leave from its own address although every socket is bound to 0.0.0.0. A full queue is
// waited out for at most `patienceNs`; returns the errno of a send that failed.
int sendFrom(int fd, const Ipv4& from, const Endpoint& to, const std::uint8_t* bytes,
             std::size_t length, std::uint64_t patienceNs = SendRetryNs) {
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(to.port);
    destination.sin_addr = toInAddr(to.address);

    iovec part{};
    part.iov_base = const_cast<std::uint8_t*>(bytes);
    part.iov_len = length;

    alignas(cmsghdr) std::array<unsigned char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
    msghdr message{};
    message.msg_name = &destination;
    message.msg_namelen = sizeof destination;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = toInAddr(from);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);

    std::uint64_t giveUpNs = 0;
    bool retried = false;
    while (true) {
        if (sendmsg(fd, &message, MSG_DONTWAIT) >= 0)
            return 0;
        int error = errno;
        if (error == EINTR)
            continue;
        if (error != EAGAIN && error != EWOULDBLOCK && error != ENOBUFS) {
            // The first such error may belong to an earlier datagram (an ICMP error the
            // socket was holding); reporting it clears it, so one more try tells.
            if (retried)
                return error;
            retried = true;
            continue;
        }
        std::uint64_t now = monotonicNs();
        if (giveUpNs == 0)
            giveUpNs = now + patienceNs;
        if (now >= giveUpNs)
            return error;
        if (error == ENOBUFS) {
            timespec pause{0, 50'000};
            nanosleep(&pause, nullptr);
        } else {
            pollfd writable{fd, POLLOUT, 0};
            poll(&writable, 1, 1);
        }
    }
}

void reportSendFailure(const Ipv4& from, std::uint16_t port, const Endpoint& to, int error) {
    std::fprintf(stderr, "e2r-sim: send from %s:%u to %s:%u failed: %s\n", formatIpv4(from).c_str(),
                 unsigned{port}, formatIpv4(to.address).c_str(), unsigned{to.port},
                 std::strerror(error));
}

void sendJunk(Simulator& sim, const ModuleEntry& m, int fd, const Endpoint& to) {
    std::uint64_t failed = 0;
    int lastError = 0;
    // Once a send has given up, the rest of the burst does not wait, so a long flood into
    // a queue that stays full still ends.
    std::uint64_t patienceNs = SendRetryNs;
    for (std::uint32_t k = 0; k < m.junkCount; ++k) {
        if (k % 256 == 0 && stopping(sim))
            break;
        const std::size_t length = k % (PayloadLimit + 1);
        fillRandom(sim.junk, sim.payload.data(), length);
        const Endpoint from{m.junkFrom[k % m.junkFromCount], m.replyPort};
        int error = sendFrom(fd, from.address, to, sim.payload.data(), length, patienceNs);
        if (error != 0) {
            ++failed;
            lastError = error;
            patienceNs = 0;
            continue;
        }
        logDatagram(sim, "tx", monotonicNs(), from, to, nullptr, length, true);
    }
    if (failed > 0)
        std::fprintf(stderr, "e2r-sim: %llu of %u junk datagrams to %s:%u not sent: %s\n",
                     static_cast<unsigned long long>(failed), m.junkCount,
                     formatIpv4(to.address).c_str(), unsigned{to.port}, std::strerror(lastError));
}

// One reply datagram, cut or padded with zero bytes to `size`, preceded by the junk.
void sendOne(Simulator& sim, const ModuleEntry& m, RequestKind kind, const Endpoint& to,
             const std::uint8_t* bytes, std::size_t available, std::size_t size) {
    int fd = socketFor(sim, m.replyPort);
    if (m.junkCount > 0 && m.junkOn[kindIndex(kind)])
        sendJunk(sim, m, fd, to);
    auto& out = sim.payload;
    std::size_t copied = std::min(available, size);
    std::memcpy(out.data(), bytes, copied);
    std::memset(out.data() + copied, 0, size - copied);
    int error = sendFrom(fd, m.replyFrom, to, out.data(), size);
    if (error != 0) {
        reportSendFailure(m.replyFrom, m.replyPort, to, error);
        return;
    }
    logDatagram(sim, "tx", monotonicNs(), Endpoint{m.replyFrom, m.replyPort}, to, out.data(), size,
                false);
}

void sendReply(Simulator& sim, const PendingReply& r) {
    const ModuleEntry& m = sim.set->modules[r.module];
    switch (r.kind) {
    case RequestKind::Search:
        for (unsigned copy = 0; copy < m.searchCopies && !stopping(sim); ++copy)
            sendOne(sim, m, r.kind, r.to, r.snapshot.data(), SummarySize, m.searchSize);
        break;
    case RequestKind::Fetch:
        sendOne(sim, m, r.kind, r.to, r.snapshot.data(), ConfigSize, m.configSize);
        break;
    case RequestKind::Store:
        sendOne(sim, m, r.kind, r.to, m.ack.data(), m.ackSize, m.ackSize);
        break;
    }
}

// --- requests -------------------------------------------------------------------------

bool takesRequestsOn(const ModuleEntry& m, std::uint16_t port) {
    return port == ModulePort || port == m.replyPort;
}

// What the module does about a request; the reply waits in the schedule when delayed.
void answer(Simulator& sim, std::size_t module, RequestKind kind, const Endpoint& requester,
            const std::uint8_t* bytes, std::uint64_t receivedNs) {
    ModuleEntry& m = sim.set->modules[module];
    PendingReply reply{};
    reply.module = module;
    reply.kind = kind;
    reply.to = requester;
    switch (kind) {
    case RequestKind::Search: {
        if (m.searchCopies == 0)
            return;
        const ModuleSummary s = m.hasFixedSummary ? m.fixedSummary : summaryOf(m.record);
        std::memcpy(reply.snapshot.data(), s.bytes.data(), SummarySize);
        break;
    }
    case RequestKind::Fetch:
        if (!m.answersFetch)
            return;
        reply.snapshot = m.record.bytes;
        break;
    case RequestKind::Store:
        if (m.appliesStore)
            std::memcpy(m.record.bytes.data(), bytes + 1, ConfigSize);
        if (!m.sendsAck)
            return;
        break;
    }
    const std::uint32_t delayMs = m.delayMs[kindIndex(kind)];
    if (delayMs == 0) {
        sendReply(sim, reply);
        return;
    }
    reply.dueNs = receivedNs + delayMs * NsPerMs;
    if (!schedulePush(sim.schedule, reply)) {
        if (sim.scheduleDropped++ == 0)
            std::fprintf(stderr, "e2r-sim: more than %zu delayed replies waiting; dropping\n",
                         ScheduleCapacity);
    }
}

bool findModule(Simulator& sim, const Ipv4& address, std::size_t& module) {
    const std::uint32_t key = addressKey(address);
    const auto begin = sim.byAddress.begin();
    const auto end = begin + static_cast<std::ptrdiff_t>(sim.set->count);
    auto found = std::lower_bound(begin, end, key,
                                  [](const AddressIndex& a, std::uint32_t k) { return a.key < k; });
    if (found == end || found->key != key)
        return false;
    module = found->module;
    return true;
}

void takeDatagram(Simulator& sim, std::uint16_t port, const Endpoint& requester,
                  const Ipv4& destination, const std::uint8_t* bytes, std::size_t length,
                  std::uint64_t receivedNs) {
    logDatagram(sim, "rx", receivedNs, requester, Endpoint{destination, port}, bytes, length,
                false);

    RequestKind kind{};
    if (length == 1 && bytes[0] == SearchRequestCode)
        kind = RequestKind::Search;
    else if (length == 1 && bytes[0] == FetchRequestCode)
        kind = RequestKind::Fetch;
    else if (length == StoreRequestSize && bytes[0] == StoreRequestCode)
        kind = RequestKind::Store;
    else
        return;

    std::size_t module = 0;
    if (findModule(sim, destination, module)) {
        if (takesRequestsOn(sim.set->modules[module], port))
            answer(sim, module, kind, requester, bytes, receivedNs);
        return;
    }
    // Not addressed to one module: a broadcast, which every module on the wire hears.
    // Only a search is answered that way.
    if (kind != RequestKind::Search)
        return;
    for (std::size_t i = 0; i < sim.set->count && !stopping(sim); ++i)
        if (takesRequestsOn(sim.set->modules[i], port))
            answer(sim, i, kind, requester, bytes, receivedNs);
}

// Takes what is waiting on one socket, a bounded number at a time so that due replies
// are not held up by a stream of requests.
void drainSocket(Simulator& sim, const PortSocket& s) {
    for (std::size_t n = 0; n < ReceiveBurst && !stopping(sim); ++n) {
        sockaddr_in sender{};
        iovec part{sim.received.data(), sim.received.size()};
        alignas(cmsghdr) std::array<unsigned char, CMSG_SPACE(sizeof(in_pktinfo)) + 64> control{};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        ssize_t length = recvmsg(s.fd, &message, MSG_DONTWAIT);
        if (length < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // EINTR, or an ICMP error about an earlier reply (a requester that has gone):
            // reading reported it and cleared it.
            continue;
        }
        const std::uint64_t now = monotonicNs();
        Ipv4 destination{};
        for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
            if (h->cmsg_level == IPPROTO_IP && h->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(h), sizeof info);
                destination = toIpv4(info.ipi_addr);
            }
        }
        const Endpoint requester{toIpv4(sender.sin_addr), ntohs(sender.sin_port)};
        takeDatagram(sim, s.port, requester, destination, sim.received.data(),
                     static_cast<std::size_t>(length), now);
    }
}

// ICMP errors about earlier replies pile up in the error queue while IP_RECVERR is on;
// they say nothing a module would act on.
void drainErrors(const PortSocket& s) {
    for (std::size_t n = 0; n < ReceiveBurst; ++n) {
        std::array<std::uint8_t, 512> ignored{};
        iovec part{ignored.data(), ignored.size()};
        alignas(cmsghdr) std::array<unsigned char, 512> control{};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        if (recvmsg(s.fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0 && errno != EINTR)
            return;
    }
}

void serveDueReplies(Simulator& sim) {
    while (sim.schedule.count > 0 && !stopping(sim)) {
        if (sim.schedule.items[0].dueNs > monotonicNs())
            return;
        sendReply(sim, schedulePop(sim.schedule));
    }
}

// --- start-up -------------------------------------------------------------------------

int openPortSocket(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "e2r-sim: cannot open a socket: %s\n", std::strerror(errno));
        return -1;
    }
    int on = 1;
    int bufferBytes = SocketBufferBytes;
    // IP_RECVERR makes a full device queue visible as ENOBUFS instead of a silent drop;
    // the ICMP errors it also brings are drained and ignored (see drainErrors).
    if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) {
        std::fprintf(stderr, "e2r-sim: cannot set the socket options: %s\n", std::strerror(errno));
        close(fd);
        return -1;
    }
    // Larger buffers only soften bursts; the system may cap them, which is fine.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::fprintf(stderr, "e2r-sim: cannot bind 0.0.0.0:%u: %s\n", unsigned{port},
                     std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

bool openSockets(Simulator& sim) {
    std::array<std::uint16_t, SocketCapacity> ports{};
    std::size_t count = 0;
    ports[count++] = ModulePort;
    for (std::size_t i = 0; i < sim.set->count; ++i) {
        std::uint16_t port = sim.set->modules[i].replyPort;
        if (std::find(ports.begin(), ports.begin() + static_cast<std::ptrdiff_t>(count), port) ==
            ports.begin() + static_cast<std::ptrdiff_t>(count))
            ports[count++] = port;
    }
    for (std::size_t i = 0; i < count; ++i) {
        int fd = openPortSocket(ports[i]);
        if (fd < 0)
            return false;
        sim.sockets[sim.socketCount++] = PortSocket{ports[i], fd};
    }
    return true;
}

void closeSockets(Simulator& sim) {
    for (std::size_t i = 0; i < sim.socketCount; ++i)
        close(sim.sockets[i].fd);
    sim.socketCount = 0;
}

bool installSignals(int wakeFd) {
    wakeWriteFd = wakeFd;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocked call returns and the loop looks again
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // A reader that has closed standard output must not end the simulator.
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0 &&
           sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

void buildAddressIndex(Simulator& sim) {
    for (std::size_t i = 0; i < sim.set->count; ++i)
        sim.byAddress[i] = AddressIndex{addressKey(sim.set->modules[i].address), i};
    std::sort(sim.byAddress.begin(),
              sim.byAddress.begin() + static_cast<std::ptrdiff_t>(sim.set->count),
              [](const AddressIndex& a, const AddressIndex& b) { return a.key < b.key; });
}

} // namespace

bool checkHostAddresses(const ModuleSet& set, const char* modulesPath, std::string& error) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        error = std::string("cannot list the host's addresses: ") + std::strerror(errno);
        return false;
    }
    auto isLocal = [list](const Ipv4& a) {
        for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET)
                continue;
            sockaddr_in address{};
            std::memcpy(&address, i->ifa_addr, sizeof address);
            if (toIpv4(address.sin_addr) == a)
                return true;
        }
        return false;
    };
    bool ok = true;
    for (std::size_t i = 0; i < set.count && ok; ++i) {
        const ModuleEntry& m = set.modules[i];
        const std::string where = std::string(modulesPath) + ":" + std::to_string(m.line) + ": ";
        if (!isLocal(m.address)) {
            error = where + "ip " + formatIpv4(m.address) + " is not an address of this host";
            ok = false;
        } else if (!isLocal(m.replyFrom)) {
            error =
                where + "reply-from " + formatIpv4(m.replyFrom) + " is not an address of this host";
            ok = false;
        }
        for (std::size_t j = 0; j < m.junkFromCount && ok; ++j) {
            if (!isLocal(m.junkFrom[j])) {
                error = where + "junk-from " + formatIpv4(m.junkFrom[j]) +
                        " is not an address of this host";
                ok = false;
            }
        }
    }
    freeifaddrs(list);
    return ok;
}

int runSimulator(ModuleSet& set, const RunOptions& options) {
    // Megabytes of buffers and schedule: on the heap, made once.
    const std::unique_ptr<Simulator> state = std::make_unique<Simulator>();
    Simulator& sim = *state;
    sim.set = &set;
    sim.junk.state = options.seed;
    buildAddressIndex(sim);

    if (options.logPath != nullptr) {
        sim.logFd = open(options.logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (sim.logFd < 0) {
            std::fprintf(stderr, "e2r-sim: cannot open log \"%s\": %s\n", options.logPath,
                         std::strerror(errno));
            return 2;
        }
    }
    int wake[2] = {-1, -1};
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0 || !installSignals(wake[1])) {
        std::fprintf(stderr, "e2r-sim: cannot set up signal handling: %s\n", std::strerror(errno));
        return 1;
    }
    if (!openSockets(sim)) {
        closeSockets(sim);
        return 1;
    }
    sim.endNs = monotonicNs() + options.durationNs;

    std::printf("e2r-sim ready %zu\n", set.count);
    std::fflush(stdout);

    std::array<pollfd, SocketCapacity + 1> watched{};
    for (std::size_t i = 0; i < sim.socketCount; ++i)
        watched[i] = pollfd{sim.sockets[i].fd, POLLIN, 0};
    watched[sim.socketCount] = pollfd{wake[0], POLLIN, 0};
    const nfds_t watchedCount = static_cast<nfds_t>(sim.socketCount + 1);

    int status = 0;
    while (!stopping(sim)) {
        serveDueReplies(sim);
        const std::uint64_t now = monotonicNs();
        std::uint64_t wakeNs = sim.endNs;
        if (sim.schedule.count > 0)
            wakeNs = std::min(wakeNs, sim.schedule.items[0].dueNs);
        const std::uint64_t waitNs = wakeNs > now ? wakeNs - now : 0;
        timespec timeout{static_cast<time_t>(waitNs / NsPerSecond),
                         static_cast<long>(waitNs % NsPerSecond)};
        int ready = ppoll(watched.data(), watchedCount, &timeout, nullptr);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "e2r-sim: poll failed: %s\n", std::strerror(errno));
            status = 1;
            break;
        }
        for (std::size_t i = 0; i < sim.socketCount; ++i) {
            if ((watched[i].revents & POLLERR) != 0)
                drainErrors(sim.sockets[i]);
            if ((watched[i].revents & POLLIN) != 0)
                drainSocket(sim, sim.sockets[i]);
        }
    }

    closeSockets(sim);
    close(wake[0]);
    close(wake[1]);
    if (sim.logFd >= 0)
        close(sim.logFd);
    return status;
}

} // namespace e2r::sim
