/*
 * Works out in steps what a datagram brings about. requestKindOf tells the kind of request,
 * audienceOf finds who hears it through an AddressIndex built beforehand, answerRequest settles
 * reply, delay and record change for one module, and replyDatagram makes the bytes to send. A
 * search or fetch reply carries a snapshot taken at the request, so a delayed one does not show
 * later record changes.
 */
#include "module_answer.hpp"

#include <algorithm>
#include <cstring>

namespace e2r::sim {

namespace {

std::uint32_t addressKey(const Ipv4& a) {
    return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) |
           std::uint32_t{a[3]};
}

bool findModule(const AddressIndex& index, const Ipv4& address, std::size_t& module) {
    const std::uint32_t key = addressKey(address);
    const auto begin = index.entries.begin();
    // Entries past `count` are not sorted in with the rest, so the search must stop here.
    const auto end = begin + static_cast<std::ptrdiff_t>(index.count);
    auto found = std::lower_bound(
        begin, end, key, [](const AddressIndex::Entry& e, std::uint32_t k) { return e.key < k; });
    if (found == end || found->key != key)
        return false;
    module = found->module;
    return true;
}

} // namespace

// The index holds copies of the addresses. After a module's address changes it must be built
// again, or findModule goes on finding the old one.
void buildAddressIndex(const ModuleSet& set, AddressIndex& index) {
    for (std::size_t i = 0; i < set.count; ++i)
        index.entries[i] = AddressIndex::Entry{addressKey(set.modules[i].address), i};
    index.count = set.count;
    std::sort(
        index.entries.begin(), index.entries.begin() + static_cast<std::ptrdiff_t>(index.count),
        [](const AddressIndex::Entry& a, const AddressIndex::Entry& b) { return a.key < b.key; });
}

bool requestKindOf(const std::uint8_t* bytes, std::size_t length, RequestKind& kind) {
    // The length is tested first, so bytes[0] is not read from an empty datagram.
    if (length == 1 && bytes[0] == SearchRequestCode)
        kind = RequestKind::Search;
    else if (length == 1 && bytes[0] == FetchRequestCode)
        kind = RequestKind::Fetch;
    else if (length == StoreRequestSize && bytes[0] == StoreRequestCode)
        kind = RequestKind::Store;
    else
        return false;
    return true;
}

bool takesRequestsOn(const ModuleEntry& m, std::uint16_t port) {
    return port == ModulePort || port == m.replyPort;
}

Audience audienceOf(const ModuleSet& set, const AddressIndex& index, RequestKind kind,
                    const Ipv4& destination, std::uint16_t port, std::size_t& module) {
    // A known address settles the matter: on a port the module does not take, the request goes to
    // nobody and is not treated as a broadcast.
    if (findModule(index, destination, module))
        return takesRequestsOn(set.modules[module], port) ? Audience::OneModule : Audience::Nobody;
    // Not addressed to one module: a broadcast, which every module on the wire hears.
    // Only a search is answered that way.
    return kind == RequestKind::Search ? Audience::Everyone : Audience::Nobody;
}

ModuleAnswer answerRequest(const ModuleEntry& m, std::size_t module, RequestKind kind,
                           const Endpoint& requester, const std::uint8_t* request) {
    ModuleAnswer a{};
    Reply& r = a.reply;
    r.module = module;
    r.kind = kind;
    r.to = requester;
    r.from = Endpoint{m.replyFrom, m.replyPort};
    r.junkFirst = m.junkCount > 0 && m.junkOn[kindIndex(kind)];
    switch (kind) {
    case RequestKind::Search: {
        // Leaves with `replies` still false, so the caller has nothing to send.
        if (m.searchCopies == 0)
            return a;
        // Without a fixed summary it is made from the record at each search, so an applied store
        // shows in the next one.
        const ModuleSummary s = m.hasFixedSummary ? m.fixedSummary : summaryOf(m.record);
        std::memcpy(r.snapshot.data(), s.bytes.data(), SummarySize);
        r.copies = m.searchCopies;
        r.size = m.searchSize;
        break;
    }
    case RequestKind::Fetch:
        if (!m.answersFetch)
            return a;
        r.snapshot = m.record.bytes;
        r.size = m.configSize;
        break;
    case RequestKind::Store:
        // Applied on arrival, whether or not it is acknowledged, and however late.
        if (m.appliesStore) {
            a.storesRecord = true;
            // Skips the request code in byte 0. The record is only handed back here; the caller
            // has to put it into the module.
            std::memcpy(a.storedRecord.bytes.data(), request + 1, ConfigSize);
        }
        if (!m.sendsAck)
            return a;
        r.size = m.ackSize;
        break;
    }
    a.replies = true;
    a.delayMs = m.delayMs[kindIndex(kind)];
    return a;
}

std::size_t replyDatagram(const ModuleEntry& m, const Reply& reply,
                          std::array<std::uint8_t, PayloadLimit>& out) {
    const std::uint8_t* bytes = reply.snapshot.data();
    std::size_t available = 0;
    switch (reply.kind) {
    case RequestKind::Search:
        available = SummarySize;
        break;
    case RequestKind::Fetch:
        available = ConfigSize;
        break;
    case RequestKind::Store:
        // The acknowledgement is read from the module when the datagram is made, not from the
        // snapshot.
        bytes = m.ack.data();
        available = m.ackSize;
        break;
    }
    // Cuts or pads to reply.size, which must not exceed PayloadLimit. A 26-byte summary with size
    // 30 gets four zero bytes; with size 10 only its first ten bytes go out.
    const std::size_t copied = std::min(available, reply.size);
    std::memcpy(out.data(), bytes, copied);
    std::memset(out.data() + copied, 0, reply.size - copied);
    return reply.size;
}

} // namespace e2r::sim
