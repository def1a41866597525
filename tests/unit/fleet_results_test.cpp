// The words of the results and findings, as the manual gives them, what each result means
// for the exit status, and the lines that name the modules to look at.
#include "fleet/values/findings.hpp"
#include "fleet/writes/results.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2r::fleet {
namespace {

// A table checks three functions together, so a result whose word, exit status or failed count
// changes fails beside its own name.
TEST(WriteResults, EachNamesItsWordAndWhatItCountsAs) {
    struct Case {
        WriteResult result;
        const char* name;
        bool endedAsAsked; // false: the run's exit status is 1
        bool failure;      // its reason always shown, counted as failed
    };
    // The two flags are not opposites: NotYetSeen and NotAttempted are false in both, so such a
    // row makes the exit status 1 without being counted as failed.
    const Case cases[] = {
        {WriteResult::Changed, "changed", true, false},
        {WriteResult::Unchanged, "unchanged", true, false},
        {WriteResult::WouldChange, "would-change", true, false},
        {WriteResult::Failed, "failed", false, true},
        {WriteResult::NotFound, "not-found", false, true},
        {WriteResult::NotYetSeen, "not-yet-seen", false, false},
        {WriteResult::NotAttempted, "not-attempted", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resultName(c.result), c.name);
        EXPECT_EQ(endedAsAsked(c.result), c.endedAsAsked);
        EXPECT_EQ(isFailure(c.result), c.failure);
    }
}

TEST(Findings, EachNamesItsWord) {
    const std::pair<Finding, const char*> cases[] = {
        {Finding::DuplicateIp, "duplicate-ip"},
        {Finding::DuplicateMac, "duplicate-mac"},
        {Finding::AddressMismatch, "address-mismatch"},
        {Finding::OutsideSubnet, "outside-subnet"},
        {Finding::Dhcp, "dhcp"},
    };
    for (const auto& [finding, name] : cases)
        EXPECT_EQ(findingName(finding), name);
    // The words come back in the order the findings were given.
    EXPECT_EQ(findingNames({Finding::Dhcp, Finding::DuplicateIp}),
              (std::vector<std::string>{"dhcp", "duplicate-ip"}));
    // The reason for a shared address is the same word as the DuplicateIp finding, so the two have
    // to change together.
    EXPECT_EQ(sharedAddressReason(), "duplicate-ip");
}

TEST(WriteResults, ProblemLinesNameFailedMissingAndNotYetSeenModules) {
    const Mac mac{0, 8, 0xDC, 0, 0, 1};
    const Ipv4 ip{10, 20, 0, 7};
    // Seven rows give four lines, in row order: rows 1 to 4. Changed, NotAttempted and WouldChange
    // give none.
    std::vector<ResultRow> rows(7);
    // A reason alone makes no line: this row has one, but its result is Changed.
    rows[0] = {mac, ip, WriteResult::Changed, {Field::Name}, "the acknowledgement was lost", {}};
    rows[1] = {mac, ip, WriteResult::Failed, {}, "not acknowledged", {}};
    // Without an address the line starts with the MAC and drops the " at "; the next row, without
    // a MAC, starts with the address.
    rows[2] = {mac, std::nullopt, WriteResult::NotFound, {}, "not found", {}};
    rows[3] = {std::nullopt, ip, WriteResult::Failed, {}, "no reply to the fetch", {}};
    rows[4] = {mac, ip, WriteResult::NotYetSeen, {Field::Ip}, "not yet seen, 10.20.0.70", {}};
    rows[5] = {mac, ip, WriteResult::NotAttempted, {}, "", {}};
    rows[6] = {mac, ip, WriteResult::WouldChange, {Field::Ip}, "", {}};
    EXPECT_EQ(problemLines(rows), (std::vector<std::string>{
                                      "00:08:dc:00:00:01 at 10.20.0.7: failed: not acknowledged",
                                      "00:08:dc:00:00:01: not-found: not found",
                                      "10.20.0.7: failed: no reply to the fetch",
                                      "00:08:dc:00:00:01 at 10.20.0.7: not-yet-seen: not yet "
                                      "seen, 10.20.0.70",
                                  }));
}

} // namespace
} // namespace e2r::fleet
