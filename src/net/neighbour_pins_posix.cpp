// Neighbour pins on Linux through rtnetlink: RTM_NEWNEIGH with NUD_PERMANENT and this
// program's protocol mark, RTM_DELNEIGH, and a dump (RTM_GETNEIGH) filtered by the mark.
#include "net/capability_rules.hpp"
#include "net/neighbour_pins.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstring>

namespace e2r::platform {

namespace {

// Adds, removes and lists permanent IPv4 neighbour entries by exchanging netlink messages with the
// kernel, and checks or drops the capability this needs. Each operation opens its own RouteSocket,
// builds a Request with neighbourRequest and addAttribute, seals it, sends it and reads the answer
// through eachMessage. Adding and removing wait for one acknowledgement, while listing reads
// batches until the dump ends. The order matters: seal comes after the last attribute, since it
// writes the final length. No state is kept between operations; the kernel's table holds it.
constexpr int CapNetAdmin = 12; // the capability's number in the kernel's sets

// Netlink's lengths are kept in multiples of 4; the header's macros are written with C
// casts, so the few steps needed are spelled out here.
constexpr std::size_t align4(std::size_t n) {
    // Rounds up: 10 gives 13 with its low two bits cleared, which is 12, and 12 stays 12.
    return (n + 3) & ~std::size_t{3};
}
// With Linux's layouts these three come to 16, 12 and 4 bytes, and they serve as offsets for both
// building and reading messages.
constexpr std::size_t HeaderSpace = align4(sizeof(nlmsghdr));
constexpr std::size_t NeighbourSpace = align4(sizeof(ndmsg));
constexpr std::size_t AttributeSpace = align4(sizeof(rtattr));

// One request: the header, the neighbour message and its attributes, as bytes.
struct Request {
    // Zeroed, so the padding after an attribute is zero as well. Requests must fit: the largest
    // one built here takes 16 + 12 bytes, then 8 for the address, 12 for the Ethernet address and
    // 8 for the mark, 56 in all.
    std::array<char, 128> bytes{};
    std::size_t length = 0;
};

// rta_len holds the size without padding, while the next attribute starts at a multiple of 4. A
// 6-byte Ethernet address gives rta_len 10 and moves length on by 12.
void addAttribute(Request& r, unsigned short type, const void* data, std::size_t length) {
    rtattr attribute{};
    attribute.rta_type = type;
    attribute.rta_len = static_cast<unsigned short>(AttributeSpace + length);
    std::memcpy(r.bytes.data() + r.length, &attribute, sizeof attribute);
    std::memcpy(r.bytes.data() + r.length + AttributeSpace, data, length);
    r.length += align4(attribute.rta_len);
}

// Leaves room for the header, writes the neighbour message and the address behind it, and fills in
// the header last with its length still 0. A null pin leaves interface and state at 0, which makes
// a dump cover the IPv4 entries of every interface.
Request neighbourRequest(unsigned short type, unsigned short flags, const NeighbourPin* pin) {
    Request r;
    ndmsg neighbour{};
    neighbour.ndm_family = AF_INET;
    if (pin != nullptr) {
        neighbour.ndm_ifindex = static_cast<int>(pin->interfaceIndex);
        neighbour.ndm_state = NUD_PERMANENT;
    }
    std::memcpy(r.bytes.data() + HeaderSpace, &neighbour, sizeof neighbour);
    r.length = HeaderSpace + NeighbourSpace;
    if (pin != nullptr)
        addAttribute(r, NDA_DST, pin->address.data(), pin->address.size());
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | flags);
    // A fixed number will do, since each socket carries a single request and the replies are not
    // matched by number.
    header.nlmsg_seq = 1;
    std::memcpy(r.bytes.data(), &header, sizeof header);
    return r;
}

// Sets the header's length once every attribute is in.
void seal(Request& r) {
    const auto length = static_cast<std::uint32_t>(r.length);
    std::memcpy(r.bytes.data() + offsetof(nlmsghdr, nlmsg_len), &length, sizeof length);
}

using Batch = std::array<char, 32768>;

// Calls f(header, payload, payload length) for each message of a batch of `length` bytes
// until f returns false.
template <class F> void eachMessage(const Batch& batch, std::size_t length, F f) {
    std::size_t at = 0;
    while (at + sizeof(nlmsghdr) <= length) {
        nlmsghdr h{};
        std::memcpy(&h, batch.data() + at, sizeof h);
        // A length of 0 would keep the walk on the same spot for ever, and one that runs past the
        // end would read beyond the received bytes; either ends the walk.
        if (h.nlmsg_len < HeaderSpace || at + h.nlmsg_len > length)
            return;
        if (!f(h, batch.data() + at + HeaderSpace, h.nlmsg_len - HeaderSpace))
            return;
        at += align4(h.nlmsg_len);
    }
}

// The errno value of an NLMSG_ERROR message's payload (0: success).
int errorOf(const char* payload, std::size_t length) {
    nlmsgerr e{};
    if (length < sizeof e.error)
        return EIO;
    std::memcpy(&e.error, payload, sizeof e.error);
    // The kernel sends the errno value negated: -2 becomes 2, which is ENOENT.
    return -e.error;
}

// Owns one descriptor for the length of one operation; copying is barred because two owners would
// close it twice. open must be called straight after construction, since it reports the errno that
// socket() left behind in the constructor.
class RouteSocket {
  public:
    RouteSocket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~RouteSocket() {
        if (fd_ >= 0)
            close(fd_);
    }
    RouteSocket(const RouteSocket&) = delete;
    RouteSocket& operator=(const RouteSocket&) = delete;
    bool open(std::string& error) const {
        if (fd_ < 0)
            error = std::strerror(errno);
        return fd_ >= 0;
    }
    bool send(const Request& r, std::string& error) const {
        sockaddr_nl kernel{};
        // nl_pid stays 0, which is the kernel's own address.
        kernel.nl_family = AF_NETLINK;
        if (sendto(fd_, r.bytes.data(), r.length, 0, reinterpret_cast<const sockaddr*>(&kernel),
                   sizeof kernel) < 0) {
            error = std::strerror(errno);
            return false;
        }
        return true;
    }
    // Reads one batch of replies into `buffer`; its length, or -1 with the reason.
    ssize_t receive(Batch& buffer, std::string& error) const {
        for (;;) {
            const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                error = std::strerror(errno);
            return n;
        }
    }
    // The kernel's answer to a request sent with NLM_F_ACK: 0 or an errno value.
    int acknowledgement(std::string& error) const {
        Batch buffer{};
        const ssize_t n = receive(buffer, error);
        if (n < 0)
            return EIO;
        // This code and text stand if the batch holds no NLMSG_ERROR message. Success comes as
        // that type too, with the value 0, so the type alone does not mean a failure.
        int code = EIO;
        error = "the kernel did not answer";
        eachMessage(buffer, static_cast<std::size_t>(n),
                    [&](const nlmsghdr& h, const char* payload, std::size_t length) {
                        if (h.nlmsg_type != NLMSG_ERROR)
                            return true;
                        code = errorOf(payload, length);
                        error = code == 0 ? "" : std::strerror(code);
                        return false;
                    });
        return code;
    }

