// The state file that marks this program's neighbour pins where the system keeps no mark
// (Windows): what a killed run leaves must read back as the pins it made.
#include "net/pin_records.hpp"

#include <gtest/gtest.h>

namespace e2r::platform {
namespace {

const NeighbourPin a{7, {192, 168, 1, 254}, {0x00, 0x08, 0xdc, 0x10, 0x00, 0x01}};
const NeighbourPin b{12, {10, 20, 1, 255}, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};

TEST(PinRecords, AddedAndRemovedByInterfaceAndAddress) {
    std::string text = withPinRecord("", a);
    EXPECT_EQ(text, "7 192.168.1.254 00:08:dc:10:00:01\n");
    text = withPinRecord(text, b);
    text = withPinRecord(text, a); // once
    EXPECT_EQ(readPinRecords(text), (std::vector<NeighbourPin>{a, b}));
    // The entry is the table's by interface and address, whatever MAC it was made with.
    NeighbourPin sameEntry = a;
    sameEntry.mac[5] = 0x02;
    EXPECT_EQ(readPinRecords(withoutPinRecord(text, sameEntry)), (std::vector<NeighbourPin>{b}));
    NeighbourPin otherInterface = a;
    otherInterface.interfaceIndex = 8;
    EXPECT_EQ(readPinRecords(withoutPinRecord(text, otherInterface)).size(), 2u);
}

TEST(PinRecords, LinesThatAreNoPinAreSkipped) {
    const std::string text = "7 192.168.1.254 00:08:dc:10:00:01\n"
                             "0 192.168.1.254 00:08:dc:10:00:01\n"     // no interface 0
                             "7 192.168.1.256 00:08:dc:10:00:01\n"     // not an address
                             "7 192.168.1.1 00:08:dc:10:00:01 extra\n" // more than a pin
                             "garbage\n"
                             "12 10.20.1.255 aa:bb:cc:dd:ee:f"; // cut short by a kill
    EXPECT_EQ(readPinRecords(text), (std::vector<NeighbourPin>{a}));
}

} // namespace
} // namespace e2r::platform
