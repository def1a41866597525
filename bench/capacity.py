"""Search capacity: how many replies of one burst the tool takes in, what its socket holds
while it is stopped, and the largest burst it takes without loss."""

import math
import os
import signal
import statistics
import time
from dataclasses import dataclass
from pathlib import Path

from common import (COPIES_LIMIT, MANY, MENU, SEARCHING, TABLE_ROOM, TOOL_END, Figure,
                    LogReader, listed_count, log, quit_tool, rmem_default, tool_pid)
from harness import udp_counters

def burst_modules(h, size, **fields):
    """Module lines whose replies to one search add up to `size` datagrams."""
    copies = max(1, math.ceil(size / TABLE_ROOM))
    full, rest = divmod(size, copies)
    lines = [h.module_line(MANY[i], search_copies=copies, **fields) for i in range(full)]
    if rest:
        lines.append(h.module_line(MANY[full], search_copies=rest, **fields))
    return lines


@dataclass
class BurstResult:
    size: int
    sent: int
    read: int
    dropped_at_socket: int
    listed: int
    burst_ms: float
    queued_bytes: int = 0  # the socket's receive queue while the tool was stopped

    @property
    def lost(self):
        return self.sent - self.read


def queue_bytes(pid):
    """rx_queue of the tool's socket (local port 1022) in its host's /proc/net/udp."""
    for line in Path(f"/proc/{pid}/net/udp").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[1].endswith(":03FE"):
            return int(fields[4].split(":")[1], 16)
    raise RuntimeError("the tool's socket is not in /proc/net/udp")


def measure_burst(bench, term, sim, reader, size, stop_during_burst=False):
    """One search answered by a burst of `size` replies. With `stop_during_burst` the tool
    is stopped (SIGSTOP) from its message until the whole burst is sent, so the socket's
    queue alone has to hold it."""
    pid = tool_pid(term)
    reader.skip()
    before = udp_counters(pid=pid)
    term.press(b"1")
    term.expect(SEARCHING)
    queued = 0
    replies = []
    if stop_during_burst:
        os.kill(pid, signal.SIGSTOP)
        try:
            deadline = time.monotonic() + 20
            while len(replies) < size and time.monotonic() < deadline:
                time.sleep(0.02)
                replies += [r for r in reader.new_records()
                            if r.direction == "tx" and r.dst == TOOL_END]
            time.sleep(0.05)  # the last datagrams cross the bridge
            queued = queue_bytes(pid)
        finally:
            os.kill(pid, signal.SIGCONT)
    out = term.expect(MENU, timeout=60)
    after = udp_counters(pid=pid)
    replies += [r for r in reader.new_records() if r.direction == "tx" and r.dst == TOOL_END]
    if len(replies) != size:
        raise RuntimeError(f"e2r-sim sent {len(replies)} of {size} replies: "
                           f"{sim.stderr().decode(errors='replace')[-300:]}")
    return BurstResult(
        size=size, sent=len(replies),
        read=after["InDatagrams"] - before["InDatagrams"],
        dropped_at_socket=after["RcvbufErrors"] - before["RcvbufErrors"],
        listed=listed_count(out[:-len(MENU)]),
        burst_ms=(replies[-1].time - replies[0].time) * 1000,
        queued_bytes=queued)


def run_bursts(bench, term, size, runs, stop_at_loss=False, stop_during_burst=False):
    """`runs` searches answered by bursts of `size` replies."""
    results = []
    # Delayed replies give the time to stop the tool before they come.
    fields = {"search_delay_ms": 300} if stop_during_burst else {}
    with bench.simulator(burst_modules(bench.h, size, **fields), 60 + 10 * runs) as sim:
        reader = LogReader(sim)
        for _ in range(runs):
            r = measure_burst(bench, term, sim, reader, size, stop_during_burst)
            results.append(r)
            if stop_at_loss and r.lost:
                break
    return results


