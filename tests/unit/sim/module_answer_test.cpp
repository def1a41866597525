// What a module decides about a datagram: the request it is, who hears it, whether and how
// it is answered, and the bytes of the reply.
#include "module_answer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace e2r::sim {
namespace {

const Endpoint requester{Ipv4{10, 0, 0, 33}, 1022};

// Parses one module line into a fresh entry. ASSERT cannot be used in a function that returns a
// value, so a line that does not parse is reported with the parser's error and the test goes on
// with the entry as it is.
std::unique_ptr<ModuleEntry> moduleFrom(const std::string& line, std::size_t n = 1) {
    auto m = std::make_unique<ModuleEntry>();
    std::string error;
    EXPECT_TRUE(parseModuleLine(line, n, *m, error)) << line << ": " << error;
    return m;
}

// A full store request: the code and then 48 record bytes counting up from `first`, 49 bytes in
// all. Different values of `first` give records that can be told apart.
std::vector<std::uint8_t> storeRequest(std::uint8_t first) {
    std::vector<std::uint8_t> bytes{StoreRequestCode};
    for (std::size_t i = 0; i < ConfigSize; ++i)
        bytes.push_back(static_cast<std::uint8_t>(first + i));
    return bytes;
}

// `kind` has a meaning only where `isRequest` is true; in the other rows it is a filler and is not
// compared.
struct KindCase {
    std::vector<std::uint8_t> bytes;
    bool isRequest;
    RequestKind kind;
};

TEST(SimRequestKind, OnlyTheExactRequestsCount) {
    // One byte less and one byte more than the 49 of a real store request, so the length check is
    // tested on both sides.
    std::vector<std::uint8_t> shortStore = storeRequest(0);
    shortStore.pop_back();
    std::vector<std::uint8_t> longStore = storeRequest(0);
    longStore.push_back(0);
    // The code alone is not enough: 0x9A without its record is refused, and so are a search or
    // fetch code with a second byte behind it.
    const KindCase cases[] = {
        {{0x76}, true, RequestKind::Search},         {{0x88}, true, RequestKind::Fetch},
        {storeRequest(0), true, RequestKind::Store}, {{}, false, RequestKind::Search},
        {{0x76, 0x76}, false, RequestKind::Search},  {{0x88, 0x00}, false, RequestKind::Search},
        {{0x9A}, false, RequestKind::Search},        {shortStore, false, RequestKind::Search},
        {longStore, false, RequestKind::Search},     {{0xAB}, false, RequestKind::Search},
        {{0x77}, false, RequestKind::Search},
    };
    for (const KindCase& c : cases) {
        RequestKind kind = RequestKind::Search;
        const bool taken = requestKindOf(c.bytes.data(), c.bytes.size(), kind);
        EXPECT_EQ(taken, c.isRequest) << c.bytes.size() << " bytes";
        if (c.isRequest) {
            EXPECT_EQ(kind, c.kind) << c.bytes.size() << " bytes";
        }
    }
}

TEST(SimAudience, TheAddressedModuleOrEveryoneForASearch) {
    auto set = std::make_unique<ModuleSet>();
    // Out of address order, so that the index has to sort.
    const char* lines[] = {"ip=10.0.0.9", "ip=10.0.0.5", "ip=10.0.0.6 reply-port=5000"};
    for (const char* line : lines) {
        std::string error;
        // Each line is parsed straight into the next free slot, and the count goes up only after
        // that succeeded, so the set never counts an entry that failed to parse.
        ASSERT_TRUE(parseModuleLine(line, set->count + 1, set->modules[set->count], error));
        ++set->count;
    }
    auto index = std::make_unique<AddressIndex>();
    // The index is built once all three modules are in the set, as it is made from the set's
    // contents at this point.
    buildAddressIndex(*set, *index);

    struct Case {
        RequestKind kind;
        Ipv4 destination;
        std::uint16_t port;
        Audience audience;
        std::size_t module; // for OneModule
    };
    const Case cases[] = {
        {RequestKind::Search, {10, 0, 0, 9}, 1021, Audience::OneModule, 0},
        {RequestKind::Fetch, {10, 0, 0, 5}, 1021, Audience::OneModule, 1},
        {RequestKind::Store, {10, 0, 0, 6}, 1021, Audience::OneModule, 2},
        {RequestKind::Fetch, {10, 0, 0, 6}, 5000, Audience::OneModule, 2},
        {RequestKind::Fetch, {10, 0, 0, 5}, 5000, Audience::Nobody, 0},
        {RequestKind::Search, {10, 0, 0, 9}, 5000, Audience::Nobody, 0},
        {RequestKind::Search, {10, 0, 0, 255}, 1021, Audience::Everyone, 0},
        {RequestKind::Search, {255, 255, 255, 255}, 5000, Audience::Everyone, 0},
        {RequestKind::Search, {10, 0, 0, 7}, 1021, Audience::Everyone, 0}, // no module's
        {RequestKind::Fetch, {10, 0, 0, 255}, 1021, Audience::Nobody, 0},
        {RequestKind::Store, {255, 255, 255, 255}, 1021, Audience::Nobody, 0},
    };
    for (const Case& c : cases) {
        // 99 is not a position in the set, so a result of OneModule that forgot to set the module
        // would fail below.
        std::size_t module = 99;
        const Audience got = audienceOf(*set, *index, c.kind, c.destination, c.port, module);
        const std::string what = formatIpv4(c.destination) + ":" + std::to_string(c.port) +
                                 " kind " + std::to_string(kindIndex(c.kind));
        EXPECT_EQ(got, c.audience) << what;
        // The module number is checked for OneModule alone; for the other audiences the test makes
        // no demand on it.
        if (c.audience == Audience::OneModule) {
            EXPECT_EQ(module, c.module) << what;
        }
    }
    // A broadcast on a reply port reaches only the modules that listen there.
    EXPECT_TRUE(takesRequestsOn(set->modules[0], 1021));
    EXPECT_FALSE(takesRequestsOn(set->modules[0], 5000));
    // A reply port comes in addition to 1021 and does not replace it, so the third module takes
    // requests on both. The audience Everyone is thus a first step, and this check then settles
    // each module.
    EXPECT_TRUE(takesRequestsOn(set->modules[2], 1021));
    EXPECT_TRUE(takesRequestsOn(set->modules[2], 5000));
    EXPECT_FALSE(takesRequestsOn(set->modules[2], 5001));
}

// One module line, one request and the expected decision. With `replies` false the fields from
// `delayMs` to `junkFirst` are not compared and stand as zeros in the table; `storesRecord` counts
// in every row.
struct AnswerCase {
    const char* line; // of module 10.0.0.5
    RequestKind kind;
    bool replies;
    std::uint32_t delayMs;
    unsigned copies;
    std::size_t size;
    Endpoint from;
    bool junkFirst;
    bool storesRecord;
};

// Must match the `ip=` of the lines in the table, since a module replies from its own address
// unless `reply-from` names another.
constexpr Ipv4 own{10, 0, 0, 5};
constexpr Ipv4 other{10, 0, 0, 9};
constexpr RequestKind Search = RequestKind::Search;
constexpr RequestKind Fetch = RequestKind::Fetch;
constexpr RequestKind Store = RequestKind::Store;

// GoogleTest finds this function through the namespace of AnswerCase, so it has to stay beside the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << '"' << c.line << "\" kind " << kindIndex(c.kind);
}

