// Windows Sockets behind the fleet's seam.
#include "net/fleet_socket.hpp"
#include "net/socket_layer_rules.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which they need.
#include <iphlpapi.h>
#include <mswsock.h>

#include <cstring>

namespace e2r::platform {

namespace {

// WSARecvMsg is reached through the socket layer at run time; null where it is missing.
LPFN_WSARECVMSG recvMsg = nullptr;

// Does the same work as the POSIX side with Windows Sockets: lists IPv4 addresses, opens a
// non-blocking broadcast UDP socket, and receives and sends datagrams on it. openFleetSocket looks
// up WSARecvMsg and stores it in recvMsg, which the whole file shares; receiveWithInterface uses
// it to learn the arrival interface and falls back to recvfrom without it. Errors come from
// WSAGetLastError, or from the return value of GetAdaptersAddresses, and are turned into outcomes
// and readable text. Nothing here calls WSAStartup, which Windows requires before the first socket
// call.
std::string systemText(int error) {
    char text[512] = {};
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    std::string out(text, n);
    // System messages usually end in a full stop and a line break: "Access is denied." followed by
    // CR and LF loses LF, CR and the stop in turn.
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    // FormatMessageA returns 0 when it has no text for the code, so the number is shown instead.
    if (out.empty())
        out = "error " + std::to_string(error);
    return out;
}

// Also used when the socket cannot be created, not only for bind.
BindFailure failureOf(int error) {
    if (error == WSAEACCES)
        return BindFailure::PermissionDenied;
    if (error == WSAEADDRINUSE)
        return BindFailure::AddressInUse;
    return BindFailure::Other;
}

// Converts in two calls, of which the first only measures. With a length of -1 the count includes
// the terminator, so "Ethernet" measures 9 and ends as 8 bytes. A size of 1 is an empty name and 0
// a failure; both give an empty string.
std::string utf8(const wchar_t* wide) {
    if (wide == nullptr)
        return "";
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return "";
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), size, nullptr, nullptr);
    out.pop_back(); // the terminator
    return out;
}

// Sets the leading bits from the top bit of the first byte on. For a prefix of 20, bits 16 to 19
// add 0x80, 0x40, 0x20 and 0x10 to the third byte, which gives 255.255.240.0. A prefix above 32
// gives all ones, so the index stays within the four bytes.
Ipv4 maskOfPrefix(unsigned prefix) {
    Ipv4 mask{};
    for (unsigned bit = 0; bit < 32 && bit < prefix; ++bit)
        mask[bit / 8] = static_cast<std::uint8_t>(mask[bit / 8] | (0x80U >> (bit % 8)));
    return mask;
}

} // namespace

bool listInterfaces(std::vector<InterfaceInfo>& out, std::string& error) {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    std::vector<unsigned char> buffer(16384);
    // Starts as an overflow so that the loop is entered the first time.
    ULONG result = ERROR_BUFFER_OVERFLOW;
    // The list may grow between the calls; a few tries are enough.
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        ULONG size = static_cast<ULONG>(buffer.size());
        result = GetAdaptersAddresses(
            AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
        // size now holds what the call needed, and the extra 4096 bytes allow for growth before
        // the next try. If the fourth try overflows too, the result is reported as an error below.
        if (result == ERROR_BUFFER_OVERFLOW)
            buffer.resize(size + 4096);
    }
    // A host without any matching address gives an empty list, not an error.
    if (result == ERROR_NO_DATA)
        return true;
    if (result != NO_ERROR) {
        error = systemText(static_cast<int>(result));
        return false;
    }
    // The entries and the names and addresses they point to all lie inside buffer, so it must not
    // be resized or freed during this walk.
    for (const auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
         a = a->Next) {
        for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr;
             u = u->Next) {
            const SOCKADDR* sa = u->Address.lpSockaddr;
            if (sa == nullptr || sa->sa_family != AF_INET)
                continue;
            sockaddr_in in{};
            std::memcpy(&in, sa, sizeof in);
            InterfaceInfo info;
            info.name = utf8(a->FriendlyName);
            info.index = a->IfIndex;
            std::memcpy(info.address.data(), &in.sin_addr, 4);
            info.mask = maskOfPrefix(u->OnLinkPrefixLength);
            info.up = a->OperStatus == IfOperStatusUp;
            info.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
            // The system gives an index of 0 where IPv4 is not available on the adapter, and a
            // listed entry must never have it.
            if (info.index != 0)
                out.push_back(info);
        }
    }
    return true;
}