def measure(bench, args, figures):
    runs, largest = args.runs, args.largest_burst or TABLE_ROOM * COPIES_LIMIT
    lost_f = Figure("replies lost, 255 in one burst", "count", "0", lambda v: v == 0)
    listed_f = Figure("replies listed, 255 in one burst", "count", "255",
                      lambda v: v == TABLE_ROOM)
    held_f = Figure("replies the socket holds, tool stopped", "datagrams", "(>= 255)",
                    lambda v: v >= TABLE_ROOM)
    widest_f = Figure("largest burst without loss", "datagrams", "(>= 255)",
                      lambda v: v >= TABLE_ROOM)
    figures += [lost_f, listed_f, held_f, widest_f]
    term = bench.start_tool()
    try:
        term.expect(MENU)
        first = run_bursts(bench, term, TABLE_ROOM, runs)
        for r in first:
            lost_f.values.append(r.lost)
            listed_f.values.append(r.listed)
            log(f"capacity 255: sent {r.sent}, read {r.read}, dropped at the socket "
                f"{r.dropped_at_socket}, listed {r.listed}, burst {r.burst_ms:.2f} ms")
        lost_f.notes.append("lost = datagrams e2r-sim sent - Udp InDatagrams of the tool host "
                            "(what the tool read); RcvbufErrors counts those dropped at its "
                            "socket")

        # The tool stopped while a burst larger than any queue comes: what its socket keeps.
        held = run_bursts(bench, term, 2 * TABLE_ROOM, runs, stop_during_burst=True)
        for r in held:
            held_f.values.append(r.read)
            log(f"tool stopped, burst {r.size}: read {r.read}, dropped at the socket "
                f"{r.dropped_at_socket}, queue {r.queued_bytes} bytes")
        per = [r.queued_bytes / r.read for r in held if r.read]
        held_f.notes.append(
            f"a burst of {2 * TABLE_ROOM} while the tool is stopped (SIGSTOP); the queue then "
            f"holds {statistics.median(r.queued_bytes for r in held):.0f} bytes, "
            f"{statistics.median(per):.0f} bytes per 26-byte datagram (rx_queue of "
            f"/proc/net/udp); default receive buffer {rmem_default(term)} bytes")

        # Doubling, then halving the gap, until a burst size loses; each size is tried in
        # every run and counts as lossless only when no run lost a datagram.
        lossless, lossy = 0, None
        size = TABLE_ROOM
        tried = {}
        if not any(r.lost for r in first):  # 255 is done: go on from twice that
            tried[size], lossless, size = first, size, min(2 * size, largest)
        while size <= largest and lossless < largest:
            results = run_bursts(bench, term, size, runs, stop_at_loss=True)
            tried[size] = results
            worst = max(results, key=lambda r: r.lost)
            log(f"burst {size}: {len(results)} run(s), worst: sent {worst.sent}, read "
                f"{worst.read}, dropped at the socket {worst.dropped_at_socket}, burst "
                f"{worst.burst_ms:.1f} ms")
            if worst.lost:
                lossy = size
                break
            lossless = size
            if size == largest:
                break
            size = min(size * 2, largest)
        while lossy is not None and lossy - lossless > max(4, lossless // 50):
            size = (lossless + lossy) // 2
            results = run_bursts(bench, term, size, runs, stop_at_loss=True)
            tried[size] = results
            worst = max(results, key=lambda r: r.lost)
            log(f"burst {size}: {len(results)} run(s), worst: sent {worst.sent}, read "
                f"{worst.read}, dropped at the socket {worst.dropped_at_socket}")
            if worst.lost:
                lossy = size
            else:
                lossless = size
        widest_f.values.append(lossless)
        if lossy is None:
            widest_f.text = f">= {lossless}"
            widest_f.notes.append(f"no loss up to the largest burst tried ({largest})")
        else:
            worst = max(tried[lossy], key=lambda r: r.lost)
            widest_f.notes.append(f"first loss at {lossy}: {worst.lost} lost "
                                  f"({worst.dropped_at_socket} at the socket)")
        elsewhere = [r for rs in [first, held, *tried.values()] for r in rs
                     if r.lost != r.dropped_at_socket]
        lost_f.notes.append(f"runs that lost datagrams elsewhere than at the tool's socket: "
                            f"{len(elsewhere)}")
        for size in sorted(tried):
            rs = tried[size]
            widest_f.notes.append(
                f"burst {size}: lost {[r.lost for r in rs]}, sent in "
                f"{statistics.median(r.burst_ms for r in rs):.1f} ms (median)")
    finally:
        quit_tool(term)
