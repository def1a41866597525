/*
 * Collects distinct address and MAC pairs as records arrive, then groups them by address to find
 * those that answered with more than one MAC. note may be called at any time; warnings works on a
 * sorted copy and leaves the log unchanged.
 */
#include "fleet/writes/answer_log.hpp"

#include "fleet/values/ipv4.hpp"
#include "fleet/values/text.hpp"

#include <algorithm>

namespace e2r::fleet {

void AnswerLog::note(const Ipv4& sender, const std::uint8_t* bytes, std::size_t length) {
    // The length is checked before the MAC is read at its offset in the record.
    if (bytes == nullptr || length != ConfigSize)
        return;
    Mac mac{};
    std::copy(bytes + cfg::macAddress, bytes + cfg::macAddress + mac.size(), mac.begin());
    const std::pair<Ipv4, Mac> entry{sender, mac};
    if (std::find(seen_.begin(), seen_.end(), entry) == seen_.end())
        seen_.push_back(entry);
}

std::vector<std::string> AnswerLog::warnings() const {
    std::vector<std::pair<Ipv4, Mac>> sorted = seen_;
    // Sorting by address puts equal ones side by side, which the grouping below needs; the MAC
    // order makes the text independent of arrival order.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first)
            return ipv4Number(a.first) < ipv4Number(b.first);
        return a.second < b.second;
    });
    std::vector<std::string> out;
    // Each round takes one address's whole group and jumps to its end. With A/m1, A/m2, B/m3 the
    // first group is 0 to 2 and warns, the second is 2 to 3 and does not.
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t end = i;
        std::string macs;
        while (end < sorted.size() && sorted[end].first == sorted[i].first) {
            macs += " " + macText(sorted[end].second);
            ++end;
        }
        if (end - i > 1)
            out.push_back(ipv4Text(sorted[i].first) + " answered with " + std::to_string(end - i) +
                          " MACs:" + macs +
                          "; it is a duplicate-ip: a request to it reaches whichever one ARP "
                          "picks.");
        i = end;
    }
    return out;
}

} // namespace e2r::fleet
