/*
 * Runs the search, fetch and store exchanges over the one socket in the endpoint. A search or
 * fetch sets ep.peer, and a store goes to the peer already there, so it has to follow the fetch of
 * the same module. Arrivals pass through awaitDatagram into a single buffer, and each must be used
 * before the next wait.
 */
#include "net/endpoint.hpp"
#include "net/socket_platform.hpp"

namespace e2r {

OpenOutcome openEndpoint(UdpEndpoint& ep) {
    if (!platform::startSocketLayer())
        return OpenOutcome::SocketLayerFailed;
    SocketHandle s = NoSocket;
    if (!platform::openBoundSocket(LocalPort, s)) {
        // Undoes the start above, so a failed open leaves ep as it was and needs no close.
        platform::stopSocketLayer();
        return OpenOutcome::BindFailed;
    }
    ep.socket = s;
    return OpenOutcome::Ok;
}

void closeEndpoint(UdpEndpoint& ep) {
    if (ep.socket == NoSocket)
        return;
    platform::closeSocket(ep.socket);
    // Marks the endpoint closed, so a second close returns early and the socket layer is stopped
    // once for each successful open.
    ep.socket = NoSocket;
    platform::stopSocketLayer();
}

static bool sendOneByte(UdpEndpoint& ep, std::uint8_t code) {
    return platform::sendDatagram(ep.socket, &code, 1, ep.peer.address, ep.peer.port);
}

bool sendSearch(UdpEndpoint& ep) {
    Ipv4 own{};
    if (!platform::ownAddress(own))
        return false;
    // Only the last byte is replaced: a host ending in 7 searches at 255 behind the same first
    // three bytes.
    own[3] = 255; // the subnet broadcast as the modules expect it, whatever the mask
    ep.peer = PeerAddress{own, ModulePort};
    return sendOneByte(ep, SearchRequestCode);
}

WaitOutcome awaitDatagram(UdpEndpoint& ep, int limitSeconds) {
    // Any readiness other than Readable counts as a time-out, which is what ends the callers'
    // loops.
    if (platform::waitReadable(ep.socket, limitSeconds * 1000, ep.companion.handle,
                               ep.companion.onReadable) != platform::Readiness::Readable)
        return WaitOutcome::TimedOut;
    Datagram d;
    if (!platform::receiveDatagram(ep.socket, ep.receiveBuffer.data(), ep.receiveBuffer.size(),
                                   d.length, d.senderAddress, d.senderPort))
        return WaitOutcome::ReceiveFailed;
    d.bytes = ep.receiveBuffer.data();
    // ep.last points into receiveBuffer, so the next receive overwrites the bytes it describes.
    ep.last = d;
    return WaitOutcome::Received;
}

void collectSearchReplies(UdpEndpoint& ep, ModuleTable& table) {
    table.count = 0;
    for (;;) {
        // Each arrival starts the limit again, so the search lasts as long as datagrams keep
        // coming. A failed receive does not end it.
        WaitOutcome outcome = awaitDatagram(ep, SearchWaitSeconds);
        if (outcome == WaitOutcome::TimedOut)
            return;
        if (outcome == WaitOutcome::Received)
            takeSearchDatagram(table, ep.last);
    }
}

bool sendFetch(UdpEndpoint& ep, const Ipv4& module) {
    ep.peer = PeerAddress{module, ModulePort};
    return sendOneByte(ep, FetchRequestCode);
}

bool awaitConfig(UdpEndpoint& ep, ModuleConfig& config) {
    for (;;) {
        WaitOutcome outcome = awaitDatagram(ep, FetchWaitSeconds);
        // A failed receive ends this wait at once, unlike in the search and acknowledgement loops.
        if (outcome != WaitOutcome::Received)
            return false;
        switch (takeConfigDatagram(config, ep.peer, ep.last)) {
        case ConfigVerdict::Received:
            return true;
        case ConfigVerdict::NotReceived:
            return false;
        case ConfigVerdict::Foreign:
            // Leaves the switch, not the loop: a foreign datagram is dropped and a fresh wait
            // begins.
            break;
        }
    }
}

void sendStore(UdpEndpoint& ep, const ModuleConfig& config) {
    const auto request = makeStoreRequest(config);
    // A failed send shows only as a missing acknowledgement.
    (void)platform::sendDatagram(ep.socket, request.data(), request.size(), ep.peer.address,
                                 ep.peer.port);
}

bool awaitStoreAck(UdpEndpoint& ep) {
    for (;;) {
        WaitOutcome outcome = awaitDatagram(ep, StoreWaitSeconds);
        if (outcome == WaitOutcome::TimedOut)
            return false;
        // A failed receive or any other verdict falls through to another full wait; only silence
        // gives up.
        if (outcome == WaitOutcome::Received &&
            takeAckDatagram(ep.peer, ep.last) == AckVerdict::Acknowledged)
            return true;
    }
}

} // namespace e2r
