// POSIX sockets behind the fleet's seam.
#include "net/capability_rules.hpp"
#include "net/fleet_socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

namespace e2r::platform {

namespace {

// Opens a non-blocking IPv4 UDP socket on Linux, moves datagrams through it, lists the host's IPv4
// addresses and finds out whether the process may bind a privileged port. openFleetSocket sets the
// options, binds and reads back what was granted; the FleetSocket it returns then goes to the
// receive and send functions until closeFleetSocket ends it. No state is kept here between calls,
// and errno values are turned into a few outcomes. Addresses are copied as four bytes in network
// order, while ports are converted at each crossing.
Ipv4 fromSockaddr(const sockaddr* sa) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    Ipv4 out{};
    std::memcpy(out.data(), &in.sin_addr, 4);
    return out;
}

// bind gives EACCES for a privileged port when the process lacks the capability. Errors without a
// value of their own end as Other, and only the system text tells them apart.
BindFailure failureOf(int error) {
    if (error == EACCES || error == EPERM)
        return BindFailure::PermissionDenied;
    if (error == EADDRINUSE)
        return BindFailure::AddressInUse;
    return BindFailure::Other;
}

// Reads a whole small file; false when it cannot be opened.
bool readSmallFile(const char* path, char* buffer, std::size_t capacity, std::size_t& length) {
    const int f = open(path, O_RDONLY | O_CLOEXEC);
    if (f < 0)
        return false;
    length = 0;
    // One read may return less than the whole file, so the loop runs until read gives 0. A file
    // longer than capacity is cut there, and a read error ends the loop with the bytes so far
    // kept.
    while (length < capacity) {
        const ssize_t n = read(f, buffer + length, capacity - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        length += static_cast<std::size_t>(n);
    }
    close(f);
    return true;
}

} // namespace

bool listInterfaces(std::vector<InterfaceInfo>& out, std::string& error) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        error = std::strerror(errno);
        return false;
    }
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // ifa_addr may be null, and the list also holds entries of other families; fromSockaddr
        // reads a sockaddr_in, so the family has to be checked before it.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET)
            continue;
        InterfaceInfo info;
        info.name = i->ifa_name != nullptr ? i->ifa_name : "";
        info.index = if_nametoindex(info.name.c_str());
        info.address = fromSockaddr(i->ifa_addr);
        if (i->ifa_netmask != nullptr)
            info.mask = fromSockaddr(i->ifa_netmask);
        info.up = (i->ifa_flags & IFF_UP) != 0;
        info.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        // if_nametoindex gives 0 when the name no longer exists, for instance when the interface
        // went away after the list was taken.
        if (info.index != 0)
            out.push_back(info);
    }
    freeifaddrs(list);
    return true;
}