// The delay for one kind of request wins over the general one: with `delay-ms=400
// search-delay-ms=100` a search waits 100 ms and a fetch 400. A delay for one kind leaves the
// others alone, so `store-delay-ms=2500` gives a fetch no delay.
class SimAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(SimAnswer, DecidesTheReply) {
    const AnswerCase& c = GetParam();
    auto m = moduleFrom(c.line);
    // `answerRequest` is given a pointer without a length, so a store has to come with all 49
    // bytes behind it; for the other kinds the code byte is the whole request.
    const std::vector<std::uint8_t> request =
        c.kind == Store
            ? storeRequest(0x40)
            : std::vector<std::uint8_t>{c.kind == Search ? SearchRequestCode : FetchRequestCode};
    // 3 is an arbitrary module number, passed in so that the test can find it again in the reply.
    const ModuleAnswer a = answerRequest(*m, 3, c.kind, requester, request.data());
    EXPECT_EQ(a.storesRecord, c.storesRecord);
    // The store is checked before the early return below, because a module with `ack=none` takes
    // the record although it sends no reply. The record is the request without its first byte.
    if (a.storesRecord) {
        EXPECT_EQ(
            std::vector<std::uint8_t>(a.storedRecord.bytes.begin(), a.storedRecord.bytes.end()),
            std::vector<std::uint8_t>(request.begin() + 1, request.end()));
    }
    // Stops here on a mismatch, as the fields of a reply that was not decided on would only add
    // misleading failures.
    ASSERT_EQ(a.replies, c.replies);
    if (!c.replies)
        return;
    EXPECT_EQ(a.delayMs, c.delayMs);
    EXPECT_EQ(a.reply.module, 3u);
    EXPECT_EQ(a.reply.kind, c.kind);
    // The reply goes back to the address and port the request came from, also when `reply-from` or
    // `reply-port` changes where it is sent from.
    EXPECT_EQ(a.reply.to.address, requester.address);
    EXPECT_EQ(a.reply.to.port, requester.port);
    EXPECT_EQ(a.reply.from.address, c.from.address);
    EXPECT_EQ(a.reply.from.port, c.from.port);
    EXPECT_EQ(a.reply.copies, c.copies);
    EXPECT_EQ(a.reply.size, c.size);
    EXPECT_EQ(a.reply.junkFirst, c.junkFirst);
}

