"""What the e2r-fleet benchmarks share: the simulated plant of the fleet's end-to-end tests
(tests/e2e/fleet_plant.py), a run of the program timed from the outside, and the times the
simulators logged.

A run is timed by this process: its start (just before the program is started in the tool
host), the arrival of the first byte of its standard output (the listing or the results,
which the program writes when it is done), and its end; its CPU time (user and system)
comes from wait4. The simulators log every datagram with CLOCK_MONOTONIC, the clock these
times are read from. Under Wine (E2R_TOOL_PLATFORM=wine) the Windows build runs, its
wineserver started and checked in the tool host first; the wineserver's own CPU time is
not in the figure.
"""

import ipaddress
import os
import selectors
import signal
import subprocess
import time
from dataclasses import dataclass

import common  # noqa: F401 (puts tests/e2e on the path first)
import fleet_plant
import harness

FETCH_WAIT = 1.0
SEARCH_QUIET = 3.0
PLATFORM = "Wine" if harness.WINE else "Linux"


def figure_name(text):
    """A figure's name with the platform it was measured on."""
    return f"{text} [{PLATFORM}]"


def require_program():
    missing = harness.binaries_missing(fleet_plant.FLEET_TOOL, harness.SIM)
    if missing:
        raise RuntimeError(missing)


@dataclass
class TimedRun:
    status: int
    stdout: bytes
    stderr: bytes
    started: float       # time.monotonic() just before the start
    first_output: float  # arrival of the first byte of standard output (None: none came)
    ended: float         # the program's end, as wait4 returned
    cpu: float           # user + system seconds of the program's process

    @property
    def wall(self):
        return self.ended - self.started

    def describe(self):
        return (f"status {self.status}, stdout {self.stdout[:300]!r}, stderr "
                f"{self.stderr.decode(errors='replace')[-500:]!r}")


def run_fleet(plant, *args, timeout=120):
    """e2r-fleet ARGS in the plant's tool host, standard input empty, output in pipes."""
    args = [str(a) for a in args]
    if harness.WINE:
        plant.wine_server().check()
        inner = [harness.WINE_LOADER, fleet_plant.FLEET_TOOL, *args]
    else:
        inner = [fleet_plant.FLEET_TOOL, *args]
    argv = plant.exec_argv(plant.tool_ns, inner)
    started = time.monotonic()
    proc = subprocess.Popen(argv, cwd=plant.tmpdir, env=fleet_plant.fleet_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, restore_signals=True,
                            start_new_session=True)
    out, err, first, ended = [], [], None, None
    deadline = started + timeout
    # The end is the process's own, from a pidfd: Wine's helper processes may keep the
    # output pipes open after the program has ended.
    pidfd = os.pidfd_open(proc.pid)
    with selectors.DefaultSelector() as selector:
        selector.register(proc.stdout, selectors.EVENT_READ, out)
        selector.register(proc.stderr, selectors.EVENT_READ, err)
        selector.register(pidfd, selectors.EVENT_READ, None)
        while ended is None:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                os.killpg(proc.pid, signal.SIGKILL)
                break
            events = selector.select(min(remaining, 1.0))
            for key, _ in events:
                if key.data is None:
                    ended = time.monotonic()
                    continue
                first = _take(key, selector, first, out)
        # What the program wrote before it ended is in the pipes.
        selector.unregister(pidfd)
        while selector.get_map():
            events = selector.select(0)
            if not events:
                break
            for key, _ in events:
                first = _take(key, selector, first, out)
    os.close(pidfd)
    _, wait_status, usage = os.wait4(proc.pid, 0)
    if ended is None:
        ended = time.monotonic()
    proc.returncode = os.waitstatus_to_exitcode(wait_status)
    proc.stdout.close()
    proc.stderr.close()
    if ended > deadline:
        raise RuntimeError(f"e2r-fleet {' '.join(args[:6])} ran longer than {timeout} s; "
                           f"stderr {b''.join(err).decode(errors='replace')[-400:]!r}")
    return TimedRun(proc.returncode, b"".join(out), b"".join(err), started, first, ended,
                    usage.ru_utime + usage.ru_stime)


def plant_addresses(count):
    """`count` addresses from 10.20.1.1 on, in the tool's /22, without any that has a byte 0
    or 255 (the program refuses a typed address with a byte 255)."""
    addresses = [a for a in ipaddress.ip_network("10.20.1.0/24").hosts()]
    addresses += [a for a in ipaddress.ip_network("10.20.2.0/23").hosts()
                  if int(a) & 0xFF not in (0, 255)]
    return [str(a) for a in addresses[:count]]


def _take(key, selector, first, out):
    """Reads what one pipe holds; returns the arrival of standard output's first byte."""
    chunk = os.read(key.fd, 65536)
    if not chunk:
        selector.unregister(key.fileobj)
        return first
    if key.data is out and first is None:
        first = time.monotonic()
    key.data.append(chunk)
    return first


def records_since(plant, mark):
    """Every datagram the plant's simulators logged since `mark` (Plant.log_mark())."""
    got = []
    for index, sim in plant.sims.items():
        got += sim.log()[mark.get(index, 0):]
    return sorted(got, key=lambda r: r.time)


def tool_address(plant, interface):
    """The tool host's address on one of the plant's subnets ("lan" or "plant")."""
    cidr = fleet_plant.TOOL_LAN if interface == "lan" else fleet_plant.TOOL_PLANT
    return cidr.split("/")[0]


def replies_to_tool(records, length):
    return [r for r in records if r.direction == "tx" and r.dst[1] == 1022
            and r.length == length]


def requests(records, code):
    return [r for r in records if r.direction == "rx" and r.data and r.data[0] == code]
