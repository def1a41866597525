"""e2r-fleet scan of 1,000 modules while the tool host loses search replies at random
(nftables `numgen random` in the tool host's namespace, each reply lost on its own): the
modules found and the scan's time at 0, 5, 10 and 20 % loss, with the search's tries
(the default) and with one request (`--tries 1`, the search as it was).

The aim: at 10 % loss, 99.9 % found in the time of a clean scan plus one second."""

import json
import shutil

import fleet_plant
from common import Figure, log
from fleet_common import figure_name, require_program, run_fleet

LAN, PLANT = 200, 800
LOSSES = (0, 5, 10, 20)
NFT = shutil.which("nft") or "/usr/sbin/nft"
RULES = """
table inet loss {{
  chain input {{ type filter hook input priority 0; policy accept;
    udp sport 1021 udp length 34 numgen random mod 100 < {percent} drop
  }}
}}
"""


def plant_hosts():
    lan, plant, _routed = fleet_plant.big_plant_hosts(lan=LAN, plant=PLANT, routed=1)
    return [lan, plant]


def measure(bench, args, figures):
    require_program()
    total = LAN + PLANT
    found, wall = {}, {}
    for tries in ("3", "1"):
        for percent in LOSSES:
            key = (tries, percent)
            found[key] = Figure(
                figure_name(f"scan under {percent} % reply loss, --tries {tries}: found of "
                            f"{total}"), "count",
                ">= 999" if tries == "3" and percent <= 10 else "(none)",
                (lambda v: v >= 999) if tries == "3" and percent <= 10 else None)
            wall[key] = Figure(
                figure_name(f"scan under {percent} % reply loss, --tries {tries}: wall time"),
                "s", "(none)", None)
            figures += [found[key], wall[key]]
    with fleet_plant.Plant(plant_hosts()) as plant:
        for run in range(args.runs):
            for tries in ("3", "1"):
                for percent in LOSSES:
                    key = (tries, percent)
                    plant.run_in(plant.tool_ns, [NFT, "-f", "-"],
                                 input=RULES.format(percent=percent).encode())
                    try:
                        done = run_fleet(plant, "scan", "--json", "--tries", tries)
                    finally:
                        plant.run_in(plant.tool_ns, [NFT, "flush", "ruleset"])
                    if done.first_output is None:
                        raise RuntimeError(f"scan: {done.describe()}")
                    count = len({row["mac"] for row in json.loads(done.stdout)})
                    found[key].values.append(count)
                    wall[key].values.append(done.wall)
                    log(f"fleet loss run {run + 1}, {percent} %, --tries {tries}: {count} "
                        f"found, wall {done.wall:.3f} s, status {done.status}")
    clean = wall[("3", 0)]
    if clean.values:
        clean.notes.append("the clean scan's time: the last reply (to the third try, 0.8 s "
                           "after the first) and the 3 s quiet time")
