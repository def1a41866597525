"""The Windows build under Wine: the prefix's wineserver, started and checked inside the
tool host; the console's traces, which tell when the program waits for a key; and the
terminal driver for a program under Wine.

Under Wine every socket is made by the prefix's wineserver, in the network namespace where
that server runs, whatever namespace the program itself was started in. So each Network
runs the prefix's server inside its tool host, started there and checked there before the
tool is started, and stops it when it closes. The server stays up between the runs of a
test class (wineserver -p): a run then starts in a fraction of a second.
"""

import fcntl
import os
import re
import select
import subprocess
import termios
import threading
import time
import unittest
from pathlib import Path

import settings
from processes import _kill_group, _track, _untrack
from pty_terminal import Terminal, child_env


class WineIsolationError(RuntimeError):
    """The prefix's wineserver is not known to run in the tool host: the tool is not
    started."""


def wine_env(console_traces=False):
    """What Wine needs in the environment of a program it runs for the tests."""
    return {"WINEPREFIX": str(settings.WINE_PREFIX), "WINELOADER": settings.WINE_LOADER,
            # The console's traces tell when the program waits for a key (WineConsole).
            "WINEDEBUG": "-all,trace+console" if console_traces else "-all",
            # No installers for Mono or Gecko are looked for.
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            # Under the C locale Wine's console strips the high bit of typed bytes.
            "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}


def wine_child_env(console_traces=False):
    """The environment of a program under test (pty_terminal.child_env) run by Wine."""
    return {**child_env(), **wine_env(console_traces)}


def _wineserver(*args, timeout=30):
    """`wineserver ARGS` for the tests' prefix, in the machine's namespace: only for
    stopping a server (-k) and waiting for its end (-w), which start none."""
    env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"), **wine_env()}
    return subprocess.run(["wineserver", *args], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=timeout).returncode


def _session_alive(sid):
    """Whether a process of session `sid` still runs (zombies do not count)."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_bytes()
        except OSError:
            continue
        fields = stat[stat.rindex(b")") + 2:].split()
        if int(fields[3]) == sid and fields[0] not in (b"Z", b"X"):
            return True
    return False


def _wait_session_end(sid, timeout):
    deadline = time.monotonic() + timeout
    while _session_alive(sid):
        if time.monotonic() > deadline:
            raise AssertionError(f"processes of the program's session still run after "
                                 f"{timeout} s")
        time.sleep(0.01)


_prefix_lock = {"fd": None, "holders": 0}


def _lock_prefix(timeout=900):
    """Takes this process's exclusive lock on the prefix (the file PREFIX.lock beside it),
    waiting up to `timeout` s for another process to let it go. Servers of one process (the
    isolation test runs two in turn) share the lock; _unlock_prefix gives it back."""
    if _prefix_lock["holders"] == 0:
        path = settings.WINE_PREFIX.with_name(settings.WINE_PREFIX.name + ".lock")
        path.parent.mkdir(parents=True, exist_ok=True)
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        deadline = time.monotonic() + timeout
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    os.close(fd)
                    raise WineIsolationError(f"{settings.WINE_PREFIX} stayed in use by "
                                             f"another test process for {timeout} s")
                time.sleep(0.1)
        _prefix_lock["fd"] = fd
    _prefix_lock["holders"] += 1


def _unlock_prefix():
    _prefix_lock["holders"] -= 1
    if _prefix_lock["holders"] == 0:
        os.close(_prefix_lock["fd"])  # the lock goes with the descriptor
        _prefix_lock["fd"] = None


class WineServer:
    """The prefix's wineserver, started persistently (-p) in the foreground (-f) inside
    namespace `ns`, and checked to be there and to be the prefix's server before any
    program runs. A prefix not made yet is made by wineboot inside `ns` too."""

    def __init__(self, ns, log_dir):
        self.ns = ns
        self.proc = None
        # The prefix is this server's alone while it runs: another test process side by side
        # waits for it (CTest allots prefixes so that this is rare: cmake/wine_prefixes.cmake).
        _lock_prefix()
        self._locked = True
        # Any server of the prefix, wherever it runs, is stopped first (and its end waited
        # for): a second one would not start, and the first might serve another namespace.
        _wineserver("-k")
        _wineserver("-w")
        settings.WINE_PREFIX.mkdir(parents=True, exist_ok=True)
        prefix = settings.WINE_PREFIX.stat()
        self.lock_suffix = f"/server-{prefix.st_dev:x}-{prefix.st_ino:x}/lock"
        env = wine_child_env()
        with open(Path(log_dir) / "wineserver.log", "wb") as log:
            # Standard error a file, not a pipe: the server outlives every reader.
            self.proc = _track(subprocess.Popen(
                [settings.IP, "netns", "exec", ns, "wineserver", "-f", "-p"], env=env,
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True))
        try:
            self._await_lock()
            self.check()
            if not (settings.WINE_PREFIX / "system.reg").exists():
                self._make_prefix(Path(log_dir) / "wineboot.log", env)
                self.check()
        except BaseException:
            self.stop()
            raise

    def _make_prefix(self, log_path, env):
        # Output to a file: Wine's services, started meanwhile, keep what they inherit open.
        with open(log_path, "wb") as log:
            made = subprocess.run([settings.IP, "netns", "exec", self.ns, settings.WINE_LOADER,
                                   "wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                                  stdout=log, stderr=log, timeout=300)
        # The server writes the registry (system.reg) only when it ends.
        if made.returncode != 0 or not (settings.WINE_PREFIX / "drive_c" / "windows").is_dir():
            raise RuntimeError(f"wineboot could not make {settings.WINE_PREFIX} "
                               f"({made.returncode}): "
                               f"{log_path.read_bytes()[-500:].decode(errors='replace')}")

    def _holds_lock(self):
        try:
            fds = os.listdir(f"/proc/{self.proc.pid}/fd")
        except OSError:
            return False
        for fd in fds:
            try:
                if os.readlink(f"/proc/{self.proc.pid}/fd/{fd}").endswith(self.lock_suffix):
                    return True
            except OSError:
                pass
        return False

    def _await_lock(self, timeout=10):
        deadline = time.monotonic() + timeout
        while not self._holds_lock():
            if self.proc.poll() is not None:
                raise WineIsolationError(f"the wineserver ended ({self.proc.returncode}): "
                                         f"another server may serve {settings.WINE_PREFIX}")
            if time.monotonic() > deadline:
                raise WineIsolationError("the wineserver did not take the prefix's lock")
            time.sleep(0.01)

    def check(self):
        """Raises WineIsolationError unless the server runs, in namespace `ns`, and is the
        prefix's server (holds its lock)."""
        if self.proc is None or self.proc.poll() is not None:
            raise WineIsolationError("the prefix's wineserver is not running")
        try:
            server_ns = os.readlink(f"/proc/{self.proc.pid}/ns/net")
            tool_ns = f"net:[{os.stat(Path('/run/netns') / self.ns).st_ino}]"
        except OSError as error:
            raise WineIsolationError(f"namespaces not readable: {error}") from error
        if server_ns != tool_ns:
            raise WineIsolationError(f"the wineserver runs in {server_ns}, not in "
                                     f"{self.ns} ({tool_ns})")
        if not self._holds_lock():
            raise WineIsolationError(f"pid {self.proc.pid} is not the server of "
                                     f"{settings.WINE_PREFIX}")

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                _wineserver("-k")
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    _kill_group(self.proc.pid)
                    self.proc.wait(timeout=5)
            _untrack(self.proc)
        if self._locked:
            self._locked = False
            _unlock_prefix()


# A line of Wine's console trace: the thread, and a console call of the program (or of
# another Wine process that shares the terminal as standard error) or of its console host.
_TRACE_LINE = re.compile(rb"([0-9a-f]{4}):trace:console:([^\n]*)\n")
_PROGRAM_CONSOLE = re.compile(rb"init_console creating unix console")
# Events of the console host, and of the program's thread (its console calls).
_CONSOLE_EVENTS = [  # (kind, pattern); the value is the first group, in hexadecimal
    ("mode", re.compile(rb"SetConsoleMode \([0-9A-Fa-f]+,([0-9A-Fa-f]+)\)")),
    ("pending", re.compile(rb"console_input_ioctl pending read()")),
    ("read", re.compile(rb"read_console_input count ()")),
    ("word_read", re.compile(rb"read_console ()")),
    ("word_taken", re.compile(rb"process_console_input return ()")),
]
_PROGRAM_EVENTS = ("mode",)
ENABLE_LINE_INPUT = 0x2
# Any terminal control sequence, for comparing what the console shows with what was typed.
_CONTROL_SEQUENCE = re.compile(rb"\x1b\[[0-?]*[ -/]*[@-~]")


class WineConsole:
    """What Wine's console host and the program's console calls write to the terminal (the
    program's standard error): trace lines of the console channel, taken apart into
    events, and the console's echo of typed words."""

    def __init__(self, fd):
        self.fd = fd
        self._raw = bytearray()
        self._parsed = 0
        # Besides its trace lines, the console host writes its echo of typed words, each
        # piece right after a trace line "tty_flush" that shows it; anything else is what
        # the program or Wine wrote to standard error.
        self._echo = bytearray()
        self._other = bytearray()
        self._echoing = False     # the last trace line was a tty_flush
        self._program_thread = None  # the thread that made the console: the program's
        self.events = []          # (kind, value)
        self._lock = threading.Lock()
        self._stopping = False
        self._thread = threading.Thread(target=self._read_loop, daemon=True)
        self._thread.start()

    def _read_loop(self):
        while True:
            try:
                ready, _, _ = select.select([self.fd], [], [], 0.05)
                data = os.read(self.fd, 65536) if ready else None
            except OSError:
                data = b""
            if data is None:
                if self._stopping:
                    return
                continue
            if not data:
                return
            with self._lock:
                self._raw += data
                # Trace lines are written whole: every one begun before the last line
                # feed has ended.
                self._parse(self._raw.rfind(b"\n") + 1)

    def _parse(self, end):
        pos = self._parsed
        for match in _TRACE_LINE.finditer(self._raw, pos, end):
            (self._echo if self._echoing else self._other).extend(self._raw[pos:match.start()])
            pos = match.end()
            thread, line = match.groups()
            self._echoing = line.startswith(b"tty_flush ")
            if self._program_thread is None and _PROGRAM_CONSOLE.match(line):
                self._program_thread = thread
            for kind, pattern in _CONSOLE_EVENTS:
                found = pattern.match(line)
                if found and (kind not in _PROGRAM_EVENTS or thread == self._program_thread):
                    self.events.append((kind, int(found.group(1) or b"0", 16)))
                    break
        if end > pos:
            (self._echo if self._echoing else self._other).extend(self._raw[pos:end])
            pos = end
        self._parsed = max(pos, self._parsed)

    def _tail(self):
        """The text after the last whole line: what is not a trace line still on its way."""
        tail = _TRACE_LINE.sub(b"", self._raw[self._parsed:])
        return re.sub(rb"[0-9a-f]{4}:trace:[^\n]*\Z", b"", tail)

    def _last(self, kind, events):
        for index in range(len(events) - 1, -1, -1):
            if events[index][0] == kind:
                return index
        return None

    def in_key_read(self):
        """The program waits in a key read: its console input is in raw mode (no line
        input), its read has reached the console host, and the host holds it pending, with
        nothing queued."""
        with self._lock:
            events = list(self.events)
        mode = self._last("mode", events)
        if mode is None or events[mode][1] & ENABLE_LINE_INPUT:
            return False
        reads = [kind for kind, _ in events[mode + 1:] if kind in ("pending", "read")]
        return bool(reads) and reads[-1] == "pending"

    def between_reads(self):
        """The program is in neither a key read nor a word read: its console input is back
        in line mode after a key read, and every word read since has taken its line."""
        with self._lock:
            events = list(self.events)
        mode = self._last("mode", events)
        if mode is None or not events[mode][1] & ENABLE_LINE_INPUT:
            return False
        word_read = self._last("word_read", events[mode:])
        return word_read is None or self._last("word_taken", events[mode + word_read:]) is not None

    def echo(self):
        """The console's echo of typed words as it drew them, control sequences left out."""
        with self._lock:
            echo = bytes(self._echo) + (self._tail() if self._echoing else b"")
        return _CONTROL_SEQUENCE.sub(b"", echo)

    def besides_echo(self):
        """What is on the terminal besides trace lines and the console's echo: what the
        program or Wine wrote to standard error."""
        with self._lock:
            return bytes(self._other) + (b"" if self._echoing else self._tail())

    def stop(self):
        """Ends the reader; False when it had been ended before."""
        if self._stopping:
            return False
        self._stopping = True
        self._thread.join(timeout=2)
        return True


class WineTerminal(Terminal):
    """The Windows executable under Wine on a pseudo-terminal. Standard output is a pipe
    (Wine's console would add its own cursor and erase sequences on a terminal) and
    standard input and error the terminal, where Wine's console echoes typed words and
    writes its traces: `output` holds the program's bytes alone, `console` (a WineConsole)
    what Wine's console wrote to the terminal. Without a controlling terminal the program
    runs on pipes as a Terminal's does."""

    runs_wine = True

    @property
    def output_is_terminal(self):
        return False

    def child_env(self):
        # The console's traces are what tells the key reads on a terminal.
        return wine_child_env(console_traces=self.has_tty)

    def _start_on_terminal(self, argv):
        self._read_fd, screen = os.pipe()
        try:
            self.proc = _track(subprocess.Popen(
                ["setsid", "-c", *argv], stdin=self.slave, stdout=screen, stderr=self.slave,
                env=self.child_env(), close_fds=True))
        finally:
            os.close(screen)
        self.console = WineConsole(self.master)

    def in_key_read(self):
        # Wine's console puts the terminal in raw mode (signal keys left on) once, and
        # takes every byte typed into its own queue: its traces tell the key read.
        raw = not self.attrs()[3] & (termios.ICANON | termios.ECHO)
        return raw and self.console.in_key_read() and self._nothing_unread()

    def holding_keys(self):
        # Wine's console queues every key typed; outside a key or word read no read takes
        # them, so they wait there in order.
        return self.console.between_reads()

    def wait(self, timeout=settings.DEFAULT_TIMEOUT):
        status = super().wait(timeout)
        if self.has_tty:
            # Wine's console host gives the terminal its settings back when it ends, just
            # after the program.
            _wait_session_end(self.proc.pid, timeout)
        return status

    def stderr(self):
        if self.console is not None:
            # Standard error is the terminal: what is there besides the console's echo.
            return self.console.besides_echo()
        return _TRACE_LINE.sub(b"", super().stderr())

    def _close_files(self):
        if self.console is not None and self.console.stop():
            os.close(self._read_fd)
        super()._close_files()


def not_under_wine(reason):
    """Test method decorator: the test cannot hold under Wine, for `reason`."""
    return unittest.skipIf(settings.WINE, "not under Wine: " + reason)


def skip_under_wine(test, reason):
    """Skips `test` (a running test or subtest) when the tool runs under Wine."""
    if settings.WINE:
        test.skipTest("not under Wine: " + reason)
