// The records get and set receive, by the address they came from: two MACs at one address
// is a duplicate address, whatever the fetch took.
#include "fleet/writes/answer_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2r::fleet {
namespace {

ModuleConfig recordOf(std::uint8_t tail) {
    ModuleConfig c;
    writeField<6>(c.bytes, cfg::macAddress, Mac{0, 8, 0xDC, 0, 0, tail});
    return c;
}

TEST(AnswerLog, AnAddressAnsweredWithTwoMacsIsNamedOnce) {
    AnswerLog log;
    const ModuleConfig one = recordOf(1), two = recordOf(2), three = recordOf(3);
    const Ipv4 shared{192, 168, 7, 90}, alone{192, 168, 7, 50};
    log.note(shared, one.bytes.data(), ConfigSize);
    log.note(alone, three.bytes.data(), ConfigSize);
    log.note(shared, two.bytes.data(), ConfigSize);
    log.note(shared, one.bytes.data(), ConfigSize); // a retry's second copy
    log.note(alone, two.bytes.data(), 1);           // an acknowledgement: no record
    log.note(alone, two.bytes.data(), 26);          // a search reply: not a fetch's answer
    EXPECT_EQ(log.warnings(),
              (std::vector<std::string>{
                  "192.168.7.90 answered with 2 MACs: 00:08:dc:00:00:01 00:08:dc:00:00:02; it "
                  "is a duplicate-ip: a request to it reaches whichever one ARP picks."}));
}

} // namespace
} // namespace e2r::fleet
