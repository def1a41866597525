"""e2r-fleet apply of a plan that renames 255 modules, all answering, with the read-back:
wall time and CPU time of the whole run, and of the part after the search."""

import json

import fleet_plant
from common import Figure, log
from fleet_common import (figure_name, plant_addresses, records_since, require_program,
                          requests, run_fleet)

COUNT = 255


def plant_hosts():
    modules = [fleet_plant.Module(ip, fleet_plant.plant_module(ip, f"A-{i}"))
               for i, ip in enumerate(plant_addresses(COUNT))]
    return [fleet_plant.PlantHost("plant", tuple(f"{m.ip}/22" for m in modules), modules)]


def measure(bench, args, figures):
    require_program()
    wall_f = Figure(figure_name(f"apply wall, {COUNT} modules changed, with search"), "s",
                    "(none)", None)
    phase_f = Figure(figure_name(f"apply after the search, {COUNT} modules"), "s", "< 1",
                     lambda v: v < 1)
    cpu_f = Figure(figure_name(f"apply CPU time, {COUNT} modules"), "s", "< 1",
                   lambda v: v < 1)
    changed_f = Figure(figure_name("apply: modules changed and verified"), "count",
                       str(COUNT), lambda v: v == COUNT)
    figures += [wall_f, phase_f, cpu_f, changed_f]
    hosts = plant_hosts()
    with fleet_plant.Plant(hosts) as plant:
        for run in range(args.runs):
            plan = plant.tmpdir / f"plan-{run}.csv"
            plan.write_text("mac,name\n" + "".join(f"{m.mac},R{run}-{i}\n"
                                                   for i, m in enumerate(hosts[0].modules)))
            mark = plant.log_mark()
            done = run_fleet(plant, "apply", plant.path(plan), "--json", "--journal",
                             plant.path(plant.tmpdir / f"journal-{run}.json"), timeout=60)
            records = records_since(plant, mark)
            fetches = requests(records, 0x88)
            stores = requests(records, 0x9A)
            if not fetches:
                raise RuntimeError(f"apply sent no fetch; {done.describe()}")
            results = json.loads(done.stdout) if done.stdout else []
            wall_f.values.append(done.wall)
            phase_f.values.append(done.ended - fetches[0].time)
            cpu_f.values.append(done.cpu)
            changed_f.values.append(sum(1 for r in results if r.get("result") == "changed"))
            log(f"fleet apply run {run + 1}: wall {done.wall:.3f} s, after the search "
                f"{phase_f.values[-1]:.3f} s, CPU {done.cpu:.3f} s, {changed_f.values[-1]} "
                f"changed, {len(stores)} stores, {len(fetches)} fetches, status {done.status}")
    wall_f.notes.append("the whole run: the search's 3-s quiet time, then fetch, journal, "
                        "store and read-back")
    phase_f.notes.append("from the first fetch request the simulators logged (the search is "
                         "over) to the program's end: fetch, journal, stores, read-back")
    cpu_f.notes.append("user + system time of the program's process (wait4)")
