#!/usr/bin/env python3
"""Benchmarks of e2r-config: how close the tool comes to its protocol's time limits, how
many replies of one burst it takes in, what CPU time it spends waiting, whether it
allocates after start-up, and how long it takes to start.

Every case runs the real binary under a pseudo-terminal against e2r-sim, inside private
network namespaces made by the end-to-end harness (tests/e2e/harness.py); nothing is sent
in the machine's own network namespace. The benchmarks print figures and assert nothing:
the exit status is 0 whatever the figures are. Each case is a module of its own in bench/
with a function measure(bench, args, figures); bench/common.py holds what they share.

    bench/run.py [--runs N] [--cases precision,capacity,cpu,heap,startup] [--json FILE]
"""

import argparse
import importlib
import json
import os
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
# Case name -> module in bench/.
CASES = {"precision": "precision", "capacity": "capacity", "cpu": "cpu", "heap": "heap",
         "startup": "startup"}
DEFAULT_CASES = ("precision", "capacity", "cpu", "heap", "startup")


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="runs of every case (default 5)")
    parser.add_argument("--cases", default=",".join(DEFAULT_CASES),
                        help=f"comma list of cases (default all: {','.join(DEFAULT_CASES)})")
    parser.add_argument("--build-dir", type=Path,
                        default=Path(os.environ.get("E2R_BUILD_DIR") or REPO / "build"))
    parser.add_argument("--heap-commands", type=int, default=200,
                        help="commands in the long heap session (default 200)")
    parser.add_argument("--largest-burst", type=int,
                        help="largest burst the capacity search tries (default 25500: 255 "
                             "modules with e2r-sim's most search copies)")
    parser.add_argument("--idle-seconds", type=float, default=5.0,
                        help="time idle at the menu per CPU run (default 5)")
    parser.add_argument("--json", type=Path, help="also write the figures to this file")
    args = parser.parse_args()
    args.cases = [c.strip() for c in args.cases.split(",") if c.strip()]
    unknown = set(args.cases) - set(CASES)
    if unknown or args.runs < 1 or args.heap_commands < 8:
        parser.error(f"unknown cases {sorted(unknown)}" if unknown else "bad --runs or "
                     "--heap-commands (at least 8: the first block has every kind once)")
    return args


def main():
    args = arguments()
    # The harness reads E2R_BUILD_DIR when imported, and common imports the harness.
    os.environ["E2R_BUILD_DIR"] = str(args.build_dir.resolve())
    import common  # noqa: E402
    harness = common.harness
    cases = {name: importlib.import_module(CASES[name]) for name in args.cases}

    reason = harness.namespaces_unavailable() or harness.binaries_missing(
        harness.TOOL, harness.SIM, args.build_dir / "e2r-exec-stamp")
    if reason:
        print(f"bench: cannot run: {reason}", file=sys.stderr)
        return 2

    before = common.machine()
    print(f"machine: {before['nproc']} CPUs ({before['cpu']}), kernel {before['kernel']}, "
          f"{before['date']}, load {before['load']}", flush=True)
    figures = []
    bench = common.Bench(harness, args.build_dir.resolve())
    try:
        for name, case in cases.items():
            common.log(f"case {name}, {args.runs} run(s)")
            started = time.monotonic()
            try:
                case.measure(bench, args, figures)
            except (AssertionError, RuntimeError, OSError) as error:
                # A case that cannot finish is reported; the others still run.
                figures.append(common.Figure(f"case {name} failed", "", "", None, text="error",
                                             notes=[str(error)[:500]]))
            common.log(f"case {name} took {time.monotonic() - started:.0f} s")
    finally:
        bench.close()
    after = common.machine()
    print()
    print(f"e2r-config benchmarks, {args.runs} run(s) per case; load before {before['load']}, "
          f"after {after['load']} (1, 5, 15 min)")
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
