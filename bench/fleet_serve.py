"""e2r-fleet serve under load, in a plant of 1,000 modules: 10 clients reading
GET /api/v1/modules and 10 reading the events while a plan renames 255 modules. Every
result must reach every stream; the figures are the time per request as the clients see it
(median and 99th percentile, the client's own time included), the server's peak memory,
and GET /modules of 1,000 rows alone. Then, on Linux, the same reads during a flood: the
server under an open-file limit of 1,024 while 1,100 connections that never finish their
request line are held and opened again as the server closes them (tests/e2e/serve_flood.py):
the requests answered per second, their 99th percentile, and the reads that failed."""

import json
import re
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

import fleet_plant
from common import Figure, log
from fleet_common import figure_name, require_program

LOAD = Path(__file__).with_name("serve_load.py")
FLOOD = Path(__file__).resolve().parents[1] / "tests" / "e2e" / "serve_flood.py"
FLOOD_CONNECTIONS, FLOOD_READERS, FLOOD_SECONDS = 1100, 4, 10
CHANGED = 255
READERS = STREAMS = 10


def peak_memory(pid):
    """The process's peak resident memory in MiB (VmHWM)."""
    text = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"VmHWM:\s+(\d+) kB", text).group(1)) / 1024


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def measure(bench, args, figures):
    require_program()
    lost_f = Figure(figure_name("serve: results lost to an event stream"), "count", "0",
                    lambda v: v == 0)
    changed_f = Figure(figure_name(f"serve: plan of {CHANGED} modules, changed"), "count",
                       str(CHANGED), lambda v: v == CHANGED)
    median_f = Figure(figure_name("serve: GET /modules under load, median"), "ms", "(none)", None)
    p99_f = Figure(figure_name("serve: GET /modules under load, 99th percentile"), "ms",
                   "(none)", None)
    alone_f = Figure(figure_name("serve: GET /modules of 1,000 rows alone, median"), "ms",
                     "(none)", None)
    memory_f = Figure(figure_name("serve: peak memory of the server"), "MiB", "(none)", None)
    figures += [lost_f, changed_f, median_f, p99_f, alone_f, memory_f]
    flood = not fleet_plant.WINE  # the open-file limit is Linux's
    if flood:
        rate_f = Figure(figure_name("serve: GET /modules answered during a flood"), "/s",
                        "(none)", None)
        flood_p99_f = Figure(figure_name("serve: GET /modules during a flood, 99th "
                                         "percentile"), "ms", "(none)", None)
        failed_f = Figure(figure_name("serve: GET /modules failed during a flood"), "count",
                          "0", lambda v: v == 0)
        figures += [rate_f, flood_p99_f, failed_f]
    hosts = fleet_plant.big_plant_hosts()
    plant_modules = hosts[1].modules[:CHANGED]
    with fleet_plant.Plant(hosts) as plant:
        for run in range(args.runs):
            plan = plant.tmpdir / f"serve-plan-{run}.csv"
            plan.write_text("mac,name\n" + "".join(f"{m.mac},S{run}-{i}\n"
                                                   for i, m in enumerate(plant_modules)))
            server = plant.start_fleet("serve", "--listen", "127.0.0.1:0", "--range",
                                       "172.16.9.0/24", "--journal-dir", plant.path(plant.tmpdir))
            try:
                out = server.stem.with_suffix(".out")
                deadline = time.monotonic() + 60
                while not out.read_text().strip():
                    if time.monotonic() > deadline or server.proc.poll() is not None:
                        raise RuntimeError("serve did not start: " +
                                           server.stem.with_suffix(".err").read_text())
                    time.sleep(0.05)
                port, token = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/#token=(\w+)",
                                           out.read_text().strip()).groups()
                load = subprocess.run(
                    plant.exec_argv(plant.tool_ns, [sys.executable, str(LOAD), port, token,
                                                    str(plan), str(READERS), str(STREAMS)]),
                    capture_output=True, timeout=600)
                if load.returncode != 0:
                    raise RuntimeError(load.stderr.decode()[-2000:])
                got = json.loads(load.stdout)
                memory_f.values.append(peak_memory(server.proc.pid))
                server.proc.send_signal(signal.SIGINT)
                server.finish(60)
            finally:
                server.kill()
            lost_f.values.append(sum(CHANGED - n for n in got["jobs_seen"]))
            changed_f.values.append(got["changed"])
            median_f.values.append(statistics.median(got["times"]) * 1000)
            p99_f.values.append(percentile(got["times"], 99) * 1000)
            alone_f.values.append(statistics.median(got["alone"]) * 1000)
            log(f"fleet serve run {run + 1}: {got['rows']} rows, {len(got['times'])} reads "
                f"during the apply of {got['applied']:.2f} s, median "
                f"{median_f.values[-1]:.1f} ms, p99 {p99_f.values[-1]:.1f} ms, alone "
                f"{alone_f.values[-1]:.1f} ms, {got['changed']} changed, streams saw "
                f"{got['jobs_seen']}, peak {memory_f.values[-1]:.1f} MiB")
            if flood:
                got = flood_run(plant)
                answered = [t for s, t in zip(got["statuses"], got["times"]) if s == 200]
                rate_f.values.append(len(answered) / got["seconds"])
                flood_p99_f.values.append(percentile(answered or [0], 99) * 1000)
                failed_f.values.append(len(got["statuses"]) - len(answered))
                log(f"fleet serve flood run {run + 1}: {got['flood']} stalled connections "
                    f"({got['reopened']} opened again), {len(answered)} reads in "
                    f"{got['seconds']:.1f} s, p99 {flood_p99_f.values[-1]:.1f} ms, "
                    f"{failed_f.values[-1]} failed")
    if flood:
        rate_f.notes.append(f"{FLOOD_READERS} readers on kept-alive connections for "
                            f"{FLOOD_SECONDS} s, the server under prlimit --nofile=1024 and "
                            f"{FLOOD_CONNECTIONS} connections stalled in their request line, "
                            "opened again as the server closes them")
    median_f.notes.append("round trip of each GET /api/v1/modules (1,000 rows) as a Python "
                          "client in the tool host sees it, 10 readers and 10 event streams "
                          "at once, while the plan is applied")
    memory_f.notes.append("VmHWM of the server's process at the end of the run")


def flood_run(plant):
    """One server under an open-file limit of 1,024, the readers during the flood."""
    server = plant.start_fleet("serve", "--listen", "127.0.0.1:0", "--range", "172.16.9.0/24",
                               "--journal-dir", plant.path(plant.tmpdir),
                               before=["prlimit", "--nofile=1024:1024"])
    try:
        out = server.stem.with_suffix(".out")
        deadline = time.monotonic() + 60
        while not out.read_text().strip():
            if time.monotonic() > deadline or server.proc.poll() is not None:
                raise RuntimeError("serve did not start: " + server.state())
            time.sleep(0.05)
        port, token = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/#token=(\w+)",
                                   out.read_text().strip()).groups()
        ask = dict(port=int(port), token=token, flood=FLOOD_CONNECTIONS, reconnect=True,
                   readers=FLOOD_READERS, seconds=FLOOD_SECONDS)
        load = subprocess.run(plant.exec_argv(plant.tool_ns, [sys.executable, str(FLOOD)]),
                              input=json.dumps(ask).encode(), capture_output=True, timeout=600)
        if load.returncode != 0:
            raise RuntimeError(load.stderr.decode()[-2000:] + "; " + server.state())
        server.proc.send_signal(signal.SIGINT)
        server.finish(60)
        return json.loads(load.stdout)
    finally:
        server.kill()
