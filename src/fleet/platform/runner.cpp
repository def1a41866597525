#include "fleet/platform/runner.hpp"

#include "fleet/engine/interfaces.hpp"
#include "net/fleet_socket.hpp"

#include <algorithm>
#include <array>
#include <chrono>

namespace e2r::fleet {

namespace {

// Longest single wait: the loop looks at the engine at least this often.
constexpr Millis LongestWait = 1000;
// Datagrams taken in one go before the engine is stepped again (sends stay paced).
constexpr int DrainBatch = 512;
// Longest single wait while stop requests are watched: a second one is seen this soon.
constexpr Millis StopWatchWait = 200;

} // namespace

Runner::Runner() : socket_(std::make_unique<platform::FleetSocket>()) {}

Runner::~Runner() {
    // The socket goes before the layer it was opened on, and the layer is stopped only if it was
    // started.
    platform::closeFleetSocket(*socket_);
    if (facts_.layerStarted)
        platform::stopSocketLayer();
}

bool Runner::open(std::uint16_t port, long receiveBuffer) {
    facts_.receiveBufferRequested = receiveBuffer;
    // A repeated open() keeps the layer that is already running, so the single stop in the
    // destructor matches a single start.
    if (!facts_.layerStarted) {
        facts_.layerStarted = platform::startSocketLayer();
        if (!facts_.layerStarted) {
            facts_.failure = platform::BindFailure::Other;
            facts_.systemText = "the socket layer did not start";
            return false;
        }
    }
    interfaces_.clear();
    interfaceError_.clear();
    interfacesListed_ = platform::listInterfaces(interfaces_, interfaceError_);
    // The earlier socket is let go before the new bind, or a second open() on the same port would
    // compete with its own predecessor.
    platform::closeFleetSocket(*socket_);
    *socket_ = platform::openFleetSocket(port, receiveBuffer);
    facts_.failure = socket_->failure;
    facts_.systemText = socket_->systemText;
    facts_.receiveBufferGranted = socket_->receiveBufferGranted;
    facts_.arrivalInterfaceKnown = socket_->arrivalInterfaceKnown;
    return facts_.failure == platform::BindFailure::None;
}

Millis Runner::now() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

RunStats Runner::run(Engine& engine, const RunOptions& options) {
    RunStats stats;
    stats.startedAt = now();
    const Millis stopAt = stats.startedAt + options.hardStop;
    std::vector<Outgoing> out;
    out.reserve(1024);
    std::vector<JobId> finished;
    finished.reserve(256);
    std::array<std::uint8_t, DatagramLimit> buffer{};

    std::string sendError;
    for (;;) {
        const int stops = options.stopRequests ? options.stopRequests() : 0;
        if (stops >= 2) {
            stats.stopAsked = true;
            stats.abandoned = true;
            break;
        }
        if (stops == 1 && !stats.stopAsked) {
            stats.stopAsked = true;
            engine.stopStarting();
        }
        const Millis t = now();
        const Millis wake = engine.step(t, out);
        for (const Outgoing& o : out) {
            const platform::SendOutcome sent = platform::sendFleetDatagram(
                *socket_, o.bytes.data(), o.length, o.to, o.port, sendError);
            if (sent == platform::SendOutcome::Sent)
                continue;
            ++stats.sendFailures;
            // A refusal a retry cannot mend ends its exchange with the system's reason; a
            // passing one (a full queue) lets the exchange time out and retry.
            if (sent != platform::SendOutcome::Failed)
                engine.sendFailed(o,
                                  sent == platform::SendOutcome::NotPermitted
                                      ? Engine::Refusal::NotPermitted
                                      : Engine::Refusal::NoRoute,
                                  sendError);
        }
        out.clear();
        engine.takeCompletions(finished);
        // A command may submit its next jobs from here: then step again at once, rather
        // than wait out a wake time reckoned before they were there.
        const bool called = options.onCompletion && !finished.empty();
        if (options.onCompletion)
            for (JobId id : finished)
                options.onCompletion(id);
        finished.clear();
        if (engine.idle())
            break;
        if (t >= stopAt) {
            stats.hardStopReached = true;
            break;
        }
        if (called)
            continue;
        const Millis longest = options.stopRequests ? StopWatchWait : LongestWait;
        const Millis until = std::min({wake, stopAt, t + longest});
        const Millis left = until - now();
        if (left > 0) {
            const platform::Readiness r =
                platform::waitReadable(socket_->socket, static_cast<int>(left), nullptr, nullptr);
            if (r == platform::Readiness::TimedOut)
                continue;
        }
        // Every datagram of one drain is timed when the drain began, the socket found
        // holding them: each receive costs tens of microseconds under Wine, and a burst of a
        // thousand replies timed one by one as it is read would start the search's quiet
        // time a drain's length after the last reply came.
        const Millis foundAt = now();
        for (int i = 0; i < DrainBatch; ++i) {
            platform::Arrival arrival;
            const platform::ReceiveOutcome got =
                platform::receiveWithInterface(*socket_, buffer.data(), buffer.size(), arrival);
            if (got == platform::ReceiveOutcome::NothingWaiting)
                break;
            if (got == platform::ReceiveOutcome::Failed) {
                ++stats.receiveFailures;
                continue;
            }
            ++stats.datagramsReceived;
            if (arrival.dropsKnown) {
                stats.kernelDropsKnown = true;
                if (arrival.dropsSoFar > dropsSeen_) {
                    stats.kernelDrops += arrival.dropsSoFar - dropsSeen_;
                    dropsSeen_ = arrival.dropsSoFar;
                }
            }
            Incoming in;
            in.datagram = Datagram{buffer.data(), arrival.length, arrival.from, arrival.fromPort};
            in.interfaceIndex = arrival.interfaceIndex != 0
                                    ? arrival.interfaceIndex
                                    : interfaceHolding(interfaces_, arrival.from);
            if (options.onReceive)
                options.onReceive(in);
            engine.receive(foundAt, in);
        }
        if (options.onReceived)
            options.onReceived(engine);
    }
    stats.endedAt = now();
    return stats;
}

} // namespace e2r::fleet
