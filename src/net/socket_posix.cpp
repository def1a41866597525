// POSIX sockets behind the endpoint's seam.
#include "net/socket_platform.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace e2r::platform {

namespace {

constexpr std::size_t HostNameBuffer = 50; // a longer host name is not looked up

int fd(SocketHandle s) {
    return static_cast<int>(s);
}

// The address bytes already stand in network order and are copied as they are; only the port needs
// converting.
sockaddr_in makeAddress(const Ipv4& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, address.data(), 4);
    return sa;
}

Ipv4 toIpv4(const in_addr& a) {
    Ipv4 out{};
    std::memcpy(out.data(), &a, 4);
    return out;
}

// An IPv4 socket address outside 127.0.0.0/8 (many systems map their own name to
// 127.0.1.1): its address into `out`.
bool takeIfNotLoopback(const sockaddr* address, Ipv4& out) {
    sockaddr_in sa{};
    std::memcpy(&sa, address, sizeof sa);
    Ipv4 candidate = toIpv4(sa.sin_addr);
    if (candidate[0] == 127)
        return false;
    out = candidate;
    return true;
}

bool addressFromHostName(Ipv4& out) {
    char name[HostNameBuffer] = {};
    // A name that does not fit may come back cut and without a terminator, so one is looked for
    // before the name is used as a string. With 50 bytes the longest usable name has 49
    // characters.
    if (gethostname(name, sizeof name) != 0 || std::memchr(name, 0, sizeof name) == nullptr)
        return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0)
        return false;
    bool ok = false;
    for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
        // The length check matters because takeIfNotLoopback copies a whole sockaddr_in from the
        // entry.
        if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in))
            continue;
        ok = takeIfNotLoopback(a->ai_addr, out);
    }
    // `out` holds its own copy of the address by now, so the list can go.
    freeaddrinfo(found);
    return ok;
}

bool addressFromInterfaces(Ipv4& out) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool ok = false;
    for (ifaddrs* i = list; i != nullptr && !ok; i = i->ifa_next) {
        // getifaddrs may list an interface with no address at all, so the pointer is tested before
        // the family is read.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET)
            continue;
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        ok = takeIfNotLoopback(i->ifa_addr, out);
    }
    freeifaddrs(list);
    return ok;
}

// The monotonic clock does not jump when the system time is set, so a deadline built on it holds.
// 5 s and 250000000 ns give 5250.
long long nowMilliseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

bool startSocketLayer() {
    return true;
}
void stopSocketLayer() {}

bool openBoundSocket(std::uint16_t port, SocketHandle& out) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    // Linux refuses a send to a broadcast address without this; no other option is set,
    // so a second copy of the tool still fails to bind.
    int on = 1;
    sockaddr_in any = makeAddress(Ipv4{0, 0, 0, 0}, port);
    // Either failure closes the socket here, and `out` is written only after both calls succeed,
    // so the caller has nothing to release on false.
    if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        close(s);
        return false;
    }
    out = s;
    return true;
}

void closeSocket(SocketHandle s) {
    close(fd(s));
}

bool ownAddress(Ipv4& out) {
    // The interfaces are asked only when the name gives no usable address.
    return addressFromHostName(out) || addressFromInterfaces(out);
}

bool sendDatagram(SocketHandle s, const std::uint8_t* bytes, std::size_t length, const Ipv4& to,
                  std::uint16_t port) {
    sockaddr_in sa = makeAddress(to, port);
    ssize_t sent;
    // A signal that interrupts the call before anything is sent leads to another try, not to a
    // failure.
    do {
        sent = sendto(fd(s), bytes, length, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(length);
}

Readiness waitReadable(SocketHandle s, int limitMilliseconds, SocketHandle (*companionHandle)(),
                       void (*companionReadable)()) {
    // Waits the whole limit even when a signal or the companion interrupts the poll.
    const long long deadline = nowMilliseconds() + limitMilliseconds;
    for (;;) {
        long long left = deadline - nowMilliseconds();
        // poll takes a negative timeout as no limit, so an overrun deadline must become 0, which
        // only looks and returns.
        if (left < 0)
            left = 0;
        // Asked again on every round, so a handle that appears, changes or goes away during the
        // wait is noticed.
        SocketHandle companion = companionHandle != nullptr ? companionHandle() : -1;
        // poll skips an entry whose descriptor is negative and leaves its revents 0, so the array
        // can keep two entries without a companion.
        pollfd p[2] = {{fd(s), POLLIN, 0}, {companion >= 0 ? fd(companion) : -1, POLLIN, 0}};
        int n = poll(p, 2, static_cast<int>(left));
        // The socket is looked at first, so a waiting datagram ends the wait even if the companion
        // is ready too. An error or hang-up without POLLIN counts as failed.
        if (n > 0 && p[0].revents != 0)
            return (p[0].revents & POLLIN) != 0 ? Readiness::Readable : Readiness::Failed;
        // Only the companion can be ready here. Its callback has to consume the input or withdraw
        // the handle, since poll reports the same readiness again at once and the loop would
        // return here without reaching the deadline test.
        if (n > 0) {
            if (companionReadable != nullptr)
                companionReadable();
            continue;
        }
        if (n == 0) {
            if (nowMilliseconds() >= deadline)
                return Readiness::TimedOut;
            continue; // woke a little early: wait out the rest
        }
        if (errno != EINTR)
            return Readiness::Failed;
    }
}

bool receiveDatagram(SocketHandle s, std::uint8_t* buffer, std::size_t capacity,
                     std::size_t& length, Ipv4& from, std::uint16_t& fromPort) {
    sockaddr_in sa{};
    socklen_t saLength = sizeof sa;
    ssize_t n;
    do {
        // A longer datagram arrives cut to `capacity` bytes.
        n = recvfrom(fd(s), buffer, capacity, 0, reinterpret_cast<sockaddr*>(&sa), &saLength);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    // The outputs are written only after a successful receive. An empty datagram succeeds with
    // length 0.
    length = static_cast<std::size_t>(n);
    from = toIpv4(sa.sin_addr);
    fromPort = ntohs(sa.sin_port);
    return true;
}

} // namespace e2r::platform