// No reply and an empty reply are different things: `search-copies=0`, `fetch=none` and `ack=none`
// send nothing, while `search-size=0` and `ack=` send a datagram of 0 bytes.
const AnswerCase answerCases[] = {
    // line                                   kind   replies delay copies size from  junk store
    {"ip=10.0.0.5", Search, true, 0, 1, 26, {own, 1021}, false, false},
    {"ip=10.0.0.5", Fetch, true, 0, 1, 48, {own, 1021}, false, false},
    {"ip=10.0.0.5", Store, true, 0, 1, 1, {own, 1021}, false, true},
    {"ip=10.0.0.5 search-copies=0", Search, false, 0, 0, 0, {}, false, false},
    {"ip=10.0.0.5 search-copies=3 search-size=30",
     Search,
     true,
     0,
     3,
     30,
     {own, 1021},
     false,
     false},
    {"ip=10.0.0.5 search-size=0", Search, true, 0, 1, 0, {own, 1021}, false, false},
    {"ip=10.0.0.5 fetch=none", Fetch, false, 0, 0, 0, {}, false, false},
    {"ip=10.0.0.5 fetch=none", Search, true, 0, 1, 26, {own, 1021}, false, false},
    {"ip=10.0.0.5 config-size=1500", Fetch, true, 0, 1, 1500, {own, 1021}, false, false},
    // The store is applied whether or not it is acknowledged.
    {"ip=10.0.0.5 ack=none", Store, false, 0, 0, 0, {}, false, true},
    {"ip=10.0.0.5 ack=none store=ignore", Store, false, 0, 0, 0, {}, false, false},
    {"ip=10.0.0.5 store=ignore", Store, true, 0, 1, 1, {own, 1021}, false, false},
    {"ip=10.0.0.5 ack=ab00", Store, true, 0, 1, 2, {own, 1021}, false, true},
    {"ip=10.0.0.5 ack=", Store, true, 0, 1, 0, {own, 1021}, false, true},
    {"ip=10.0.0.5 delay-ms=400 search-delay-ms=100",
     Search,
     true,
     100,
     1,
     26,
     {own, 1021},
     false,
     false},
    {"ip=10.0.0.5 delay-ms=400 search-delay-ms=100",
     Fetch,
     true,
     400,
     1,
     48,
     {own, 1021},
     false,
     false},
    {"ip=10.0.0.5 store-delay-ms=2500", Store, true, 2500, 1, 1, {own, 1021}, false, true},
    {"ip=10.0.0.5 store-delay-ms=2500", Fetch, true, 0, 1, 48, {own, 1021}, false, false},
    {"ip=10.0.0.5 reply-port=5000 reply-from=10.0.0.9",
     Fetch,
     true,
     0,
     1,
     48,
     {other, 5000},
     false,
     false},
    {"ip=10.0.0.5 reply-from=10.0.0.9", Search, true, 0, 1, 26, {other, 1021}, false, false},
    {"ip=10.0.0.5 junk=3", Store, true, 0, 1, 1, {own, 1021}, true, true},
    {"ip=10.0.0.5 junk=3 junk-on=fetch", Fetch, true, 0, 1, 48, {own, 1021}, true, false},
    {"ip=10.0.0.5 junk=3 junk-on=fetch", Search, true, 0, 1, 26, {own, 1021}, false, false},
    {"ip=10.0.0.5 junk=0", Fetch, true, 0, 1, 48, {own, 1021}, false, false},
    // A request that gets no reply gets no junk either: there is nothing to send.
    {"ip=10.0.0.5 junk=3 search-copies=0", Search, false, 0, 0, 0, {}, false, false},
};

