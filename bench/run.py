#!/usr/bin/env python3
"""Benchmarks of e2r-config and e2r-fleet. Of e2r-config: how close the tool comes to its
protocol's time limits, how many replies of one burst it takes in, what CPU time it spends
waiting, whether it allocates after start-up, and how long it takes to start. Of e2r-fleet:
a scan of 1,000 modules on two interfaces, the same under reply loss, a backup with silent
modules, an apply of 255 changes, a sweep of a /20 - on Linux and, for the Windows build,
under Wine; and the e2r.fleet Ansible collection over SSH, two sites against one (Linux
only).

Every case runs the real binaries against e2r-sim inside private network namespaces made
by the end-to-end harness (tests/e2e/harness.py, and tests/e2e/fleet_plant.py for the
fleet's plant); nothing is sent in the machine's own network namespace. The benchmarks
print figures and assert nothing: the exit status is 0 whatever the figures are. Each case
is a module of its own in bench/ with a function measure(bench, args, figures);
bench/common.py holds what they share, bench/fleet_common.py what the fleet's share.

    bench/run.py [--runs N] [--cases precision,capacity,...,fleet-sweep] [--json FILE]
"""

import argparse
import importlib
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
# Case name -> module in bench/. fleet-commission runs on Linux only (not a fleet case
# run again under Wine, whose iphlpapi has no neighbour calls), and so does fleet-ansible
# (the sites run the native e2r-fleet).
CASES = {"precision": "precision", "capacity": "capacity", "cpu": "cpu", "heap": "heap",
         "startup": "startup", "fleet-scan": "fleet_scan", "fleet-backup": "fleet_backup",
         "fleet-apply": "fleet_apply", "fleet-sweep": "fleet_sweep",
         "fleet-serve": "fleet_serve", "fleet-page": "fleet_page",
         "fleet-commission": "fleet_commission", "fleet-ansible": "fleet_ansible",
         "fleet-loss": "fleet_loss"}
FLEET_CASES = ("fleet-scan", "fleet-backup", "fleet-apply", "fleet-sweep", "fleet-serve",
               "fleet-loss")
