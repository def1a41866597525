"""What every benchmark of e2r-config shares: the figures and their table, the machine, the
network the cases run in, and the steps that drive the tool from its main menu.

Imported once E2R_BUILD_DIR names the build (bench/run.py sets it): the end-to-end harness
reads it when imported."""

import datetime
import os
import platform
import re
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]

# Limits of the protocol, in seconds.
SEARCH_WAIT, FETCH_WAIT, STORE_WAIT = 3.0, 1.0, 3.0
TABLE_ROOM = 255

TOOL_IP = "192.168.7.33"
TOOL_END = (TOOL_IP, 1022)
# Module host: ten addresses in the tool's subnet, and 300 outside it (many modules on one
# host; they reply to the tool directly).
NEAR = [f"192.168.7.{n}" for n in range(50, 60)]
MANY = [f"10.7.{1 + i // 250}.{1 + i % 250}" for i in range(300)]
REPLYING, FETCH_SILENT, ACK_SILENT = NEAR[1], NEAR[2], NEAR[3]
COPIES_LIMIT = 100  # e2r-sim's largest search-copies

# The end-to-end harness drives the tool; the tool's texts as its tests hold them.
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import harness  # noqa: E402
from expected import MENU, SEARCHING  # noqa: E402
from editor_support import (ADDRESS_IS_ERROR as IP_ERROR, ADDRESS_PROMPT,  # noqa: E402
                            CHOICE_PROMPT as EDITOR_PROMPT, GETTING, PAUSE_END as PRESS_ANY_KEY,
                            SENDING, STORED as SET_OK)
NOT_SET = b"The module is not set successfully.\r\n"
LISTED = re.compile(rb"There are (\d+) Ethernet to RS232 modules in all\.|"
                    rb"There is not any Ethernet to RS232 module\.")


# ---------------------------------------------------------------------------------------
# Figures and the table


@dataclass
class Figure:
    name: str
    unit: str
    target: str          # as printed
    within: object       # value -> bool, or None when there is no target
    values: list = field(default_factory=list)
    notes: list = field(default_factory=list)
    text: str = ""       # a figure that is no number, e.g. "> 30000"
    met: str = None      # the verdict, for a figure another process measured

    def summary(self):
        if not self.values:
            return None
        ordered = sorted(self.values)
        quartiles = statistics.quantiles(ordered, n=4) if len(ordered) > 1 else ordered * 3
        return {"median": statistics.median(ordered), "min": ordered[0], "max": ordered[-1],
                "q1": quartiles[0], "q3": quartiles[2], "runs": len(ordered)}

    def verdict(self):
        if self.met is not None:
            return self.met
        if self.within is None or not self.values:
            return "-"
        return "yes" if all(self.within(v) for v in self.values) else "NO"


def number(value):
    if isinstance(value, int) or float(value).is_integer() and abs(value) >= 100:
        return f"{value:.0f}"
    return f"{value:.3g}" if abs(value) < 10 else f"{value:.1f}"


def print_table(figures, out=sys.stdout):
    rows = [("figure", "unit", "target", "median", "min", "max", "IQR", "runs", "met")]
    for f in figures:
        s = f.summary()
        if s is None:
            rows.append((f.name, f.unit, f.target, f.text or "n/a", "", "", "", "0", "-"))
            continue
        rows.append((f.name, f.unit, f.target, f.text or number(s["median"]), number(s["min"]),
                     number(s["max"]), number(s["q3"] - s["q1"]), str(s["runs"]), f.verdict()))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for index, row in enumerate(rows):
        print("  ".join(cell.ljust(widths[i]) if i < 3 else cell.rjust(widths[i])
                        for i, cell in enumerate(row)).rstrip(), file=out)
        if index == 0:
            print("  ".join("-" * w for w in widths), file=out)
    for f in figures:
        for note in f.notes:
            print(f"  {f.name}: {note}", file=out)


def log(message):
    print(f"[bench {time.strftime('%H:%M:%S')}] {message}", flush=True)


# ---------------------------------------------------------------------------------------
# The machine


def machine():
    model = "unknown"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return {
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "nproc": len(os.sched_getaffinity(0)),
        "cpu": model,
        "kernel": platform.release(),
        "load": " ".join(f"{x:.2f}" for x in os.getloadavg()),
    }


