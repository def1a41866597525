#!/usr/bin/env python3
"""Benchmarks of e2r-config: how close the tool comes to its protocol's time limits, how
many replies of one burst it takes in, what CPU time it spends waiting, whether it
allocates after start-up, and how long it takes to start.

Every case runs the real binary under a pseudo-terminal against e2r-sim, inside private
network namespaces made by the end-to-end harness (tests/e2e/harness.py); nothing is sent
in the machine's own network namespace. The benchmarks print figures and assert nothing:
the exit status is 0 whatever the figures are.

    bench/run.py [--runs N] [--cases precision,capacity,cpu,heap,startup] [--json FILE]
"""

import argparse
import datetime
import json
import math
import os
import platform
import re
import signal
import statistics
import struct
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
CASES = ("precision", "capacity", "cpu", "heap", "startup")

# Limits of the protocol, in seconds.
SEARCH_WAIT, FETCH_WAIT, STORE_WAIT = 3.0, 1.0, 3.0
TABLE_ROOM = 255

TOOL_IP = "192.168.7.33"
TOOL_END = (TOOL_IP, 1022)
# Module host: ten addresses in the tool's subnet, and 300 outside it (many modules on one
# host; they reply to the tool directly).
NEAR = [f"192.168.7.{n}" for n in range(50, 60)]
MANY = [f"10.7.{1 + i // 250}.{1 + i % 250}" for i in range(300)]
REPLYING, FETCH_SILENT, ACK_SILENT = NEAR[1], NEAR[2], NEAR[3]
COPIES_LIMIT = 100  # e2r-sim's largest search-copies

# The tool's texts, as the end-to-end tests hold them.
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from expected import MENU, SEARCHING  # noqa: E402
from editor_support import (ADDRESS_IS_ERROR as IP_ERROR, ADDRESS_PROMPT,  # noqa: E402
                            CHOICE_PROMPT as EDITOR_PROMPT, GETTING, PAUSE_END as PRESS_ANY_KEY,
                            SENDING, STORED as SET_OK)
NOT_SET = b"The module is not set successfully.\r\n"
LISTED = re.compile(rb"There are (\d+) Ethernet to RS232 modules in all\.|"
                    rb"There is not any Ethernet to RS232 module\.")


# ---------------------------------------------------------------------------------------
# Figures and the table


@dataclass
class Figure:
    name: str
    unit: str
    target: str          # as printed
    within: object       # value -> bool, or None when there is no target
    values: list = field(default_factory=list)
    notes: list = field(default_factory=list)
    text: str = ""       # a figure that is no number, e.g. "> 30000"

    def summary(self):
        if not self.values:
            return None
        ordered = sorted(self.values)
        quartiles = statistics.quantiles(ordered, n=4) if len(ordered) > 1 else ordered * 3
        return {"median": statistics.median(ordered), "min": ordered[0], "max": ordered[-1],
                "q1": quartiles[0], "q3": quartiles[2], "runs": len(ordered)}

    def verdict(self):
        if self.within is None or not self.values:
            return "-"
        return "yes" if all(self.within(v) for v in self.values) else "NO"


def number(value):
    if isinstance(value, int) or float(value).is_integer() and abs(value) >= 100:
        return f"{value:.0f}"
    return f"{value:.3g}" if abs(value) < 10 else f"{value:.1f}"


def print_table(figures, out=sys.stdout):
    rows = [("figure", "unit", "target", "median", "min", "max", "IQR", "runs", "met")]
    for f in figures:
        s = f.summary()
        if s is None:
            rows.append((f.name, f.unit, f.target, f.text or "n/a", "", "", "", "0", "-"))
            continue
        rows.append((f.name, f.unit, f.target, f.text or number(s["median"]), number(s["min"]),
                     number(s["max"]), number(s["q3"] - s["q1"]), str(s["runs"]), f.verdict()))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for index, row in enumerate(rows):
        print("  ".join(cell.ljust(widths[i]) if i < 3 else cell.rjust(widths[i])
                        for i, cell in enumerate(row)).rstrip(), file=out)
        if index == 0:
            print("  ".join("-" * w for w in widths), file=out)
    for f in figures:
        for note in f.notes:
            print(f"  {f.name}: {note}", file=out)