PLATFORMS = ("linux", "wine")


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="runs of every case (default 5)")
    parser.add_argument("--cases", default=",".join(CASES),
                        help=f"comma list of cases (default all: {','.join(CASES)})")
    parser.add_argument("--build-dir", type=Path,
                        default=Path(os.environ.get("E2R_BUILD_DIR") or REPO / "build"))
    parser.add_argument("--windows-build-dir", type=Path, default=REPO / "build-windows",
                        help="the Windows build whose e2r-fleet.exe the fleet cases run "
                             "under Wine (default build-windows/)")
    parser.add_argument("--fleet-platforms", default=",".join(PLATFORMS),
                        help="where the fleet cases run: linux, wine or both (default)")
    parser.add_argument("--heap-commands", type=int, default=200,
                        help="commands in the long heap session (default 200)")
    parser.add_argument("--largest-burst", type=int,
                        help="largest burst the capacity search tries (default 25500: 255 "
                             "modules with e2r-sim's most search copies)")
    parser.add_argument("--idle-seconds", type=float, default=5.0,
                        help="time idle at the menu per CPU run (default 5)")
    parser.add_argument("--json", type=Path, help="also write the figures to this file")
    # The fleet cases under Wine run in a second process of this script: the harness
    # chooses the platform when it is imported.
    parser.add_argument("--under-wine", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.cases = [c.strip() for c in args.cases.split(",") if c.strip()]
    args.fleet_platforms = [p.strip() for p in args.fleet_platforms.split(",") if p.strip()]
    unknown = set(args.cases) - set(CASES)
    if unknown or args.runs < 1 or args.heap_commands < 8:
        parser.error(f"unknown cases {sorted(unknown)}" if unknown else "bad --runs or "
                     "--heap-commands (at least 8: the first block has every kind once)")
    if set(args.fleet_platforms) - set(PLATFORMS):
        parser.error(f"--fleet-platforms takes {', '.join(PLATFORMS)}")
    return args


def figures_under_wine(args, cases, figures, common):
    """The fleet cases run by a second process of this script under Wine; its figures are
    added to `figures`."""
    exe = args.windows_build_dir.resolve() / "e2r-fleet.exe"
    if not exe.exists():
        figures.append(common.Figure("fleet cases [Wine]", "", "", None, text="not run",
                                     notes=[f"{exe} is not built (scripts/build-windows)"]))
        return
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "wine.json"
        env = dict(os.environ, E2R_TOOL_PLATFORM="wine",
                   E2R_WINDOWS_EXE=str(args.windows_build_dir.resolve() / "e2r-config.exe"))
        subprocess.run([sys.executable, "-B", __file__, "--under-wine", "--runs",
                        str(args.runs), "--cases", ",".join(cases), "--build-dir",
                        str(args.build_dir), "--json", str(out)], env=env, check=False)
        if not out.exists():
            figures.append(common.Figure("fleet cases [Wine]", "", "", None, text="error",
                                         notes=["the run under Wine wrote no figures"]))
            return
        for f in json.loads(out.read_text())["figures"]:
            figures.append(common.Figure(f["name"], f["unit"], f["target"], None,
                                         values=f["values"], notes=f["notes"], text=f["text"],
                                         met=f["met"]))


def main():
    args = arguments()
    if args.under_wine:
        args.cases = [c for c in args.cases if c in FLEET_CASES]
    # The harness reads E2R_BUILD_DIR when imported, and common imports the harness.
    os.environ["E2R_BUILD_DIR"] = str(args.build_dir.resolve())
    import common  # noqa: E402
    harness = common.harness
    here = [c for c in args.cases if c not in FLEET_CASES or args.under_wine
            or "linux" in args.fleet_platforms]
    later_under_wine = [c for c in args.cases if c in FLEET_CASES and not args.under_wine
                        and "wine" in args.fleet_platforms]
    cases = {name: importlib.import_module(CASES[name]) for name in here}

    needed = [harness.SIM]
    if any(c not in FLEET_CASES for c in here):
        needed += [harness.TOOL, args.build_dir / "e2r-exec-stamp"]
    reason = harness.namespaces_unavailable() or harness.binaries_missing(*needed)
    if reason:
        print(f"bench: cannot run: {reason}", file=sys.stderr)
        return 2

    before = common.machine()
    if not args.under_wine:
        print(f"machine: {before['nproc']} CPUs ({before['cpu']}), kernel {before['kernel']}, "
              f"{before['date']}, load {before['load']}", flush=True)
    figures = []
    bench = common.Bench(harness, args.build_dir.resolve())
    try:
        for name, case in cases.items():
            common.log(f"case {name}, {args.runs} run(s)"
                       + (" under Wine" if args.under_wine else ""))
            started = time.monotonic()
            try:
                case.measure(bench, args, figures)
            except (AssertionError, RuntimeError, OSError, ValueError) as error:
                # A case that cannot finish is reported; the others still run.
                figures.append(common.Figure(f"case {name} failed", "", "", None, text="error",
                                             notes=[str(error)[:500]]))
            common.log(f"case {name} took {time.monotonic() - started:.0f} s")
    finally:
        bench.close()
    if later_under_wine:
        figures_under_wine(args, later_under_wine, figures, common)
    after = common.machine()
    if not args.under_wine:
        print()
        print(f"e2r-config and e2r-fleet benchmarks, {args.runs} run(s) per case; load before "
              f"{before['load']}, after {after['load']} (1, 5, 15 min)")
        common.print_table(figures)
    if args.json:
        args.json.write_text(json.dumps({
            "machine": before, "load_after": after["load"], "runs": args.runs,
            "figures": [{"name": f.name, "unit": f.unit, "target": f.target, "text": f.text,
                         "values": f.values, "summary": f.summary(), "met": f.verdict(),
                         "notes": f.notes} for f in figures]}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