# ---------------------------------------------------------------------------------------
# The tool and the simulator


class Bench:
    """The network the e2r-config cases run in (made at their first use), and helpers to
    start the tool and read its process."""

    def __init__(self, harness, build_dir):
        self.h = harness
        self.build_dir = build_dir
        self.exec_stamp = build_dir / "e2r-exec-stamp"
        self.heap_shim = build_dir / "libe2r-heapcount.so"
        self._net = None

    @property
    def net(self):
        if self._net is None:
            hosts = self.h.ModuleHost(tuple(f"{a}/24" for a in NEAR) +
                                      tuple(f"{a}/16" for a in MANY))
            self._net = self.h.Network(tool_address=f"{TOOL_IP}/24", module_hosts=(hosts,))
        return self._net

    def close(self):
        if self._net is not None:
            self._net.close()

    def start_tool(self, wrapper=(), env=()):
        """The tool in the tool host under a new pseudo-terminal, as the harness starts it,
        with `wrapper` (a program and its arguments) before it and `env` (NAME=value) set
        for it alone."""
        script = 'ulimit -c 0; hostname "$0" && exec "$@"'
        program = [str(p) for p in wrapper]
        if env:
            program = ["env", *env, *program]
        inner = ["unshare", "--uts", "--", "sh", "-c", script, self.net.tool_hostname,
                 *program, str(self.h.TOOL)]
        term = self.h.Terminal(self.net.exec_argv(self.net.tool_ns, inner), True, None,
                               self.net.tmpdir)
        return term

    def simulator(self, modules, duration):
        return self.net.simulator(modules, duration=int(duration))


class LogReader:
    """Reads the simulator's log from where it last stopped."""

    def __init__(self, sim):
        self.path = sim.log_path
        self.offset = 0

    def skip(self):
        try:
            self.offset = self.path.stat().st_size
        except FileNotFoundError:
            self.offset = 0

    def new_records(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                text = f.read()
        except FileNotFoundError:
            return []
        complete = text.rfind(b"\n") + 1
        self.offset += complete
        return harness.parse_log(text[:complete].decode())


def quit_tool(term):
    if term.alive():
        term.press(b"q")
        term.rest()
    term.close()


def tool_pid(term):
    """The tool's pid once the wrappers before it have exec'd into it."""
    pid = term.pid
    exe = os.readlink(f"/proc/{pid}/exe")
    if not exe.endswith("/e2r-config"):
        raise RuntimeError(f"process {pid} runs {exe}, not the tool")
    return pid


def cpu_ns(pid):
    """Time on the CPU, user and system, in nanoseconds (scheduler accounting)."""
    return int(Path(f"/proc/{pid}/schedstat").read_text().split()[0])


def cpu_ticks(pid):
    """utime + stime of /proc/PID/stat, in clock ticks."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


TICK_MS = 1000.0 / os.sysconf("SC_CLK_TCK")


def status_kb(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def rmem_default(term):
    done = subprocess.run(["nsenter", "-t", str(tool_pid(term)), "-n", "cat",
                           "/proc/sys/net/core/rmem_default"], capture_output=True, text=True)
    return done.stdout.strip() or "?"


def listed_count(output):
    match = LISTED.search(output)
    if not match:
        raise RuntimeError(f"no listing in {output[:200]!r}")
    return int(match.group(1)) if match.group(1) else 0


# -- one command each, from the menu back to the menu


def open_editor(term, address):
    term.press(b"2")
    term.expect(ADDRESS_PROMPT)
    term.send(address.encode() + b"\n")
    term.expect(EDITOR_PROMPT)


def refused_address(term, word):
    term.press(b"2")
    term.expect(ADDRESS_PROMPT)
    term.send(word + b"\n")
    term.expect(PRESS_ANY_KEY)
    term.press(b" ")
    term.expect(MENU)


def editor_key(term, key, answer=None, refused=False):
    term.press(key)
    if answer is not None:
        term.expect(re.compile(rb"New [^:\r\n]*: [0-9.]*"))
        term.send(answer + b"\n")
    if refused:
        term.expect(PRESS_ANY_KEY)
        term.press(b" ")
    term.expect(EDITOR_PROMPT)
