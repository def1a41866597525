"""e2r-fleet commission of 100 modules that all answer at one factory address, each on a host
of its own whose interface carries its record's MAC: the whole run, the time per module after
the search, and the least a one-at-a-time power-up would need (the other way of doing it:
each unit powered up alone, found by a search of its own and changed, plus its restart,
which is not counted). Linux only: Wine's iphlpapi has no neighbour calls."""

import json

import fleet_plant
import harness
from common import Figure, log
from fleet_common import (SEARCH_QUIET, figure_name, records_since, require_program,
                          requests, run_fleet)

COUNT = 100
FACTORY = "192.168.1.254"


def new_ip(i):
    return f"192.168.1.{100 + i}"


def plant_hosts():
    hosts = []
    for i in range(COUNT):
        raw = fleet_plant.record(FACTORY, f"N-{i}", mac=f"00:08:dc:20:00:{i:02x}")
        module = fleet_plant.Module(FACTORY, raw, {"store": "move"})
        hosts.append(fleet_plant.PlantHost("lan", (f"{FACTORY}/24", f"{new_ip(i)}/24"),
                                           [module]))
    return hosts


def measure(bench, args, figures):
    if harness.WINE:
        figures.append(Figure(figure_name("commission"), "", "", None,
                              text="not run: Wine's iphlpapi has no neighbour calls"))
        return
    require_program()
    wall_f = Figure(figure_name(f"commission wall, {COUNT} modules at one address"), "s",
                    "(none)", None)
    per_f = Figure(figure_name("commission per module, after the search"), "ms", "(none)",
                   None)
    serial_f = Figure(figure_name(f"one at a time, {COUNT} power-ups, at least"), "s",
                      "(none)", None)
    changed_f = Figure(figure_name("commission: modules changed and verified"), "count",
                       str(COUNT), lambda v: v == COUNT)
    figures += [wall_f, per_f, serial_f, changed_f]
    hosts = plant_hosts()
    with fleet_plant.Plant(hosts) as plant:
        plant.run_in(plant.tool_ns, [harness.IP, "address", "add", "192.168.1.33/24", "dev",
                                     "eth0"])
        for index, host in enumerate(hosts):
            plant.run_in(plant.module_ns[index], [harness.IP, "link", "set", "dev", "eth0",
                                                  "address", host.modules[0].mac])
        for run in range(args.runs):
            plant.reset()
            plan = plant.tmpdir / f"batch-{run}.csv"
            plan.write_text("mac,ip\n" + "".join(f"{h.modules[0].mac},{new_ip(i)}\n"
                                                 for i, h in enumerate(hosts)))
            mark = plant.log_mark()
            done = run_fleet(plant, "commission", plant.path(plan), "--json", "--journal",
                             plant.path(plant.tmpdir / f"journal-{run}.json"), timeout=600)
            records = records_since(plant, mark)
            fetches = requests(records, 0x88)
            if not fetches:
                raise RuntimeError(f"commission sent no fetch; {done.describe()}")
            results = json.loads(done.stdout) if done.stdout else []
            after_search = done.ended - fetches[0].time
            wall_f.values.append(done.wall)
            per_f.values.append(after_search / COUNT * 1000)
            # Powered up alone, each unit needs a search of its own (its quiet time at least)
            # and its exchanges; its restart comes on top.
            serial_f.values.append(COUNT * (SEARCH_QUIET + after_search / COUNT))
            changed_f.values.append(sum(1 for r in results if r.get("result") == "changed"))
            for r in results:
                if r.get("result") != "changed":
                    log(f"  {r.get('mac')}: {r.get('result')} {r.get('reason', '')}")
            log(f"fleet commission run {run + 1}: wall {done.wall:.3f} s, after the search "
                f"{after_search:.3f} s, {changed_f.values[-1]} changed, status {done.status}")
    wall_f.notes.append("the whole run: the search's 3-s quiet time, then per module pin, "
                        "fetch, journal, store, unpin and read-back at the new address")
    per_f.notes.append("from the first fetch the simulators logged to the program's end, "
                       "divided by the modules")
    serial_f.notes.append("each unit powered up alone: a search's 3-s quiet time and the "
                          "same exchanges per unit, its restart not counted")
