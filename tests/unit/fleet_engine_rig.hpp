// The engine's unit tests' rig: one engine, a virtual clock, everything it sent, datagrams
// scheduled to arrive, and a model of a module that answers what it is sent.
#pragma once

#include "fleet/engine/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace e2r::fleet::virtual_time {

// These three lie outside the 10.1.x.x range that host() gives, so a test can use both without two
// jobs meeting at one address by accident.
inline constexpr Ipv4 A{10, 0, 0, 5};
inline constexpr Ipv4 B{10, 0, 0, 6};
inline constexpr Ipv4 C{10, 0, 0, 7};

// Distinct for n up to 65535, after which the addresses repeat. For example, host(300) is
// 10.1.1.44.
inline Ipv4 host(std::uint32_t n) {
    return Ipv4{10, 1, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// Bytes rise by 7 and wrap at 256, so seed 1 gives 1, 8, 15 and so on. Two different seeds differ
// in every byte, so a mixed-up or shifted record cannot pass for the right one.
inline ModuleConfig recordOf(std::uint8_t seed) {
    ModuleConfig c;
    for (std::size_t i = 0; i < ConfigSize; ++i)
        c.bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return c;
}

inline std::vector<std::uint8_t> bytesOf(const ModuleConfig& c) {
    return {c.bytes.begin(), c.bytes.end()};
}

// Fields other than the two addresses are left as spaces. Only the last byte of the MAC address
// varies, which is enough to tell modules apart.
inline std::vector<std::uint8_t> summaryBytes(std::uint8_t macLast, const Ipv4& ip) {
    std::vector<std::uint8_t> b(SummarySize, ' ');
    std::copy(ip.begin(), ip.end(), b.begin() + sum::ipAddress);
    const std::uint8_t mac[6] = {0, 8, 0xdc, 1, 2, macLast};
    std::copy(mac, mac + 6, b.begin() + sum::macAddress);
    return b;
}

inline const std::vector<std::uint8_t> Ack{StoreAckCode};

// One engine, a virtual clock, everything it sent, and datagrams scheduled to arrive.
struct Rig {
    explicit Rig(Limits limits = {}) : engine(limits) {}

    Engine engine;
    Millis now = 0;
    std::vector<std::pair<Millis, Outgoing>> sent;
    std::function<void(const Outgoing&)> responder; // sees every datagram as it is sent
    // Called by runUntilIdle only, after a step's sends and before the arrivals that are due.
    std::function<void()> afterStep;

    struct Arrival {
        Millis at;
        Ipv4 from;
        std::vector<std::uint8_t> bytes;
        std::uint32_t interfaceIndex;
    };
    // In the order of scheduling, not of arrival; runUntilIdle sorts what is due.
    std::vector<Arrival> scheduled;

    // The responder runs after the engine's step has returned, so it may call the engine itself,
    // and it finds the current datagram already in sent. The wake time returned was worked out
    // before the responder ran.
    Millis step() {
        std::vector<Outgoing> out;
        const Millis wake = engine.step(now, out);
        for (const Outgoing& o : out) {
            sent.emplace_back(now, o);
            if (responder)
                responder(o);
        }
        return wake;
    }

    // The datagram only points at the caller's bytes, which must stay alive for the length of this
    // call.
    void deliver(const Ipv4& from, const std::vector<std::uint8_t>& bytes,
                 std::uint32_t interfaceIndex = 1, std::uint16_t port = ModulePort) {
        Incoming in;
        in.datagram = Datagram{bytes.data(), bytes.size(), from, port};
        in.interfaceIndex = interfaceIndex;
        engine.receive(now, in);
    }

    // The delay counts from the current virtual time. The bytes are kept in the arrival because
    // the caller's are usually gone by then.
    void replyLater(Millis delay, const Ipv4& from, std::vector<std::uint8_t> bytes,
                    std::uint32_t interfaceIndex = 1) {
        scheduled.push_back(Arrival{now + delay, from, std::move(bytes), interfaceIndex});
    }

    // Steps, delivers what is due and moves the clock to the next event, until idle.
    void runUntilIdle(Millis bound = 120000) {
        for (int guard = 0; guard < 1000000; ++guard) {
            const Millis wake = step();
            if (afterStep)
                afterStep();
            // Arrivals still scheduled when the engine falls idle stay undelivered.
            if (engine.idle())
                return;
            Millis next = wake;
            for (const Arrival& a : scheduled)
                next = std::min(next, a.at);
            // A busy engine with neither a limit running nor a datagram on its way would never
            // move again. The assertion returns from this function only, so the calling test
            // carries on with its own checks.
            ASSERT_NE(next, NoWake) << "busy engine without a wake time";
            ASSERT_LE(next, bound) << "engine still busy at the bound";
            // The clock never runs backwards, even if the wake time has already passed.
            now = std::max(now, next);
            std::vector<Arrival> due;
            std::vector<Arrival> later;
            for (Arrival& a : scheduled)
                (a.at <= now ? due : later).push_back(std::move(a));
            scheduled = std::move(later);
            // Everything due is delivered at the same clock reading, so only the order keeps the
            // earlier arrivals first. A stable sort leaves equal times in the order they were
            // scheduled.
            std::stable_sort(due.begin(), due.end(),
                             [](const Arrival& x, const Arrival& y) { return x.at < y.at; });
            for (const Arrival& a : due)
                deliver(a.from, a.bytes, a.interfaceIndex);
        }
        FAIL() << "no end";
    }

    std::vector<Millis> sendTimes(const Ipv4& to, std::uint8_t code) const {
        std::vector<Millis> times;
        for (const auto& [at, o] : sent)
            if (o.to == to && o.bytes[0] == code)
                times.push_back(at);
        return times;
    }
};

// A module that acknowledges every store and answers fetches with what it holds.
struct ModuleModel {
    Ipv4 at;
    ModuleConfig holds;
    // When false the module still acknowledges, but a read-back finds the old record.
    bool keepsStores = true;
    Ipv4 movesTo{}; // after a store, answers fetches only here (when set)
    Millis delay = 5;
};

// The responder refers to the rig and the model without copying them, so both must outlive the
// run. It replaces any responder set before.
inline void serve(Rig& rig, ModuleModel& m) {
    rig.responder = [&rig, &m](const Outgoing& o) {
        const bool moved = m.movesTo != Ipv4{};
        if (o.bytes[0] == StoreRequestCode && o.to == m.at) {
            // The record follows the code byte in a store request, so the copy starts one byte in.
            if (m.keepsStores)
                std::copy(o.bytes.begin() + 1, o.bytes.end(), m.holds.bytes.begin());
            // The acknowledgement is scheduled before the address changes, so it still comes from
            // the old one. After that the model ignores requests sent to the old address.
            rig.replyLater(m.delay, m.at, Ack);
            if (moved)
                m.at = m.movesTo;
        } else if (o.bytes[0] == FetchRequestCode && o.to == m.at) {
            // The record is copied when the request arrives, so a store during the delay does not
            // alter this reply.
            rig.replyLater(m.delay, m.at, bytesOf(m.holds));
        }
    };
}

inline SearchPlan planFor(std::vector<Ipv4> targets) {
    SearchPlan plan;
    for (const Ipv4& t : targets)
        plan.targets.push_back(PeerAddress{t, ModulePort});
    return plan;
}

inline SweepPlan sweepOf(std::uint32_t count, int rate) {
    SweepPlan plan;
    for (std::uint32_t n = 0; n < count; ++n)
        plan.addresses.push_back(host(n));
    plan.rate = rate;
    return plan;
}

} // namespace e2r::fleet::virtual_time