FleetSocket openFleetSocket(std::uint16_t port, long receiveBuffer) {
    FleetSocket result;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        result.failure = BindFailure::Other;
        result.systemText = std::strerror(errno);
        return result;
    }
    const int on = 1;
    // The kernel caps a plain request at net.core.rmem_max; what it granted is read back below.
    const int asked = receiveBuffer > 0x7fffffffL ? 0x7fffffff : static_cast<int>(receiveBuffer);
    // Linux refuses a send to a broadcast address with EACCES unless this is set, so a failure
    // here ends the opening.
    if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        result.failure = BindFailure::Other;
        result.systemText = std::strerror(errno);
        close(s);
        return result;
    }
    // Without these the buffer and the arrival interface are merely unknown: not fatal.
    // With CAP_NET_ADMIN (root) the FORCE form passes net.core.rmem_max, whose default of
    // about 208 KiB holds only a few hundred replies of one burst; others get what it allows.
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0)
        (void)setsockopt(s, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    // A sweep may leave many requests queued for address resolution at once.
    (void)setsockopt(s, SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked);
    result.arrivalInterfaceKnown = setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0;
    // Each datagram then tells how many the full receive buffer has dropped so far.
    (void)setsockopt(s, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Bound after the options are set, because datagrams can queue from this moment on.
    if (bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        // Saved at once, since later calls may change errno and the value is used twice.
        const int error = errno;
        result.failure = failureOf(error);
        result.systemText = std::strerror(error);
        close(s);
        return result;
    }
    int granted = 0;
    socklen_t length = sizeof granted;
    // Linux doubles the size asked for to cover its own bookkeeping and reports the doubled
    // figure: 1048576 granted in full reads back as 2097152.
    if (getsockopt(s, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0)
        result.receiveBufferGranted = granted;
    result.socket = s;
    return result;
}

void closeFleetSocket(FleetSocket& s) {
    if (s.socket != NoSocket)
        close(static_cast<int>(s.socket));
    // A second call then does nothing, and cannot close a descriptor number that has been given
    // out again since.
    s.socket = NoSocket;
}

ReceiveOutcome receiveWithInterface(const FleetSocket& s, std::uint8_t* buffer,
                                    std::size_t capacity, Arrival& out) {
    sockaddr_in from{};
    iovec io{buffer, capacity};
    // Room for both control messages that openFleetSocket switches on; with less, the kernel would
    // cut the control data and the loop below would miss one.
    alignas(cmsghdr) unsigned char
        control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(std::uint32_t))] = {};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n;
    do {
        // A longer datagram arrives cut to `capacity` bytes.
        n = recvmsg(static_cast<int>(s.socket), &m, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // Only a negative n is an error: an empty datagram gives 0 and counts as received with length
    // 0.
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? ReceiveOutcome::NothingWaiting
                                                       : ReceiveOutcome::Failed;
    out.length = static_cast<std::size_t>(n);
    std::memcpy(out.from.data(), &from.sin_addr, 4);
    out.fromPort = ntohs(from.sin_port);
    // 0 stands for an unknown interface and remains when no IP_PKTINFO message came along.
    out.interfaceIndex = 0;
    // dropsSoFar is written only when its control message came with this datagram, so it has a
    // meaning only while dropsKnown is true.
    out.dropsKnown = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            std::memcpy(&out.dropsSoFar, CMSG_DATA(c), sizeof out.dropsSoFar);
            out.dropsKnown = true;
        }
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            out.interfaceIndex = static_cast<std::uint32_t>(info.ipi_ifindex);
        }
    }
    return ReceiveOutcome::Received;
}

SendOutcome sendFleetDatagram(const FleetSocket& s, const std::uint8_t* bytes, std::size_t length,
                              const Ipv4& to, std::uint16_t port, std::string& systemText) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, to.data(), 4);
    ssize_t n;
    do {
        n = sendto(static_cast<int>(s.socket), bytes, length, 0,
                   reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    } while (n < 0 && errno == EINTR);
    if (n >= 0)
        return SendOutcome::Sent;
    const int error = errno;
    systemText = std::strerror(error);
    // Errors about reaching the address are kept apart from a lack of permission. The socket does
    // not block, so a full send buffer gives EAGAIN, which falls to Failed.
    switch (error) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EADDRNOTAVAIL:
        return SendOutcome::NoRoute;
    case EACCES:
    case EPERM:
        return SendOutcome::NotPermitted;
    default:
        return SendOutcome::Failed;
    }
}

BindCapability bindCapability() {
    BindCapability c;
    c.applies = true;
    c.runningAsRoot = geteuid() == 0;
    char status[8192];
    std::size_t length = 0;
    bool effective = false;
    // known is set only when the file was read and statusSetHas succeeded, so that "not found out"
    // differs from "not held".
    if (readSmallFile("/proc/self/status", status, sizeof status, length) &&
        statusSetHas(status, length, "CapEff", CapNetBindService, effective)) {
        c.known = true;
        c.effective = effective;
    }
    std::uint8_t value[64];
    // The link leads to the running binary. The call gives -1 when the file has no such attribute
    // or when it is longer than 64 bytes, and fileGrantsIt then keeps its default.
    const ssize_t n = getxattr("/proc/self/exe", "security.capability", value, sizeof value);
    bool grants = false;
    if (n > 0 &&
        fileCapabilityGrants(value, static_cast<std::size_t>(n), CapNetBindService, grants))
        c.fileGrantsIt = grants;
    return c;
}

} // namespace e2r::platform