  private:
    int fd_;
};

} // namespace

PinRight neighbourPinRight() {
    PinRight right;
    char status[8192];
    std::size_t length = 0;
    const int f = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (f >= 0) {
        for (;;) {
            // Once the buffer is full the count asked for is 0, read returns 0 and the loop ends.
            const ssize_t n = read(f, status + length, sizeof status - length);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            length += static_cast<std::size_t>(n);
        }
        close(f);
    }
    bool has = false;
    // Both are needed: the return value says whether the set could be read, and has whether the
    // capability is in it.
    if (statusSetHas(status, length, "CapEff", CapNetAdmin, has) && has) {
        right.held = true;
        return right;
    }
    right.cause = "changing the neighbour table needs the capability CAP_NET_ADMIN, which "
                  "this process does not have";
    right.remedy = "Run it as root, or give the binary the capability:\n"
                   "  sudo setcap cap_net_admin,cap_net_bind_service=+ep $(command -v "
                   "e2r-fleet)";
    return right;
}

void giveUpNeighbourPinRight() {
    // pid stays 0, which names the calling thread; threads it starts later inherit the reduced
    // sets.
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, sets) != 0)
        return;
    const std::uint32_t bit = std::uint32_t{1} << CapNetAdmin; // in the first word
    sets[0].effective &= ~bit;
    // If the bit stayed in the permitted set, the thread could raise it into the effective set
    // again.
    sets[0].permitted &= ~bit;
    sets[0].inheritable &= ~bit;
    syscall(SYS_capset, &header, sets);
}