// The junk rows show its scope: `junk=3` alone applies to the store, with `junk-on=fetch` it goes
// before the fetch reply and no longer before a search reply, and `junk=0` switches it off.
INSTANTIATE_TEST_SUITE_P(Cases, SimAnswer, ::testing::ValuesIn(answerCases));

std::vector<std::uint8_t> datagramOf(const ModuleEntry& m, const Reply& r) {
    std::array<std::uint8_t, PayloadLimit> out{};
    out.fill(0xEE); // what is not written shows
    // The returned length decides how much of the buffer counts. Padding that was claimed but not
    // written would appear as 0xEE and not as the zeros the tests expect.
    const std::size_t length = replyDatagram(m, r, out);
    return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length)};
}

// Takes a module line all the way to the bytes on the wire: parse, answer, build. The reply is
// built with the same entry that answered it, because `replyDatagram` needs both.
std::vector<std::uint8_t> replyBytes(const std::string& line, RequestKind kind) {
    auto m = moduleFrom(line);
    const std::vector<std::uint8_t> request =
        kind == Store ? storeRequest(0) : std::vector<std::uint8_t>{FetchRequestCode};
    const ModuleAnswer a = answerRequest(*m, 0, kind, requester, request.data());
    EXPECT_TRUE(a.replies) << line;
    return datagramOf(*m, a.reply);
}

// Works in both directions, like the size options it is compared with: 26 bytes become 30 with
// four zeros at the end, or 10 by cutting off the rest.
std::vector<std::uint8_t> padded(std::vector<std::uint8_t> bytes, std::size_t size) {
    bytes.resize(size, 0);
    return bytes;
}

TEST(SimReplyDatagram, CarriesTheSummaryRecordOrAcknowledgement) {
    const std::string bob = "ip=10.0.0.5 name=Bob mac=1.2.3.4.5.6";
    const std::vector<std::uint8_t> bobSummary{'B', 'o', 'b', ' ', ' ', ' ', ' ', ' ', ' ',
                                               ' ', ' ', ' ', ' ', ' ', ' ', ' ', 10,  0,
                                               0,   5,   1,   2,   3,   4,   5,   6};
    EXPECT_EQ(replyBytes(bob, Search), bobSummary);
    EXPECT_EQ(replyBytes(bob + " search-size=30", Search), padded(bobSummary, 30));
    EXPECT_EQ(replyBytes(bob + " search-size=10", Search), padded(bobSummary, 10));
    EXPECT_EQ(replyBytes(bob + " search-size=0", Search), std::vector<std::uint8_t>{});

    const std::string fixed = "0102030405060708090a0b0c0d0e0f101112131415161718191a";
    std::vector<std::uint8_t> fixedBytes;
    // 52 hex digits make 26 bytes, here 1 to 26. They replace the whole summary, so nothing of the
    // name, address or MAC on the same line may appear in the reply.
    for (std::uint8_t b = 1; b <= 26; ++b)
        fixedBytes.push_back(b);
    EXPECT_EQ(replyBytes(bob + " summary=" + fixed, Search), fixedBytes);

    auto m = moduleFrom(bob);
    // The expected record comes from a second entry parsed from the same line. Its 48 bytes are
    // cut to 20 below, or followed by 1452 zeros to make 1500.
    const std::vector<std::uint8_t> record(m->record.bytes.begin(), m->record.bytes.end());
    EXPECT_EQ(replyBytes(bob, Fetch), record);
    EXPECT_EQ(replyBytes(bob + " config-size=20", Fetch), padded(record, 20));
    EXPECT_EQ(replyBytes(bob + " config-size=1500", Fetch), padded(record, 1500));

    EXPECT_EQ(replyBytes(bob, Store), std::vector<std::uint8_t>{0xAB});
    // The bytes of `ack=` are sent as they are given, even where they are no valid
    // acknowledgement: two bytes, a wrong one or none at all.
    EXPECT_EQ(replyBytes(bob + " ack=ab00", Store), (std::vector<std::uint8_t>{0xAB, 0x00}));
    EXPECT_EQ(replyBytes(bob + " ack=aa", Store), std::vector<std::uint8_t>{0xAA});
    EXPECT_EQ(replyBytes(bob + " ack=", Store), std::vector<std::uint8_t>{});
}

