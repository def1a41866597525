"""Precision of the three waits: how long after its reference (the last search reply, the
fetch or store request in e2r-sim's log) each wait of the tool ends."""

from common import (ACK_SILENT, ADDRESS_PROMPT, EDITOR_PROMPT, FETCH_SILENT, FETCH_WAIT,
                    GETTING, IP_ERROR, MENU, NOT_SET, REPLYING, SEARCH_WAIT, SENDING,
                    STORE_WAIT, TOOL_END, Figure, LogReader, listed_count, log, open_editor,
                    quit_tool)
from harness import search

def measure(bench, args, figures):
    runs = args.runs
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
                replies = [r for r in reader.new_records()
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
                requests = [r for r in reader.new_records()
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
                requests = [r for r in reader.new_records()
                            if r.direction == "rx" and r.length == 49 and r.data[0] == 0x9A]
                store_f.values.append((failed_at - requests[-1].time - STORE_WAIT) * 1000)
                log(f"precision run {run + 1}: search {search_f.values[-1]:+.2f} ms, "
                    f"fetch {fetch_f.values[-1]:+.2f} ms, store {store_f.values[-1]:+.2f} ms")
        finally:
            quit_tool(term)
    for f in (search_f, fetch_f, store_f):
        f.notes.append("reference: e2r-sim's log time of the datagram (tx of the reply, rx of "
                       "the request); end: arrival of the failure text / listing on the pty")
