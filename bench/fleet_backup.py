"""e2r-fleet backup of 255 modules given by address, of which 50 never answer a fetch: the
wall time against 1.2 x fetch limit x (retries + 1), and the 205 records byte for byte."""

import json

import fleet_plant
from common import Figure, log
from fleet_common import (FETCH_WAIT, figure_name, plant_addresses, require_program,
                          run_fleet)

COUNT, SILENT, RETRIES = 255, 50, 2
LIMIT = 1.2 * FETCH_WAIT * (RETRIES + 1)


def plant_hosts():
    modules = []
    for i, ip in enumerate(plant_addresses(COUNT)):
        behaviour = {"fetch": "none"} if i % 5 == 0 and i < 5 * SILENT else {}
        modules.append(fleet_plant.Module(ip, fleet_plant.plant_module(ip, f"B-{i}"),
                                          behaviour))
    return [fleet_plant.PlantHost("plant", tuple(f"{m.ip}/22" for m in modules), modules)]


def measure(bench, args, figures):
    require_program()
    wall_f = Figure(figure_name(f"backup wall, {COUNT} modules, {SILENT} silent"), "s",
                    f"<= {LIMIT:.1f}", lambda v: v <= LIMIT)
    exact_f = Figure(figure_name("backup: records byte-exact"), "count",
                     str(COUNT - SILENT), lambda v: v == COUNT - SILENT)
    figures += [wall_f, exact_f]
    hosts = plant_hosts()
    modules = hosts[0].modules
    answering = {m.mac: m.raw for m in modules if not m.behaviour}
    with fleet_plant.Plant(hosts) as plant:
        for run in range(args.runs):
            out = plant.tmpdir / f"backup-{run}.json"
            done = run_fleet(plant, "backup", *(m.ip for m in modules), "--out", plant.path(out),
                             "--retries", RETRIES)
            if done.status != 1:  # 1: the silent modules are named as missing
                raise RuntimeError(f"backup: {done.describe()}")
            records = json.loads(out.read_text())
            exact = sum(1 for r in records if answering.get(r["mac"]) == bytes.fromhex(r["raw"]))
            wall_f.values.append(done.wall)
            exact_f.values.append(exact)
            log(f"fleet backup run {run + 1}: wall {done.wall:.3f} s, {len(records)} records, "
                f"{exact} byte-exact, status {done.status}")
    wall_f.notes.append(f"target 1.2 x {FETCH_WAIT:g} s x ({RETRIES} + 1); from the start of "
                        "`e2r-fleet backup ADDR... --out FILE` in the tool host to its end")
    exact_f.notes.append("a record counts when its raw bytes equal the module's record in "
                         "the simulator; the silent modules must be missing (status 1)")