// A delayed reply carries the record as it was when its request arrived, and a module
// with a fixed summary keeps it after a store.
TEST(SimReplyDatagram, IsTheStateAtArrival) {
    auto m = moduleFrom("ip=10.0.0.5 delay-ms=300");
    // Kept because the entry's own record is replaced further down, and the expected summary has
    // to be worked out from the old one.
    const ModuleConfig recordBefore = m->record;
    const std::vector<std::uint8_t> before(m->record.bytes.begin(), m->record.bytes.end());
    const std::uint8_t fetch = FetchRequestCode;
    const std::uint8_t search = SearchRequestCode;
    // Both answers are made before the store is applied, and their datagrams are built after it.
    // This is the order of events when a store arrives while a delayed reply is still waiting.
    const ModuleAnswer fetched = answerRequest(*m, 0, Fetch, requester, &fetch);
    const ModuleAnswer searched = answerRequest(*m, 0, Search, requester, &search);
    const std::vector<std::uint8_t> store = storeRequest(0x60);
    const ModuleAnswer stored = answerRequest(*m, 0, Store, requester, store.data());
    ASSERT_TRUE(stored.storesRecord);
    // `answerRequest` hands the new record back in the answer, and the caller puts it into the
    // module. Without this line the fetch further down would not see the store.
    m->record = stored.storedRecord;

    // The entry now holds the new record, yet the old one is expected, so the reply has to carry
    // its own copy and must not read the record when it is sent.
    EXPECT_EQ(datagramOf(*m, fetched.reply), before);
    const ModuleSummary summaryBefore = summaryOf(recordBefore);
    EXPECT_EQ(datagramOf(*m, searched.reply),
              std::vector<std::uint8_t>(summaryBefore.bytes.begin(), summaryBefore.bytes.end()));
    // A request that arrives after the store gets the new record, bytes 0x60 to 0x8F, which shows
    // that the store did take effect.
    const ModuleAnswer after = answerRequest(*m, 0, Fetch, requester, &fetch);
    EXPECT_EQ(datagramOf(*m, after.reply),
              std::vector<std::uint8_t>(store.begin() + 1, store.end()));

    // 52 times the digit c is 26 bytes of 0xCC, a value that does not occur in the stored record,
    // so a summary made from that record could not pass for the fixed one.
    auto withSummary = moduleFrom("ip=10.0.0.5 summary=" + std::string(52, 'c'));
    const ModuleAnswer storedToo = answerRequest(*withSummary, 0, Store, requester, store.data());
    withSummary->record = storedToo.storedRecord;
    // The search is answered after the new record is in place, so the fixed summary has to win
    // over it at the time of the answer.
    const ModuleAnswer s = answerRequest(*withSummary, 0, Search, requester, &search);
    EXPECT_EQ(datagramOf(*withSummary, s.reply), std::vector<std::uint8_t>(26, 0xCC));
}

} // namespace
} // namespace e2r::sim
