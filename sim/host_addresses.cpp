/*
 * Looks up the modules' addresses among the IPv4 addresses of the host's interfaces. The interface
 * list is fetched once and walked for every lookup; the first address not found ends the check,
 * with a message naming the module's line.
 */
#include "host_addresses.hpp"

#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace e2r::sim {

bool checkHostAddresses(const ModuleSet& set, const char* modulesPath, std::string& error) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        error = std::string("cannot list the host's addresses: ") + std::strerror(errno);
        return false;
    }
    auto isLocal = [list](const Ipv4& a) {
        for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            // An entry may come without an address, so the pointer is tested before the family is
            // read.
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET)
                continue;
            sockaddr_in address{};
            std::memcpy(&address, i->ifa_addr, sizeof address);
            // Both sides hold the address in network order, first dotted number first, so the
            // bytes compare directly.
            if (std::memcmp(&address.sin_addr.s_addr, a.data(), a.size()) == 0)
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
    // isLocal walks this list until the last lookup; the loops stop through `ok` and do not
    // return, so the list is freed on failure too.
    freeifaddrs(list);
    return ok;
}

} // namespace e2r::sim
