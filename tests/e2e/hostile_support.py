"""Helpers of the hostile-network and fault tests: the editor's screen for a record (on the
model of editor_support; the records themselves come from records.py), the check for
control bytes on the terminal, and runs of the tool without a controlling terminal with
their CPU time."""

import os
import re
import select
import subprocess
import time
from dataclasses import dataclass

import harness
from editor_support import CHOICE_PROMPT, screen
from records import Record  # noqa: F401 (the tests take it from here too)

# Bytes the tool may write to the terminal: its own line ends and tabs, printable ASCII and
# the bytes from 0xA0 up. Everything else (C0 controls, DEL, the C1 range that 8-bit
# terminals take as CSI, OSC and so on) must never reach the screen.
ALLOWED_OUTPUT = frozenset([9, 10, 13, *range(0x20, 0x7F), *range(0xA0, 0x100)])

# The end of the editor's screen: the blank line and the choice prompt.
SCREEN_END = b"\r\n" + CHOICE_PROMPT


def forbidden_bytes(output):
    """The byte values in `output` that the terminal must never receive, sorted."""
    return sorted(set(output) - ALLOWED_OUTPUT)


def config_screen(record):
    """The editor's screen for the 48 bytes of `record`, byte for byte."""
    assert len(record) == 48
    return screen(record)


@dataclass
class DetachedRun:
    status: int          # exit status, negative for a signal
    output: bytes        # everything written to standard output
    stderr: bytes
    cpu_seconds: float   # user + system time of the tool itself
    wall_seconds: float


def run_detached(net, stdin_data=None, stdin_open=False, terminal=None, timeout=10):
    """Runs the tool in the tool host in a session of its own without a controlling
    terminal and returns how it ended, with its own CPU time (from wait4).

    Standard output is a pipe, or the slave side of `terminal` (a (master, slave) pair of
    a pseudo-terminal that is not made the controlling terminal). Standard input is that
    slave too, or a pipe fed with `stdin_data` and then closed, or, with `stdin_open`, a
    pipe that is kept open and silent for the whole run."""
    argv = net.tool_argv()
    if terminal is not None:
        stdin = stdout = terminal[1]
    else:
        stdin, stdout = subprocess.PIPE, subprocess.PIPE
    err_path = net.tmpdir / f"detached-{time.monotonic_ns()}.stderr"
    with open(err_path, "wb") as err:
        # ip netns exec, unshare and sh all exec in place: the pid is the tool's own, so
        # wait4 reports the tool's CPU time and nothing else.
        proc = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=err,
                                env=harness._child_env(), close_fds=True,
                                start_new_session=True)
    harness._track(proc)
    began = time.monotonic()
    try:
        if terminal is None:
            if not stdin_open:
                if stdin_data:
                    proc.stdin.write(stdin_data)
                proc.stdin.close()
        output = _read_until_exit(proc, terminal, began + timeout)
        deadline = began + timeout
        while True:
            pid, wait_status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                harness._kill_group(proc.pid)
                raise AssertionError(f"the tool still ran after {timeout} s without a "
                                     f"terminal; output {output[-300:]!r}")
            time.sleep(0.01)
        wall = time.monotonic() - began
        proc.returncode = os.waitstatus_to_exitcode(wait_status)
    finally:
        if proc.returncode is None:
            harness._kill_group(proc.pid)
            proc.wait(5)
        harness._untrack(proc)
        for stream in (proc.stdin, proc.stdout):
            if stream is not None and not stream.closed:
                stream.close()
    return DetachedRun(proc.returncode, output, err_path.read_bytes(),
                       usage.ru_utime + usage.ru_stime, wall)


def _read_until_exit(proc, terminal, deadline):
    fd = terminal[0] if terminal is not None else proc.stdout.fileno()
    out = bytearray()
    quiet_since = None
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # a pty master reads EIO once the slave side is gone
                chunk = b""
            if chunk:
                out += chunk
                quiet_since = None
                continue
            if terminal is None:
                break  # the pipe's end: the tool has closed standard output
        # On a pty the slave stays open here, so the end shows as the process ending.
        # WNOWAIT: the exit is looked at, not reaped, so wait4 still gets the usage.
        if os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
            if quiet_since is None:
                quiet_since = time.monotonic()
            elif time.monotonic() - quiet_since > 0.2:
                break
    return bytes(out)


ROW = re.compile(rb"(\d+)\t(.{16})\t(\d+\.\d+\.\d+\.\d+)\t\t(\d+\.\d+\.\d+\.\d+\.\d+\.\d+)\r\n",
                 re.S)


def listing_rows(listed):
    """Splits a listing into its count and its rows (number, name, ip, mac); fails on
    anything that is not exactly a count line, the header and well-formed rows."""
    head = re.match(rb"There are (\d+) Ethernet to RS232 modules in all\.\r\n\r\n"
                    rb"No:\tModule Name:\t\tIP Address:\t\tMAC Address:\r\n", listed)
    assert head, f"no count and header line: {listed[:200]!r}"
    rows, pos = [], head.end()
    while pos < len(listed):
        row = ROW.match(listed, pos)
        assert row, f"malformed row at {pos}: {listed[pos:pos + 120]!r}"
        rows.append(row.groups())
        pos = row.end()
    return int(head.group(1)), rows
