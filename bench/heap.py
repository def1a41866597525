"""Heap use after start-up: a heap counter preloaded into the tool through long sessions of
commands, with and without searches."""

import os
import re
import struct
import subprocess
from pathlib import Path

from common import (ACK_SILENT, ADDRESS_PROMPT, EDITOR_PROMPT, FETCH_SILENT, IP_ERROR,
                    MENU, NOT_SET, REPLYING, SET_OK, Figure, editor_key, log, open_editor,
                    quit_tool, refused_address, status_kb, tool_pid)
from harness import search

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


def measure(bench, args, figures):
    runs, commands = args.runs, args.heap_commands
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