bool addNeighbourPin(const NeighbourPin& pin, std::string& error) {
    RouteSocket s;
    if (!s.open(error))
        return false;
    // CREATE together with REPLACE makes a missing entry and overwrites one that exists for this
    // address and interface, such as one learnt by ARP. ACK makes the kernel answer a success too;
    // without it acknowledgement would wait for a message that never comes.
    Request r = neighbourRequest(RTM_NEWNEIGH, NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, &pin);
    addAttribute(r, NDA_LLADDR, pin.mac.data(), pin.mac.size());
    const std::uint8_t protocol = NeighbourPinProtocol;
    addAttribute(r, NDA_PROTOCOL, &protocol, sizeof protocol);
    seal(r);
    return s.send(r, error) && s.acknowledgement(error) == 0;
}

bool removeNeighbourPin(const NeighbourPin& pin, std::string& error) {
    RouteSocket s;
    if (!s.open(error))
        return false;
    // The kernel finds the entry by interface and address, so neither the Ethernet address nor the
    // mark is sent.
    Request r = neighbourRequest(RTM_DELNEIGH, NLM_F_ACK, &pin);
    seal(r);
    if (!s.send(r, error))
        return false;
    const int code = s.acknowledgement(error);
    // acknowledgement has already put the kernel's reason into error, so it is cleared before
    // success is returned.
    if (code == ENOENT || code == ESRCH) {
        error.clear();
        return true;
    }
    return code == 0;
}

// One dumped entry: this program's pin, or nothing.
bool pinOfEntry(const char* payload, std::size_t length, NeighbourPin& pin) {
    ndmsg entry{};
    if (length < sizeof entry)
        return false;
    std::memcpy(&entry, payload, sizeof entry);
    if (entry.ndm_family != AF_INET || (entry.ndm_state & NUD_PERMANENT) == 0)
        return false;
    // pin is filled in as the parts are found, so after a false return it may be half written; the
    // caller passes a fresh one for each message.
    pin.interfaceIndex = static_cast<std::uint32_t>(entry.ndm_ifindex);
    bool ours = false, hasAddress = false, hasMac = false;
    std::size_t at = NeighbourSpace;
    while (at + sizeof(rtattr) <= length) {
        rtattr a{};
        std::memcpy(&a, payload + at, sizeof a);
        // The same guard as in eachMessage: too short a length would stop the walk from advancing,
        // too long a one would leave the payload.
        if (a.rta_len < sizeof a || at + a.rta_len > length)
            break;
        const char* data = payload + at + AttributeSpace;
        const std::size_t size = a.rta_len - AttributeSpace;
        // Sizes must match exactly before anything is copied. An entry without the protocol
        // attribute leaves ours false and is passed over.
        if (a.rta_type == NDA_PROTOCOL && size == 1)
            ours = static_cast<std::uint8_t>(data[0]) == NeighbourPinProtocol;
        else if (a.rta_type == NDA_DST && size == pin.address.size()) {
            std::memcpy(pin.address.data(), data, size);
            hasAddress = true;
        } else if (a.rta_type == NDA_LLADDR && size == pin.mac.size()) {
            std::memcpy(pin.mac.data(), data, size);
            hasMac = true;
        }
        at += align4(a.rta_len);
    }
    return ours && hasAddress && hasMac;
}

bool listOwnNeighbourPins(std::vector<NeighbourPin>& out, std::string& error) {
    RouteSocket s;
    if (!s.open(error))
        return false;
    // No acknowledgement is asked for: a dump ends with an NLMSG_DONE message, possibly several
    // batches later.
    Request r = neighbourRequest(RTM_GETNEIGH, NLM_F_DUMP, nullptr);
    seal(r);
    if (!s.send(r, error))
        return false;
    Batch buffer{};
    for (;;) {
        const ssize_t n = s.receive(buffer, error);
        if (n <= 0)
            return n == 0;
        bool done = false, failed = false;
        eachMessage(buffer, static_cast<std::size_t>(n),
                    [&](const nlmsghdr& h, const char* payload, std::size_t length) {
                        if (h.nlmsg_type == NLMSG_DONE) {
                            done = true;
                            return false;
                        }
                        if (h.nlmsg_type == NLMSG_ERROR) {
                            error = std::strerror(errorOf(payload, length));
                            failed = true;
                            return false;
                        }
                        NeighbourPin pin;
                        if (h.nlmsg_type == RTM_NEWNEIGH && pinOfEntry(payload, length, pin))
                            out.push_back(pin);
                        return true;
                    });
        // Pins found before the failure remain in out.
        if (failed)
            return false;
        if (done)
            return true;
    }
}

} // namespace e2r::platform