def log(message):
    print(f"[bench {time.strftime('%H:%M:%S')}] {message}", flush=True)


# ---------------------------------------------------------------------------------------
# The machine


def machine():
    model = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return {
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "nproc": len(os.sched_getaffinity(0)),
        "cpu": model,
        "kernel": platform.release(),
        "load": " ".join(f"{x:.2f}" for x in os.getloadavg()),
    }


# ---------------------------------------------------------------------------------------
# The tool and the simulator


class Bench:
    """The network every case runs in, and helpers to start the tool and read its process."""

    def __init__(self, harness, build_dir):
        self.h = harness
        self.build_dir = build_dir
        self.exec_stamp = build_dir / "e2r-exec-stamp"
        self.heap_shim = build_dir / "libe2r-heapcount.so"
        hosts = harness.ModuleHost(tuple(f"{a}/24" for a in NEAR) +
                                   tuple(f"{a}/16" for a in MANY))
        self.net = harness.Network(tool_address=f"{TOOL_IP}/24", module_hosts=(hosts,))

    def close(self):
        self.net.close()

    def start_tool(self, wrapper=(), env=()):
        """The tool in the tool host under a new pseudo-terminal, as the harness starts it,
        with `wrapper` (a program and its arguments) before it and `env` (NAME=value) set
        for it alone."""
        script = 'ulimit -c 0; hostname "$0" && exec "$@"'
        program = [str(p) for p in wrapper]
        if env:
            program = ["env", *env, *program]
        inner = ["unshare", "--uts", "--", "sh", "-c", script, self.net.tool_hostname,
                 *program, str(self.h.TOOL)]
        term = self.h.Terminal(self.net.exec_argv(self.net.tool_ns, inner), True, None,
                               self.net.tmpdir)
        return term

    def simulator(self, modules, duration):
        return self.net.simulator(modules, duration=int(duration))


class LogReader:
    """Reads the simulator's log from where it last stopped."""

    def __init__(self, sim):
        self.path = sim.log_path
        self.offset = 0

    def skip(self):
        try:
            self.offset = self.path.stat().st_size
        except FileNotFoundError:
            self.offset = 0

    def new_records(self, harness):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                text = f.read()
        except FileNotFoundError:
            return []
        complete = text.rfind(b"\n") + 1
        self.offset += complete
        return harness.parse_log(text[:complete].decode())


def quit_tool(term):
    if term.alive():
        term.press(b"q")
        term.rest()
    term.close()


def tool_pid(term):
    """The tool's pid once the wrappers before it have exec'd into it."""
    pid = term.pid
    exe = os.readlink(f"/proc/{pid}/exe")
    if not exe.endswith("/e2r-config"):
        raise RuntimeError(f"process {pid} runs {exe}, not the tool")
    return pid


def cpu_ns(pid):
    """Time on the CPU, user and system, in nanoseconds (scheduler accounting)."""
    return int(Path(f"/proc/{pid}/schedstat").read_text().split()[0])


