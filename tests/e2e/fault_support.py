"""Runs of e2r-config and e2r-fleet with chosen system calls made to fail (the preloaded
fault shim, fault_shim.cpp), and other ways of starting e2r-config that the failure tests
need: with extra environment for the tool alone, with a shell command before it, or with
its standard input and output on a second terminal."""

import itertools
import re
import subprocess
from pathlib import Path

import harness

SHIM = harness.BUILD_DIR / "e2r-fault-shim.so"


def _asan_runtime(tool):
    """The AddressSanitizer runtime the tool links, or None (the plain build). It has to
    come first in LD_PRELOAD, before the shim."""
    out = subprocess.run(["ldd", str(tool)], capture_output=True, text=True, timeout=30).stdout
    match = re.search(r"\s(/\S*libasan\.so[.\d]*)\s", out)
    return match.group(1) if match else None


_preloads = {}


def preload(tool=None):
    """LD_PRELOAD for a run of `tool` (e2r-config unless named) with the shim, in either
    build."""
    tool = tool or harness.TOOL
    if tool not in _preloads:
        runtime = _asan_runtime(tool)
        _preloads[tool] = " ".join(str(p) for p in (runtime, SHIM) if p)
    return _preloads[tool]


def tool_command(net, env=(), before="", redirect=""):
    """The command that runs e2r-config in the tool host under the host's name, as the
    harness runs it, with `env` (NAME=value strings) set for the tool alone, the shell
    text `before` run just before it in the same shell, and the shell redirections
    `redirect` (fd 3 is free for them)."""
    program = ["env", *env] if env else []
    script = f'ulimit -c 0; hostname "$0" || exit 1; {before} exec "$@" {redirect}'
    inner = ["unshare", "--uts", "--", "sh", "-c", script, net.tool_hostname, *program,
             str(harness.TOOL)]
    return net.exec_argv(net.tool_ns, inner)


class FaultLog:
    """The shim's log of one run: which calls it failed and how often each was made."""

    def __init__(self, path):
        self.path = Path(path)

    def lines(self):
        try:
            return self.path.read_text().splitlines()
        except FileNotFoundError:
            return []

    def injected(self):
        """(call, occurrence, error) of every failure injected, in order."""
        return [tuple(int(f) if f.isdigit() else f for f in line.split()[1:])
                for line in self.lines() if line.startswith("inject ")]

    def counts(self):
        """Calls made per call site, written when the tool ended normally."""
        return {line.split()[1]: int(line.split()[2])
                for line in self.lines() if line.startswith("count ")}


_runs = itertools.count(1)


def fault_env(net, fault, tool=None):
    """Environment for the tool (e2r-config unless `tool` is named) that injects `fault`
    ("call:n:ERR[,...]", see fault_shim.cpp), and the log it writes."""
    log = net.tmpdir / f"faults-{next(_runs)}.log"
    env = [f"LD_PRELOAD={preload(tool)}", f"E2R_FAULT_LOG={log}"]
    if fault:
        env.append(f"E2R_FAULT={fault}")
    return env, FaultLog(log)


def start_with_fault(net, fault, attrs=None):
    """e2r-config under a new pseudo-terminal that is its controlling terminal, as
    net.start_tool starts it, with `fault` injected. Returns the Terminal and the log."""
    env, log = fault_env(net, fault)
    term = harness.Terminal(tool_command(net, env=env), True, attrs, net.tmpdir)
    return term, log


def shim_missing():
    return harness.binaries_missing(harness.TOOL, harness.SIM) or (
        None if SHIM.is_file() else f"not built: {SHIM}")
