"""e2r-fleet scan --range of a /20 (4,096 addresses) at --rate 2000, behind a router, with
500 modules in the range: when the listing ends against 2.05 s + the fetch limit, and how
many of the modules' replies were lost.

The range's modules sit on one host behind the plant's router, which routes the whole /20
to that host: a request to an empty address reaches it and is dropped there, so no
neighbour entry is made for each of the 4,096 addresses."""

import ipaddress
import json

import fleet_plant
import harness
from common import Figure, log
from fleet_common import (FETCH_WAIT, figure_name, records_since, replies_to_tool,
                          require_program, requests, run_fleet)
from harness import IP, run as run_command

RANGE = ipaddress.ip_network("172.20.0.0/20")
MODULES, RATE = 500, 2000
HOST = "172.16.9.250"  # the range's host on the router's routed subnet
TARGET = RANGE.num_addresses / RATE + FETCH_WAIT


def plant_hosts():
    addresses = [str(RANGE.network_address + 8 * i + 1) for i in range(MODULES)]
    modules = [fleet_plant.Module(a, fleet_plant.record(a, f"S-{i}"))
               for i, a in enumerate(addresses)]
    return [fleet_plant.PlantHost("routed", (f"{HOST}/24", *(f"{a}/32" for a in addresses)),
                                  modules, gateway=fleet_plant.ROUTER_ROUTED.split("/")[0])]


def measure(bench, args, figures):
    require_program()
    within = (0.9 * TARGET, 1.1 * TARGET)
    end_f = Figure(figure_name(f"sweep of a /20 at {RATE}/s, start to listing"), "s",
                   f"{within[0]:.2f}..{within[1]:.2f}", lambda v: within[0] <= v <= within[1])
    from_first_f = Figure(figure_name("sweep, first request to listing"), "s",
                          f"{within[0]:.2f}..{within[1]:.2f}",
                          lambda v: within[0] <= v <= within[1])
    lost_f = Figure(figure_name(f"sweep: replies lost of {MODULES}"), "count", "0",
                    lambda v: v == 0)
    figures += [end_f, from_first_f, lost_f]
    with fleet_plant.Plant(plant_hosts()) as plant:
        run_command([IP, "-n", plant.router_ns, "route", "add", str(RANGE), "via", HOST])
        run_command([IP, "-n", plant.tool_ns, "route", "add", str(RANGE), "via",
                     fleet_plant.ROUTER_PLANT.split("/")[0]])
        for run in range(args.runs):
            mark = plant.log_mark()
            before = harness.udp_counters(net=plant)
            done = run_fleet(plant, "scan", "--range", RANGE, "--rate", RATE, "--json")
            after = harness.udp_counters(net=plant)
            records = records_since(plant, mark)
            fetches = requests(records, 0x88)
            replies = replies_to_tool(records, 48)
            if done.first_output is None or not fetches:
                raise RuntimeError(f"sweep: {len(fetches)} requests seen; {done.describe()}")
            rows = json.loads(done.stdout)
            found = {row["ip"] for row in rows if row.get("source") == "sweep"
                     and ipaddress.ip_address(row["ip"]) in RANGE}
            end_f.values.append(done.first_output - done.started)
            # Measured from the request to the range's first module (its second address).
            from_first_f.values.append(done.first_output - fetches[0].time)
            lost_f.values.append(MODULES - len(found))
            sent = after["OutDatagrams"] - before["OutDatagrams"]
            log(f"fleet sweep run {run + 1}: listing after {end_f.values[-1]:.3f} s "
                f"({from_first_f.values[-1]:.3f} s after the first request), {len(found)} "
                f"found, {len(replies)} replies sent, requests at the modules over "
                f"{fetches[-1].time - fetches[0].time:.3f} s, {sent} datagrams sent by the "
                f"tool host (searches included), dropped at the socket "
                f"{after['RcvbufErrors'] - before['RcvbufErrors']}, status {done.status}")
    end_f.notes.append(f"target {RANGE.num_addresses} / {RATE} s + {FETCH_WAIT:g} s = "
                       f"{TARGET:.3f} s, within 10 %; the listing's first byte on standard "
                       f"output")
    lost_f.notes.append(f"{MODULES} modules, every 8th address of {RANGE}; lost = modules "
                        "without a sweep row in the listing")
