#include "simulator.hpp"

#include "clock.hpp"
#include "datagram_log.hpp"
#include "junk.hpp"
#include "module_answer.hpp"
#include "schedule.hpp"
#include "udp_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

namespace e2r::sim {

namespace {

inline constexpr std::size_t SocketCapacity = ModuleCapacity + 1;
inline constexpr std::size_t ReceiveBurst = 256; // datagrams per socket per loop turn
// Standard streams, the log, the wake pipe, and room for what a library may open.
inline constexpr std::size_t OtherDescriptors = 16;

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

struct PortSocket {
    std::uint16_t port = 0;
    int fd = -1;
};

struct Simulator {
    ModuleSet* set = nullptr;
    DatagramLog log{};
    JunkGenerator junk{};
    std::uint64_t endNs = 0;

    std::array<PortSocket, SocketCapacity> sockets{};
    std::size_t socketCount = 0;
    AddressIndex byAddress{};
    Schedule schedule{};
    std::uint64_t scheduleDropped = 0;

    std::array<std::uint8_t, ReceiveLimit> received{};
    std::array<std::uint8_t, PayloadLimit> payload{};
};

bool stopping(const Simulator& sim) {
    return stopRequested != 0 || monotonicNs() >= sim.endNs;
}

// --- sending --------------------------------------------------------------------------

int socketFor(const Simulator& sim, std::uint16_t port) {
    for (std::size_t i = 0; i < sim.socketCount; ++i)
        if (sim.sockets[i].port == port)
            return sim.sockets[i].fd;
    return -1;
}

void reportSendFailure(const Endpoint& from, const Endpoint& to, int error) {
    std::fprintf(stderr, "e2r-sim: send from %s:%u to %s:%u failed: %s\n",
                 formatIpv4(from.address).c_str(), unsigned{from.port},
                 formatIpv4(to.address).c_str(), unsigned{to.port}, std::strerror(error));
}

void sendJunk(Simulator& sim, const ModuleEntry& m, int fd, const Endpoint& to) {
    std::uint64_t failed = 0;
    int lastError = 0;
    // Once a send has given up, the rest of the burst does not wait, so a long flood into
    // a queue that stays full still ends.
    std::uint64_t patienceNs = SendPatienceNs;
    for (std::uint32_t k = 0; k < m.junkCount; ++k) {
        if (k % 256 == 0 && stopping(sim))
            break;
        const std::size_t length = junkLength(k);
        fillRandom(sim.junk, sim.payload.data(), length);
        const Endpoint from{junkSource(m, k), m.replyPort};
        int error = sendFrom(fd, from.address, to, sim.payload.data(), length, patienceNs);
        if (error != 0) {
            ++failed;
            lastError = error;
            patienceNs = 0;
            continue;
        }
        logDatagram(sim.log, "tx", monotonicNs(), from, to, nullptr, length, true);
    }
    if (failed > 0)
        std::fprintf(stderr, "e2r-sim: %llu of %u junk datagrams to %s:%u not sent: %s\n",
                     static_cast<unsigned long long>(failed), m.junkCount,
                     formatIpv4(to.address).c_str(), unsigned{to.port}, std::strerror(lastError));
}

// Every datagram of a reply, each one preceded by its junk when the module sends junk.
void sendReply(Simulator& sim, const Reply& r) {
    const ModuleEntry& m = sim.set->modules[r.module];
    const int fd = socketFor(sim, r.from.port);
    // A stop ends a run of search copies; a single fetch or store reply still leaves.
    const bool stoppable = r.kind == RequestKind::Search;
    for (unsigned copy = 0; copy < r.copies && !(stoppable && stopping(sim)); ++copy) {
        if (r.junkFirst)
            sendJunk(sim, m, fd, r.to);
        const std::size_t size = replyDatagram(m, r, sim.payload);
        int error = sendFrom(fd, r.from.address, r.to, sim.payload.data(), size);
        if (error != 0) {
            reportSendFailure(r.from, r.to, error);
            continue;
        }
        logDatagram(sim.log, "tx", monotonicNs(), r.from, r.to, sim.payload.data(), size, false);
    }
}

// --- requests -------------------------------------------------------------------------

// Does what the module decides; a delayed reply waits in the schedule.
void answer(Simulator& sim, std::size_t module, RequestKind kind, const Endpoint& requester,
            const std::uint8_t* bytes, std::uint64_t receivedNs) {
    ModuleEntry& m = sim.set->modules[module];
    const ModuleAnswer a = answerRequest(m, module, kind, requester, bytes);
    if (a.storesRecord)
        m.record = a.storedRecord;
    // store=move: the module answers at the stored address from now on, as a unit does once
    // it has restarted (its acknowledgement, decided above, still leaves from the old one).
    Ipv4 stored{};
    std::memcpy(stored.data(), m.record.bytes.data() + cfg::ipAddress, stored.size());
    if (a.storesRecord && m.movesWithStore && stored != m.address) {
        if (m.replyFrom == m.address)
            m.replyFrom = stored;
        m.address = stored;
        buildAddressIndex(*sim.set, sim.byAddress);
    }
    if (!a.replies)
        return;
    if (a.delayMs == 0) {
        sendReply(sim, a.reply);
        return;
    }
    if (!schedulePush(sim.schedule, receivedNs + a.delayMs * NsPerMs, a.reply)) {
        if (sim.scheduleDropped++ == 0)
            std::fprintf(stderr, "e2r-sim: more than %zu delayed replies waiting; dropping\n",
                         ScheduleCapacity);
    }
}

void takeDatagram(Simulator& sim, std::uint16_t port, const Endpoint& requester,
                  const Ipv4& destination, const std::uint8_t* bytes, std::size_t length,
                  std::uint64_t receivedNs) {
    logDatagram(sim.log, "rx", receivedNs, requester, Endpoint{destination, port}, bytes, length,
                false);
    RequestKind kind{};
    if (!requestKindOf(bytes, length, kind))
        return;
    std::size_t module = 0;
    switch (audienceOf(*sim.set, sim.byAddress, kind, destination, port, module)) {
    case Audience::Nobody:
        return;
    case Audience::OneModule:
        answer(sim, module, kind, requester, bytes, receivedNs);
        return;
    case Audience::Everyone:
        for (std::size_t i = 0; i < sim.set->count && !stopping(sim); ++i)
            if (takesRequestsOn(sim.set->modules[i], port))
                answer(sim, i, kind, requester, bytes, receivedNs);
        return;
    }
}

// Takes what is waiting on one socket, a bounded number at a time so that due replies
// are not held up by a stream of requests.
void drainSocket(Simulator& sim, const PortSocket& s) {
    for (std::size_t n = 0; n < ReceiveBurst && !stopping(sim); ++n) {
        std::size_t length = 0;
        Endpoint requester{};
        Ipv4 destination{};
        const ReceiveResult result = receiveFrom(s.fd, sim.received.data(), sim.received.size(),
                                                 length, requester, destination);
        if (result == ReceiveResult::Empty)
            return;
        if (result == ReceiveResult::Retry)
            continue;
        takeDatagram(sim, s.port, requester, destination, sim.received.data(), length,
                     monotonicNs());
    }
}

void serveDueReplies(Simulator& sim) {
    while (sim.schedule.count > 0 && !stopping(sim)) {
        if (scheduleTop(sim.schedule).dueNs > monotonicNs())
            return;
        sendReply(sim, schedulePop(sim.schedule).reply);
    }
}

// --- start-up -------------------------------------------------------------------------

// One socket per port, and every module may have a port of its own: more than the usual
// soft limit of 1024 descriptors. The hard limit is what the system allows.
void allowDescriptors(std::size_t sockets) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= sockets + OtherDescriptors)
        return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit); // if refused, the socket that fails says so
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
    allowDescriptors(count);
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

} // namespace

int runSimulator(ModuleSet& set, const RunOptions& options) {
    // Megabytes of buffers and schedule: on the heap, made once.
    const std::unique_ptr<Simulator> state = std::make_unique<Simulator>();
    Simulator& sim = *state;
    sim.set = &set;
    sim.junk.state = options.seed;
    buildAddressIndex(set, sim.byAddress);

    if (options.logPath != nullptr) {
        sim.log.fd = open(options.logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (sim.log.fd < 0) {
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
            wakeNs = std::min(wakeNs, scheduleTop(sim.schedule).dueNs);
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
                drainErrors(sim.sockets[i].fd);
            if ((watched[i].revents & POLLIN) != 0)
                drainSocket(sim, sim.sockets[i]);
        }
    }

    closeSockets(sim);
    close(wake[0]);
    close(wake[1]);
    if (sim.log.fd >= 0)
        close(sim.log.fd);
    return status;
}

} // namespace e2r::sim
