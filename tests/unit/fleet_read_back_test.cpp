// Where the read-back after a store asks: at the new address only when the store moves a
// module that keeps a fixed address.
#include "fleet/writes/read_back.hpp"

#include <gtest/gtest.h>

namespace e2r::fleet {
namespace {

ModuleConfig at(Ipv4 address, bool dhcp) {
    ModuleConfig c;
    writeField<4>(c.bytes, cfg::ipAddress, address);
    c.bytes[cfg::dhcpFlags] = dhcp ? 1 : 0;
    return c;
}

struct Case {
    const char* what;
    ModuleConfig before;
    ModuleConfig stored;
    Ipv4 storedAt;
    Ipv4 askedAt;
};

TEST(ReadBack, AsksWhereTheModuleAnswersAfterTheStore) {
    const Ipv4 old{10, 20, 0, 7}, moved{10, 20, 0, 70}, sender{10, 20, 0, 8};
    const Case cases[] = {
        {"address unchanged", at(old, false), at(old, false), old, old},
        {"moved, fixed address", at(old, false), at(moved, false), old, moved},
        {"moved onto DHCP", at(old, false), at(moved, true), old, old},
        {"DHCP switched on", at(old, false), at(old, true), old, old},
        {"DHCP switched off and moved", at(old, true), at(moved, false), old, moved},
        // On DHCP it answered at its lease; off, it takes the address its record held all
        // along.
        {"DHCP switched off, field kept", at(moved, true), at(moved, false), old, moved},
        {"DHCP kept on, field changed", at(old, true), at(moved, true), sender, sender},
        // Talked to where it answers from: an unchanged field does not move it there.
        {"reply from elsewhere", at(old, false), at(old, false), sender, sender},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readBackAddress(c.before, c.stored, c.storedAt), c.askedAt) << c.what;
}

} // namespace
} // namespace e2r::fleet
