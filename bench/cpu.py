"""CPU time while the tool waits: for a key at the main menu, and in the 3-s search wait."""

import statistics
import time

from common import (LISTED, MENU, SEARCHING, TICK_MS, Figure, cpu_ns, cpu_ticks, log,
                    quit_tool, tool_pid)

def measure(bench, args, figures):
    runs, idle_seconds = args.runs, args.idle_seconds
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