FleetSocket openFleetSocket(std::uint16_t port, long receiveBuffer) {
    FleetSocket result;
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) {
        const int error = WSAGetLastError();
        result.failure = failureOf(error);
        result.systemText = systemText(error);
        return result;
    }
    BOOL on = TRUE;
    u_long nonBlocking = 1;
    if (setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on) !=
            0 ||
        ioctlsocket(s, static_cast<long>(FIONBIO), &nonBlocking) != 0) {
        const int error = WSAGetLastError();
        result.failure = BindFailure::Other;
        result.systemText = systemText(error);
        closesocket(s);
        return result;
    }
    const int asked = receiveBuffer > 0x7fffffffL ? 0x7fffffff : static_cast<int>(receiveBuffer);
    // Without these the buffer and the arrival interface are merely unknown: not fatal.
    (void)setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&asked), sizeof asked);
    (void)setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&asked), sizeof asked);
    // A sweep's request to a silent address draws a port-unreachable, which Windows would
    // report at the next receive as a reset of this connectionless socket.
    BOOL reportResets = FALSE;
    DWORD bytes = 0;
    (void)WSAIoctl(s, SIO_UDP_CONNRESET, &reportResets, sizeof reportResets, nullptr, 0, &bytes,
                   nullptr, nullptr);
    const DWORD pktinfo = 1;
    const bool pktinfoOn = setsockopt(s, IPPROTO_IP, IP_PKTINFO,
                                      reinterpret_cast<const char*>(&pktinfo), sizeof pktinfo) == 0;
    GUID recvMsgId = WSAID_WSARECVMSG;
    recvMsg = nullptr;
    if (pktinfoOn && WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &recvMsgId, sizeof recvMsgId,
                              &recvMsg, sizeof recvMsg, &bytes, nullptr, nullptr) != 0)
        recvMsg = nullptr;
    result.arrivalInterfaceKnown = pktinfoOn && recvMsg != nullptr;
    // The port is this program's alone while it runs: no other program may bind it beside
    // (SO_REUSEADDR on it would let one take its datagrams).
    const BOOL exclusive = TRUE;
    (void)setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof exclusive);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        const int error = WSAGetLastError();
        result.failure = failureOf(error);
        result.systemText = systemText(error);
        closesocket(s);
        return result;
    }
    int granted = 0;
    int length = sizeof granted;
    if (getsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted), &length) == 0)
        result.receiveBufferGranted = granted;
    result.socket = static_cast<SocketHandle>(s);
    return result;
}

void closeFleetSocket(FleetSocket& s) {
    if (s.socket != NoSocket)
        closesocket(static_cast<SOCKET>(s.socket));
    s.socket = NoSocket;
}

ReceiveOutcome receiveWithInterface(const FleetSocket& s, std::uint8_t* buffer,
                                    std::size_t capacity, Arrival& out) {
    const SOCKET sock = static_cast<SOCKET>(s.socket);
    sockaddr_in from{};
    long returned = 0;
    int error = 0;
    out.interfaceIndex = 0;
    if (s.arrivalInterfaceKnown && recvMsg != nullptr) {
        char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
        WSABUF data{static_cast<ULONG>(capacity), reinterpret_cast<char*>(buffer)};
        WSAMSG m{};
        m.name = reinterpret_cast<sockaddr*>(&from);
        m.namelen = sizeof from;
        m.lpBuffers = &data;
        m.dwBufferCount = 1;
        m.Control.buf = control;
        m.Control.len = sizeof control;
        DWORD received = 0;
        if (recvMsg(sock, &m, &received, nullptr, nullptr) != 0) {
            returned = -1;
            error = WSAGetLastError();
        } else {
            returned = static_cast<long>(received);
        }
        // WSAEMSGSIZE means that the datagram was longer than the buffer and its first part was
        // delivered, so the control message is read in that case too.
        if (returned >= 0 || error == WSAEMSGSIZE) {
            for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&m); c != nullptr; c = WSA_CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    IN_PKTINFO info{};
                    std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
                    out.interfaceIndex = static_cast<std::uint32_t>(info.ipi_ifindex);
                }
            }
        }
    } else {
        int fromLength = sizeof from;
        const int n = recvfrom(sock, reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
        returned = n;
        error = n < 0 ? WSAGetLastError() : 0;
    }
    // Tested ahead of receiveResultOf, so that an empty queue is not taken for a failure.
    if (returned < 0 && error == WSAEWOULDBLOCK)
        return ReceiveOutcome::NothingWaiting;
    // The length comes from receiveResultOf, not from returned, which is -1 after WSAEMSGSIZE. The
    // rest of out is filled only when it says that a datagram was received.
    const ReceiveResult result = receiveResultOf(returned, error, capacity);
    if (!result.received)
        return ReceiveOutcome::Failed;
    out.length = result.length;
    std::memcpy(out.from.data(), &from.sin_addr, 4);
    out.fromPort = ntohs(from.sin_port);
    return ReceiveOutcome::Received;
}

SendOutcome sendFleetDatagram(const FleetSocket& s, const std::uint8_t* bytes, std::size_t length,
                              const Ipv4& to, std::uint16_t port, std::string& text) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, to.data(), 4);
    const int n =
        sendto(static_cast<SOCKET>(s.socket), reinterpret_cast<const char*>(bytes),
               static_cast<int>(length), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n != SOCKET_ERROR)
        return SendOutcome::Sent;
    // Taken before systemText runs, because the calls in there may replace the last error. On
    // success text is left as it was.
    const int error = WSAGetLastError();
    text = systemText(error);
    switch (error) {
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAEADDRNOTAVAIL:
        return SendOutcome::NoRoute;
    case WSAEACCES:
        return SendOutcome::NotPermitted;
    default:
        return SendOutcome::Failed;
    }
}

BindCapability bindCapability() {
    return {}; // no privileged ports on Windows
}

} // namespace e2r::platform
