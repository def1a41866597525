// Which MACs the records that came from each address carried, for the commands that do
// not scan (get, set): an address answered by two MACs is one the scan would call
// duplicate-ip, and a request to it reaches whichever module ARP picks.
#pragma once

#include "protocol/records.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace e2r::fleet {

class AnswerLog {
  public:
    // A datagram from `sender`: only a whole record counts.
    void note(const Ipv4& sender, const std::uint8_t* bytes, std::size_t length);
    // One sentence per address whose records carried two or more MACs, by address.
    std::vector<std::string> warnings() const;

  private:
    std::vector<std::pair<Ipv4, Mac>> seen_; // each pair once
};

} // namespace e2r::fleet
