// Windows Sockets behind the endpoint's seam.
#include "net/socket_layer_rules.hpp"
#include "net/socket_platform.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <iphlpapi.h>

#include <array>
#include <cstring>

static_assert(WSAEMSGSIZE == e2r::ReceiveErrorMessageSize);
static_assert(WSAECONNRESET == e2r::ReceiveErrorConnectionReset);

namespace e2r::platform {

namespace {

constexpr std::size_t HostNameBuffer = 50; // a longer host name is not looked up

SOCKET sock(SocketHandle s) {
    return static_cast<SOCKET>(s);
}

sockaddr_in makeAddress(const Ipv4& address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, address.data(), 4);
    return sa;
}

// Outside 127.0.0.0/8: many hosts map their own name to a loopback address too.
bool takeIfNotLoopback(const void* inAddr, Ipv4& out) {
    Ipv4 candidate{};
    std::memcpy(candidate.data(), inAddr, 4);
    if (candidate[0] == 127)
        return false;
    out = candidate;
    return true;
}

bool addressFromHostName(Ipv4& out) {
    char name[HostNameBuffer] = {};
    if (gethostname(name, static_cast<int>(sizeof name)) != 0 ||
        std::memchr(name, 0, sizeof name) == nullptr)
        return false;
    const hostent* host = gethostbyname(name);
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4)
        return false;
    for (char** a = host->h_addr_list; a != nullptr && *a != nullptr; ++a)
        if (takeIfNotLoopback(*a, out))
            return true;
    return false;
}

// The adapters' list lands in this buffer, which lives for the whole run: a host with more
// adapters than fit is taken as one whose address cannot be had.
alignas(IP_ADAPTER_ADDRESSES) std::array<unsigned char, 32768> adapterBuffer;

bool addressFromAdapters(Ipv4& out) {
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(adapterBuffer.data());
    ULONG size = static_cast<ULONG>(adapterBuffer.size());
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                        GAA_FLAG_SKIP_FRIENDLY_NAME;
    if (GetAdaptersAddresses(AF_INET, flags, nullptr, list, &size) != NO_ERROR)
        return false;
    for (const IP_ADAPTER_ADDRESSES* a = list; a != nullptr; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK)
            continue;
        for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr;
             u = u->Next) {
            const SOCKADDR* sa = u->Address.lpSockaddr;
            if (sa == nullptr || sa->sa_family != AF_INET)
                continue;
            sockaddr_in in{};
            std::memcpy(&in, sa, sizeof in);
            if (takeIfNotLoopback(&in.sin_addr, out))
                return true;
        }
    }
    return false;
}

} // namespace

bool startSocketLayer() {
    WSADATA answer{};
    if (WSAStartup(MAKEWORD(2, 2), &answer) != 0)
        return false;
    if (!socketLayerVersionUsable(answer.wVersion, answer.wHighVersion)) {
        WSACleanup();
        return false;
    }
    return true;
}

void stopSocketLayer() {
    WSACleanup();
}

bool openBoundSocket(std::uint16_t port, SocketHandle& out) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET)
        return false;
    // Windows refuses a send to a subnet broadcast address without this. No other option
    // is set: without SO_REUSEADDR a second copy of the tool fails to bind.
    BOOL on = TRUE;
    sockaddr_in any = makeAddress(Ipv4{0, 0, 0, 0}, port);
    if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) !=
            0 ||
        bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        closesocket(s);
        return false;
    }
    out = static_cast<SocketHandle>(s);
    return true;
}

void closeSocket(SocketHandle s) {
    closesocket(sock(s));
}

bool ownAddress(Ipv4& out) {
    return addressFromHostName(out) || addressFromAdapters(out);
}

bool sendDatagram(SocketHandle s, const std::uint8_t* bytes, std::size_t length, const Ipv4& to,
                  std::uint16_t port) {
    sockaddr_in sa = makeAddress(to, port);
    const int sent = sendto(sock(s), reinterpret_cast<const char*>(bytes), static_cast<int>(length),
                            0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return sent == static_cast<int>(length);
}

// Keys typed meanwhile stay in the console's own input queue, unechoed, so the wait has no
// companion to attend to here.
Readiness waitReadable(SocketHandle s, int limitMilliseconds, SocketHandle (*)(), void (*)()) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock(s), &readable);
    // Set afresh for every call: the whole limit, whatever earlier waits took.
    timeval limit{};
    limit.tv_sec = limitMilliseconds / 1000;
    limit.tv_usec = (limitMilliseconds % 1000) * 1000;
    const int n = select(0, &readable, nullptr, nullptr, &limit);
    if (n == 0)
        return Readiness::TimedOut;
    if (n == SOCKET_ERROR || !FD_ISSET(sock(s), &readable))
        return Readiness::Failed;
    return Readiness::Readable;
}

bool receiveDatagram(SocketHandle s, std::uint8_t* buffer, std::size_t capacity,
                     std::size_t& length, Ipv4& from, std::uint16_t& fromPort) {
    sockaddr_in sa{};
    int saLength = sizeof sa;
    const int n = recvfrom(sock(s), reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0,
                           reinterpret_cast<sockaddr*>(&sa), &saLength);
    const ReceiveResult result = receiveResultOf(n, n < 0 ? WSAGetLastError() : 0, capacity);
    if (!result.received)
        return false;
    length = result.length;
    std::memcpy(from.data(), &sa.sin_addr, 4);
    fromPort = ntohs(sa.sin_port);
    return true;
}

} // namespace e2r::platform