def cpu_ticks(pid):
    """utime + stime of /proc/PID/stat, in clock ticks."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


TICK_MS = 1000.0 / os.sysconf("SC_CLK_TCK")


def status_kb(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def udp_counters(pid):
    """The Udp counters of the network namespace of `pid` (the tool host's own)."""
    lines = [line.split() for line in Path(f"/proc/{pid}/net/snmp").read_text().splitlines()
             if line.startswith("Udp:")]
    return dict(zip(lines[0][1:], map(int, lines[1][1:])))


def rmem_default(term):
    done = subprocess.run(["nsenter", "-t", str(tool_pid(term)), "-n", "cat",
                           "/proc/sys/net/core/rmem_default"], capture_output=True, text=True)
    return done.stdout.strip() or "?"


def listed_count(output):
    match = LISTED.search(output)
    if not match:
        raise RuntimeError(f"no listing in {output[:200]!r}")
    return int(match.group(1)) if match.group(1) else 0


# -- one command each, from the menu back to the menu


def search(term):
    """Choice 1; returns the listing (without the menu) and the arrival of its first byte."""
    term.press(b"1")
    term.expect(SEARCHING)
    out = term.expect(MENU, timeout=60)
    return out[:-len(MENU)], term.began_at


def open_editor(term, address):
    term.press(b"2")
    term.expect(ADDRESS_PROMPT)
    term.send(address.encode() + b"\n")
    term.expect(EDITOR_PROMPT)


def refused_address(term, word):
    term.press(b"2")
    term.expect(ADDRESS_PROMPT)
    term.send(word + b"\n")
    term.expect(PRESS_ANY_KEY)
    term.press(b" ")
    term.expect(MENU)


def editor_key(term, key, answer=None, refused=False):
    term.press(key)
    if answer is not None:
        term.expect(re.compile(rb"New [^:\r\n]*: [0-9.]*"))
        term.send(answer + b"\n")
    if refused:
        term.expect(PRESS_ANY_KEY)
        term.press(b" ")
    term.expect(EDITOR_PROMPT)


# ---------------------------------------------------------------------------------------
# Cases


def case_precision(bench, runs, figures):
    h = bench.h
    search_f = Figure("search end - 3 s after last reply", "ms", "|x| <= 20",
                      lambda v: abs(v) <= 20)
    fetch_f = Figure("fetch time-out - 1 s after request", "ms", "|x| <= 20",
                     lambda v: abs(v) <= 20)
    store_f = Figure("store time-out - 3 s after request", "ms", "|x| <= 20",
                     lambda v: abs(v) <= 20)
    figures += [search_f, fetch_f, store_f]
    modules = [h.module_line(REPLYING, name="BENCH-REPLY"),
               h.module_line(FETCH_SILENT, fetch="none", search_copies=0),
               h.module_line(ACK_SILENT, ack="none", search_copies=0)]
    with bench.simulator(modules, 60 + 12 * runs) as sim:
        reader = LogReader(sim)
        term = bench.start_tool()
        try:
            term.expect(MENU)
            for run in range(runs):
                reader.skip()
                listed, listed_at = search(term)
                replies = [r for r in reader.new_records(h)
                           if r.direction == "tx" and r.dst == TOOL_END]
                if listed_count(listed) != 1 or len(replies) != 1:
                    raise RuntimeError(f"search: {len(replies)} replies, listing {listed[:80]!r}")
                search_f.values.append((listed_at - replies[-1].time - SEARCH_WAIT) * 1000)

                reader.skip()
                term.press(b"2")
                term.expect(ADDRESS_PROMPT)
                term.send(FETCH_SILENT.encode() + b"\n")
                term.expect(GETTING)
                term.expect(IP_ERROR, timeout=10)
                failed_at = term.began_at
                term.expect(MENU)
                requests = [r for r in reader.new_records(h)
                            if r.direction == "rx" and r.data == b"\x88"]
                fetch_f.values.append((failed_at - requests[-1].time - FETCH_WAIT) * 1000)

                open_editor(term, ACK_SILENT)
                reader.skip()
                term.press(b"s")
                term.expect(SENDING)
                term.expect(NOT_SET, timeout=10)
                failed_at = term.began_at
                term.expect(EDITOR_PROMPT)
                term.press(b"q")
                term.expect(MENU)
                requests = [r for r in reader.new_records(h)
                            if r.direction == "rx" and r.length == 49 and r.data[0] == 0x9A]
                store_f.values.append((failed_at - requests[-1].time - STORE_WAIT) * 1000)
                log(f"precision run {run + 1}: search {search_f.values[-1]:+.2f} ms, "
                    f"fetch {fetch_f.values[-1]:+.2f} ms, store {store_f.values[-1]:+.2f} ms")
        finally:
            quit_tool(term)
    for f in (search_f, fetch_f, store_f):
        f.notes.append("reference: e2r-sim's log time of the datagram (tx of the reply, rx of "
                       "the request); end: arrival of the failure text / listing on the pty")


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
    h = bench.h
    pid = tool_pid(term)
    reader.skip()
    before = udp_counters(pid)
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
                replies += [r for r in reader.new_records(h)
                            if r.direction == "tx" and r.dst == TOOL_END]
            time.sleep(0.05)  # the last datagrams cross the bridge
            queued = queue_bytes(pid)
        finally:
            os.kill(pid, signal.SIGCONT)
    out = term.expect(MENU, timeout=60)
    after = udp_counters(pid)
    replies += [r for r in reader.new_records(h) if r.direction == "tx" and r.dst == TOOL_END]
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


def case_capacity(bench, runs, figures, largest):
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


def case_cpu(bench, runs, figures, idle_seconds):
    search_f = Figure("CPU in the 3-s search wait", "ms/s", "< 5", lambda v: v < 5)
    key_f = Figure("CPU waiting for a key", "ms/s", "< 5", lambda v: v < 5)
    figures += [search_f, key_f]
    ticks = {"search": [], "key": []}
    term = bench.start_tool()
    try:
        term.expect(MENU)
        pid = tool_pid(term)
        for run in range(runs):
            term.wait_key_read()
            c0, k0, t0 = cpu_ns(pid), cpu_ticks(pid), time.monotonic()
            time.sleep(idle_seconds)
            c1, k1, t1 = cpu_ns(pid), cpu_ticks(pid), time.monotonic()
            key_f.values.append((c1 - c0) / 1e6 / (t1 - t0))
            ticks["key"].append((k1 - k0) * TICK_MS / (t1 - t0))

            term.press(b"1")
            term.expect(SEARCHING)
            c0, k0, t0 = cpu_ns(pid), cpu_ticks(pid), time.monotonic()
            term.expect(LISTED, timeout=30)
            c1, k1, t1 = cpu_ns(pid), cpu_ticks(pid), time.monotonic()
            term.expect(MENU)
            search_f.values.append((c1 - c0) / 1e6 / (t1 - t0))
            ticks["search"].append((k1 - k0) * TICK_MS / (t1 - t0))
            log(f"cpu run {run + 1}: key wait {key_f.values[-1]:.4f} ms/s, search wait "
                f"{search_f.values[-1]:.4f} ms/s")
    finally:
        quit_tool(term)
    for f, kind in ((search_f, "search"), (key_f, "key")):
        f.notes.append(f"from /proc/PID/schedstat (ns); utime+stime of /proc/PID/stat gives "
                       f"{statistics.median(ticks[kind]):.2f} ms/s (median; resolution "
                       f"{TICK_MS:.0f} ms per {'3 s' if kind == 'search' else f'{idle_seconds:g} s'})")
    key_f.notes.append(f"idle at the menu for {idle_seconds:g} s per run")


# -- heap

COUNTER_FIELDS = ("magic", "armed", "calls_before", "calls_after", "frees_after", "bytes_after",
                  "live_bytes", "peak_live_bytes", "live_at_arm", "stacks_recorded",
                  "uncounted_in_shim")
COUNTER_MAGIC = 0x6532726865617031


def read_counters(path):
    data = Path(path).read_bytes()
    values = dict(zip(COUNTER_FIELDS, struct.unpack(f"<{len(COUNTER_FIELDS)}Q",
                                                    data[:8 * len(COUNTER_FIELDS)])))
    if values["magic"] != COUNTER_MAGIC:
        raise RuntimeError(f"heap counters not set up in {path}")
    return values


def command_fetch_edit_cancel(term, n):
    open_editor(term, REPLYING)
    editor_key(term, b"0", b"BENCH-%d" % n)           # name
    editor_key(term, b"4", b"1.2.x.4", refused=True)  # a refused address
    editor_key(term, b"7", b"%d" % (1000 + n))        # board port
    editor_key(term, b"a")                            # baud step
    term.press(b"q")
    term.expect(MENU)


def command_fetch_edit_store(term, n):
    open_editor(term, REPLYING)
    editor_key(term, b"3")  # DHCP on
    editor_key(term, b"3")  # and off
    editor_key(term, b"2", b"%d.%d.%d" % (n % 256, 7, 9))  # MAC tail
    term.press(b"s")
    term.expect(SET_OK)
    term.expect(MENU)


def command_invalid_address(term, n):
    term.wait_key_read()
    term.send(b"x")  # a key the menu drops
    refused_address(term, b"1.2.%d" % n)


def command_broadcast_address(term, n):
    refused_address(term, b"192.168.7.255")


def command_long_word(term, n):
    refused_address(term, b"9" * 300)


def command_fetch_timeout(term, n):
    term.press(b"2")
    term.expect(ADDRESS_PROMPT)
    term.send(FETCH_SILENT.encode() + b"\n")
    term.expect(IP_ERROR, timeout=10)
    term.expect(MENU)


def command_store_not_acknowledged(term, n):
    open_editor(term, ACK_SILENT)
    term.press(b"s")
    term.expect(NOT_SET, timeout=10)
    term.expect(EDITOR_PROMPT)
    term.press(b"q")
    term.expect(MENU)


def command_search(term, n):
    search(term)


FAST = [command_fetch_edit_cancel, command_invalid_address, command_broadcast_address,
        command_fetch_edit_store, command_long_word]


def session_plan(count, with_search):
    """The commands of one session: first every kind once (a search first when searches
    are in), then the fast kinds in turn, with the slow ones every 40th command."""
    first = [command_search] if with_search else []
    first += FAST + [command_fetch_timeout, command_store_not_acknowledged]
    plan = first[:count]
    while len(plan) < count:
        n = len(plan)
        if with_search and n % 40 == 10:
            plan.append(command_search)
        elif n % 40 == 20:
            plan.append(command_fetch_timeout)
        elif n % 40 == 30:
            plan.append(command_store_not_acknowledged)
        else:
            plan.append(FAST[n % len(FAST)])
    return plan, len(first)


def snapshot(pid, counters_path):
    c = read_counters(counters_path)
    return {"hwm_kb": status_kb(pid, "VmHWM"), "rss_kb": status_kb(pid, "VmRSS"),
            "calls_after": c["calls_after"], "peak_heap": c["peak_live_bytes"],
            "live_heap": c["live_bytes"], "calls_before": c["calls_before"]}


def heap_session(bench, commands, with_search, tag):
    tmp = bench.net.tmpdir
    counters_path, stacks_path = tmp / f"heap-{tag}.counters", tmp / f"heap-{tag}.stacks"
    env = [f"LD_PRELOAD={bench.heap_shim}", f"E2R_HEAP_COUNTERS={counters_path}",
           f"E2R_HEAP_STACKS={stacks_path}"]
    plan, first_block = session_plan(commands, with_search)
    term = bench.start_tool(env=env)
    points = {"search_calls": []}
    try:
        term.expect(MENU)
        pid = tool_pid(term)
        points["banner"] = snapshot(pid, counters_path)
        for n, command in enumerate(plan, 1):
            calls = read_counters(counters_path)["calls_after"]
            command(term, n)
            if command is command_search:
                points["search_calls"].append(read_counters(counters_path)["calls_after"] - calls)
            if n in (1, first_block, len(plan)):
                points[n] = snapshot(pid, counters_path)
        points["first_block"] = first_block
    finally:
        quit_tool(term)
    final = read_counters(counters_path)
    stacks = stacks_path.read_text(errors="replace") if stacks_path.exists() else ""
    return points, final, stacks


def symbolize(stacks_text):
    """Each recorded stack as one line: the call and its callers, the tool's own frames
    resolved to functions and lines with addr2line."""
    chains = {}
    for block in stacks_text.split("end\n"):
        lines = block.strip().splitlines()
        if not lines:
            continue
        head = lines[0].split()
        call = f"{head[2]}({head[3]})" if len(head) >= 4 else lines[0]
        frames = []
        for frame in lines[1:]:
            match = re.match(r"(.*?)\((.*?)\)\s*\[(0x[0-9a-f]+)\]", frame)
            if not match:
                continue
            path, where, _ = match.groups()
            module = os.path.basename(path)
            if module.startswith("libe2r-heapcount"):
                continue
            if where.startswith("+") and os.path.exists(path):
                offset = int(where[1:], 16) - 1  # a return address: the call is before it
                got = subprocess.run(["addr2line", "-f", "-C", "-s", "-e", path, hex(offset)],
                                     capture_output=True, text=True).stdout.split("\n")
                name = got[0] if got and got[0] != "??" else where
                place = got[1] if len(got) > 1 and not got[1].startswith("??") else ""
                frames.append(f"{module}:{name}" + (f" [{place}]" if place else ""))
            else:
                frames.append(f"{module}:{where.split('+')[0] or where}")
        # Up to the tool's second frame: enough to name the caller.
        own = [i for i, f in enumerate(frames) if f.startswith("e2r-config:")]
        frames = frames[:own[1] + 1] if len(own) > 1 else frames[:8]
        key = call.split("(")[0] + " <- " + " <- ".join(frames)
        chains[key] = chains.get(key, 0) + 1
    return [f"{count} x {chain}" for chain, count in sorted(chains.items(), key=lambda x: -x[1])]


def case_heap(bench, runs, figures, commands):
    if not bench.heap_shim.exists():
        raise RuntimeError(f"{bench.heap_shim} not built (a sanitizer build has none)")
    calls_plain = Figure(f"heap calls after banner, {commands} cmds, no search", "calls", "0",
                         lambda v: v == 0)
    calls_search = Figure(f"heap calls after banner, {commands} cmds, with search", "calls",
                          "0", lambda v: v == 0)
    hwm_plain = Figure(f"VmHWM after {commands} cmds - after 1, no search", "kB", "0",
                       lambda v: v == 0)
    hwm_search = Figure(f"VmHWM after {commands} cmds - after 1, with search", "kB", "0",
                        lambda v: v == 0)
    peak_plain = Figure(f"heap peak after {commands} cmds - after 1, no search", "bytes", "0",
                        lambda v: v == 0)
    peak_search = Figure(f"heap peak after {commands} cmds - after 1, with search", "bytes",
                         "0", lambda v: v == 0)
    figures += [calls_plain, calls_search, hwm_plain, hwm_search, peak_plain, peak_search]
    modules = [bench.h.module_line(REPLYING, name="BENCH-REPLY"),
               bench.h.module_line(FETCH_SILENT, fetch="none", search_copies=0),
               bench.h.module_line(ACK_SILENT, ack="none", search_copies=0)]
    details = {False: [], True: []}
    stacks = {False: "", True: ""}
    with bench.simulator(modules, 120 + runs * 2 * (commands + 60)):
        for run in range(runs):
            for with_search, calls_f, hwm_f, peak_f in (
                    (False, calls_plain, hwm_plain, peak_plain),
                    (True, calls_search, hwm_search, peak_search)):
                tag = f"{run}-{'search' if with_search else 'plain'}"
                points, final, stack_text = heap_session(bench, commands, with_search, tag)
                last, one = points[commands], points[1]
                block = points[points["first_block"]]
                calls_f.values.append(final["calls_after"])
                hwm_f.values.append(last["hwm_kb"] - one["hwm_kb"])
                peak_f.values.append(last["peak_heap"] - one["peak_heap"])
                details[with_search].append((points, final))
                if final["calls_after"] and not stacks[with_search]:
                    stacks[with_search] = stack_text
                log(f"heap run {run + 1} {'with' if with_search else 'without'} search: "
                    f"calls before banner {final['calls_before']}, after {final['calls_after']}"
                    f" ({final['frees_after']} frees, {final['bytes_after']} bytes); VmHWM kB "
                    f"banner {points['banner']['hwm_kb']} / 1 cmd {one['hwm_kb']} / each kind "
                    f"{block['hwm_kb']} / {commands} cmds {last['hwm_kb']}; heap peak bytes "
                    f"{one['peak_heap']} / {block['peak_heap']} / {last['peak_heap']}")
    for with_search, calls_f, hwm_f in ((False, calls_plain, hwm_plain),
                                        (True, calls_search, hwm_search)):
        points, final = details[with_search][0]
        block = points[points["first_block"]]
        calls_f.notes.append(f"calls before the banner: {final['calls_before']}; blocks held "
                             f"after 1 command {points[1]['live_heap']} bytes, after "
                             f"{commands} {points[commands]['live_heap']} bytes (first run)")
        if points["search_calls"]:
            calls_f.notes.append(f"calls per search, in order: {points['search_calls']}; all "
                                 f"other commands: "
                                 f"{final['calls_after'] - sum(points['search_calls'])}")
        hwm_f.notes.append(
            f"VmHWM kB at banner {points['banner']['hwm_kb']}, after 1 command "
            f"{points[1]['hwm_kb']}, after each kind once ({points['first_block']} commands) "
            f"{block['hwm_kb']}, after {commands} {points[commands]['hwm_kb']} (first run)")
        for line in symbolize(stacks[with_search])[:8]:
            calls_f.notes.append("from: " + line)


def case_startup(bench, runs, figures):
    startup_f = Figure("start-up, exec to menu prompt", "ms", "(none)", None)
    figures.append(startup_f)
    for run in range(runs):
        stamp = bench.net.tmpdir / f"exec-stamp-{run}"
        term = bench.start_tool(wrapper=[bench.exec_stamp, stamp])
        try:
            term.expect(MENU)
            exec_at = float(stamp.read_text())
            startup_f.values.append((term.matched_at - exec_at) * 1000)
        finally:
            quit_tool(term)
        log(f"start-up run {run + 1}: {startup_f.values[-1]:.2f} ms")
    startup_f.notes.append("from e2r-exec-stamp's clock reading just before execv to the "
                           "arrival of the prompt's last byte on the pty (banner and menu are "
                           "one write)")


# ---------------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="runs of every case (default 5)")
    parser.add_argument("--cases", default=",".join(CASES),
                        help=f"comma list of cases (default all: {','.join(CASES)})")
    parser.add_argument("--build-dir", type=Path,
                        default=Path(os.environ.get("E2R_BUILD_DIR") or REPO / "build"))
    parser.add_argument("--heap-commands", type=int, default=200,
                        help="commands in the long heap session (default 200)")
    parser.add_argument("--largest-burst", type=int, default=TABLE_ROOM * COPIES_LIMIT,
                        help="largest burst the capacity search tries (default 25500)")
    parser.add_argument("--idle-seconds", type=float, default=5.0,
                        help="time idle at the menu per CPU run (default 5)")
    parser.add_argument("--json", type=Path, help="also write the figures to this file")
    args = parser.parse_args()
    cases = [c.strip() for c in args.cases.split(",") if c.strip()]
    unknown = set(cases) - set(CASES)
    if unknown or args.runs < 1 or args.heap_commands < 8:
        parser.error(f"unknown cases {sorted(unknown)}" if unknown else "bad --runs or "
                     "--heap-commands (at least 8: the first block has every kind once)")

    os.environ["E2R_BUILD_DIR"] = str(args.build_dir.resolve())
    import harness  # noqa: E402 (reads E2R_BUILD_DIR when imported)

    reason = harness.namespaces_unavailable() or harness.binaries_missing(
        harness.TOOL, harness.SIM, args.build_dir / "e2r-exec-stamp")
    if reason:
        print(f"bench: cannot run: {reason}", file=sys.stderr)
        return 2

    before = machine()
    print(f"machine: {before['nproc']} CPUs ({before['cpu']}), kernel {before['kernel']}, "
          f"{before['date']}, load {before['load']}", flush=True)
    figures = []
    bench = Bench(harness, args.build_dir.resolve())
    try:
        for case in cases:
            log(f"case {case}, {args.runs} run(s)")
            started = time.monotonic()
            try:
                if case == "precision":
                    case_precision(bench, args.runs, figures)
                elif case == "capacity":
                    case_capacity(bench, args.runs, figures, args.largest_burst)
                elif case == "cpu":
                    case_cpu(bench, args.runs, figures, args.idle_seconds)
                elif case == "heap":
                    case_heap(bench, args.runs, figures, args.heap_commands)
                elif case == "startup":
                    case_startup(bench, args.runs, figures)
            except (AssertionError, RuntimeError, OSError) as error:
                # A case that cannot finish is reported; the others still run.
                figures.append(Figure(f"case {case} failed", "", "", None, text="error",
                                      notes=[str(error)[:500]]))
            log(f"case {case} took {time.monotonic() - started:.0f} s")
    finally:
        bench.close()
    after = machine()
    print()
    print(f"e2r-config benchmarks, {args.runs} run(s) per case; load before {before['load']}, "
          f"after {after['load']} (1, 5, 15 min)")
    print_table(figures)
    if args.json:
        args.json.write_text(json.dumps({
            "machine": before, "load_after": after["load"], "runs": args.runs,
            "figures": [{"name": f.name, "unit": f.unit, "target": f.target, "text": f.text,
                         "values": f.values, "summary": f.summary(), "met": f.verdict(),
                         "notes": f.notes} for f in figures]}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
