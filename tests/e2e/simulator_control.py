"""Control of the module simulator e2r-sim: module file lines, the simulator started in a
module host and waited for, and its log of every datagram parsed into records."""

import os
import re
import select
import signal
import subprocess
import time
from dataclasses import dataclass

import settings
from processes import _kill_group, _track, _untrack


@dataclass
class LogRecord:
    direction: str      # "rx" or "tx"
    time: float         # CLOCK_MONOTONIC seconds, comparable with time.monotonic()
    src: tuple          # (address, port)
    dst: tuple
    length: int
    data: bytes         # None for a junk datagram


def module_line(ip, **fields):
    """One module file line; keyword names use "_" for "-" (search_copies=2)."""
    parts = [f"ip={ip}"] + [f"{key.replace('_', '-')}={value}" for key, value in fields.items()]
    return " ".join(parts)


def _endpoint(text):
    address, port = text.rsplit(":", 1)
    return address, int(port)


def parse_log(text):
    records = []
    for line in text.splitlines():
        fields = line.split()
        if not fields:
            continue
        if len(fields) < 6 or fields[0] not in ("rx", "tx") or fields[3] != ">":
            raise ValueError(f"bad simulator log line {line!r}")
        hex_part = fields[6] if len(fields) > 6 else ""
        data = None if hex_part == "junk" else bytes.fromhex(hex_part)
        record = LogRecord(fields[0], float(fields[1]), _endpoint(fields[2]),
                           _endpoint(fields[4]), int(fields[5]), data)
        if data is not None and len(data) != record.length:
            raise ValueError(f"length and bytes disagree in {line!r}")
        records.append(record)
    return records


class Simulator:
    """e2r-sim in a module namespace, with its module file and log in the network's
    temporary folder. Use as a context manager; it ends by itself after `duration`."""

    _counter = 0

    def __init__(self, net, modules, host=0, duration=60, args=()):
        Simulator._counter += 1
        self.net = net
        self.ns = net.module_ns[host]
        stem = net.tmpdir / f"sim{Simulator._counter}"
        self.modules_path = stem.with_suffix(".modules")
        self.log_path = stem.with_suffix(".log")
        text = modules if isinstance(modules, str) else "\n".join(modules) + "\n"
        self.modules_path.write_text(text)
        self.stderr_path = stem.with_suffix(".stderr")
        with open(self.stderr_path, "wb") as stderr:
            self.proc = _track(subprocess.Popen(
                net.exec_argv(self.ns, [settings.SIM, "--modules", self.modules_path, "--log",
                                        self.log_path, "--duration", duration, *args]),
                stdout=subprocess.PIPE, stderr=stderr, start_new_session=True))
        self.ready_count = self._await_ready()

    def stderr(self):
        return self.stderr_path.read_bytes()

    def _await_ready(self, timeout=settings.DEFAULT_TIMEOUT * 3):
        deadline = time.monotonic() + timeout
        line = b""
        fd = self.proc.stdout.fileno()
        while not line.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            ready, _, _ = select.select([fd], [], [], max(remaining, 0))
            chunk = os.read(fd, 1) if ready else b""
            if not chunk:
                break
            line += chunk
        match = re.fullmatch(rb"e2r-sim ready (\d+)\n", line)
        if not match:
            status = self.stop()
            raise RuntimeError(f"e2r-sim not ready: first line {line!r}, status {status}, "
                               f"stderr {self.stderr().decode(errors='replace')!r}")
        return int(match.group(1))

    def log(self):
        try:
            return parse_log(self.log_path.read_text())
        except FileNotFoundError:
            return []

    def received(self):
        return [r for r in self.log() if r.direction == "rx"]

    def sent(self):
        return [r for r in self.log() if r.direction == "tx"]

    def wait_log(self, predicate, timeout=settings.DEFAULT_TIMEOUT, what="log records"):
        """Waits until predicate(records) is true and returns the records."""
        deadline = time.monotonic() + timeout
        while True:
            records = self.log()
            if predicate(records):
                return records
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}; log: {records!r}")
            time.sleep(0.02)

    def stop(self):
        """Ends the simulator and returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                _kill_group(self.proc.pid)
                self.proc.wait(timeout=5)
        _untrack(self.proc)
        self.proc.stdout.close()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
