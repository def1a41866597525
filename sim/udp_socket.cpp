#include "udp_socket.hpp"

#include "clock.hpp"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace e2r::sim {

namespace {

inline constexpr int SocketBufferBytes = 4 * 1024 * 1024;
inline constexpr std::size_t ErrorBurst = 256; // error-queue entries per call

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

} // namespace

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

int sendFrom(int fd, const Ipv4& from, const Endpoint& to, const std::uint8_t* bytes,
             std::size_t length, std::uint64_t patienceNs) {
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

ReceiveResult receiveFrom(int fd, std::uint8_t* buffer, std::size_t capacity, std::size_t& length,
                          Endpoint& sender, Ipv4& destination) {
    sockaddr_in source{};
    iovec part{buffer, capacity};
    alignas(cmsghdr) std::array<unsigned char, CMSG_SPACE(sizeof(in_pktinfo)) + 64> control{};
    msghdr message{};
    message.msg_name = &source;
    message.msg_namelen = sizeof source;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    ssize_t received = recvmsg(fd, &message, MSG_DONTWAIT);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return ReceiveResult::Empty;
        // EINTR, or an ICMP error about an earlier reply (a requester that has gone):
        // reading reported it and cleared it.
        return ReceiveResult::Retry;
    }
    destination = Ipv4{};
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
        if (h->cmsg_level == IPPROTO_IP && h->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(h), sizeof info);
            destination = toIpv4(info.ipi_addr);
        }
    }
    length = static_cast<std::size_t>(received);
    sender = Endpoint{toIpv4(source.sin_addr), ntohs(source.sin_port)};
    return ReceiveResult::Datagram;
}

// ICMP errors about earlier replies pile up in the error queue while IP_RECVERR is on;
// they say nothing a module would act on.
void drainErrors(int fd) {
    for (std::size_t n = 0; n < ErrorBurst; ++n) {
        std::array<std::uint8_t, 512> ignored{};
        iovec part{ignored.data(), ignored.size()};
        alignas(cmsghdr) std::array<unsigned char, 512> control{};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        if (recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0 && errno != EINTR)
            return;
    }
}

} // namespace e2r::sim
