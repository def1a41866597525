"""e2r-fleet scan of 1,000 modules behind the tool host's two interfaces: all found, and
when the listing ends against 3 s after the last reply of either interface.

The 200 modules on the /24 answer the search 1 s later than the 800 on the /22, so the
last reply comes on the first interface: a listing that ended per interface, or after one
search after the other, would end seconds away from the reference."""

import json
import statistics

import fleet_plant
import harness
from common import Figure, log
from fleet_common import (SEARCH_QUIET, figure_name, records_since, replies_to_tool,
                          require_program, requests, run_fleet)

LAN, PLANT = 200, 800
LATE_MS = 1000  # the /24's search delay


def plant_hosts():
    lan, plant, _routed = fleet_plant.big_plant_hosts(lan=LAN, plant=PLANT, routed=1)
    for module in lan.modules:
        module.behaviour["search_delay_ms"] = LATE_MS
    return [lan, plant]


def measure(bench, args, figures):
    require_program()
    end_f = Figure(figure_name(f"scan end - 3 s after last reply, {LAN + PLANT} modules"),
                   "ms", "|x| <= 20", lambda v: abs(v) <= 20)
    found_f = Figure(figure_name(f"scan: modules found of {LAN + PLANT}"), "count",
                     str(LAN + PLANT), lambda v: v == LAN + PLANT)
    wall_f = Figure(figure_name("scan wall time, 2 interfaces"), "s", "(none)", None)
    figures += [end_f, found_f, wall_f]
    spreads, drops = [], []
    with fleet_plant.Plant(plant_hosts()) as plant:
        for run in range(args.runs):
            mark = plant.log_mark()
            before = harness.udp_counters(net=plant)
            done = run_fleet(plant, "scan", "--json")
            after = harness.udp_counters(net=plant)
            records = records_since(plant, mark)
            replies = replies_to_tool(records, 26)
            if done.first_output is None or not replies:
                raise RuntimeError(f"scan: {len(replies)} replies; {done.describe()}")
            rows = json.loads(done.stdout)
            end_f.values.append((done.first_output - replies[-1].time - SEARCH_QUIET) * 1000)
            found_f.values.append(len({row["mac"] for row in rows}))
            wall_f.values.append(done.wall)
            # The first try's request as each subnet heard it (later tries follow 0.4 s apart).
            first = {}
            for r in requests(records, 0x76):
                first.setdefault(r.dst[0], r.time)
            searches = list(first.values())
            spreads.append((max(searches) - min(searches)) * 1000 if searches else float("nan"))
            drops.append(after["RcvbufErrors"] - before["RcvbufErrors"])
            log(f"fleet scan run {run + 1}: {found_f.values[-1]} found, end "
                f"{end_f.values[-1]:+.2f} ms, wall {done.wall:.3f} s, status {done.status}, "
                f"{len(replies)} replies sent, {drops[-1]} dropped at the socket")
    end_f.notes.append(f"reference: the simulators' log time of the last search reply (the "
                       f"/24's, {LATE_MS} ms late); end: the first byte of the JSON listing on "
                       f"the program's standard output")
    end_f.notes.append(f"the first search requests of one scan reached the two subnets within "
                       f"{statistics.median(spreads):.2f} ms of each other (median); "
                       f"datagrams dropped at the tool's socket (RcvbufErrors): {drops}")
