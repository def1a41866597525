"""The pseudo-terminal driver: one program run on a pty of its own that is its controlling
terminal, with every chunk of output timestamped (time.monotonic(), the clock of the
simulator's log), keys sent only once the program waits in a key read, and the terminal's
settings before and after."""

import bisect
import fcntl
import os
import re
import select
import struct
import subprocess
import tempfile
import termios
import threading
import time

from processes import _kill_group, _track, _untrack
from settings import COLS, DEFAULT_TIMEOUT, ROWS


def child_env():
    """The environment of a program under test: a fixed terminal type and locale, and the
    sanitizers' options of the caller."""
    env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
           "TERM": "xterm", "LANG": "C", "LC_ALL": "C"}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    return env


def default_attrs():
    """Termios attributes of a fresh pseudo-terminal with output post-processing off, so
    the bytes read are exactly the bytes the program wrote ("\\n" is not made "\\r\\n")."""
    master, slave = os.openpty()
    try:
        attrs = termios.tcgetattr(slave)
    finally:
        os.close(master)
        os.close(slave)
    attrs[1] &= ~termios.OPOST
    return attrs


def cooked_attrs():
    """A fresh terminal's settings with output post-processing on, as a shell leaves it."""
    attrs = default_attrs()
    attrs[1] |= termios.OPOST
    return attrs


class Terminal:
    """One program run under a pseudo-terminal that is its controlling terminal (or, with
    controlling_tty=False, on pipes in a session without one), all output timestamped."""

    def __init__(self, argv, controlling_tty=True, attrs=None, tmpdir=None):
        self.argv = argv
        self.has_tty = controlling_tty
        # What a console of the platform wrote besides the program's output (WineTerminal).
        self.console = None
        self._chunks = []        # (arrival time, start offset) per read
        self._data = bytearray()
        self.pos = 0             # what expect() has consumed
        self.began_at = None     # arrival time of the first byte expect() last returned
        self.matched_at = None   # arrival time of the last byte of the latest match
        self._cond = threading.Condition()
        self._eof = False
        self._stop_reading = False
        self.stderr_file = tempfile.TemporaryFile(dir=tmpdir)
        self.slave = None
        if controlling_tty:
            self.master, self.slave = os.openpty()
            termios.tcsetattr(self.slave, termios.TCSANOW, attrs or default_attrs())
            fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
            self.attrs_before = termios.tcgetattr(self.slave)
            self._write_fd = self.master
            self._start_on_terminal(argv)
        else:
            self.attrs_before = None
            self.proc = _track(subprocess.Popen(
                argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr_file,
                env=self.child_env(), close_fds=True, start_new_session=True))
            self._read_fd = self.proc.stdout.fileno()
            self._write_fd = self.proc.stdin.fileno()
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()

    # -- how the program is started (a platform's terminal changes these)

    runs_wine = False

    @property
    def under_wine(self):
        """The program runs under Wine on the terminal (WineTerminal)."""
        return self.runs_wine and self.has_tty

    @property
    def output_is_terminal(self):
        """Standard output is the terminal, so that its echo of typed words is among the
        output."""
        return self.has_tty

    def child_env(self):
        return child_env()

    def _start_on_terminal(self, argv):
        """Starts the program in a new session whose controlling terminal is the pty: it is
        standard input and output, standard error a file."""
        self.proc = _track(subprocess.Popen(
            ["setsid", "-c", *argv], stdin=self.slave, stdout=self.slave,
            stderr=self.stderr_file, env=self.child_env(), close_fds=True))
        self._read_fd = self.master

    # -- output

    def _read_loop(self):
        while True:
            try:
                ready, _, _ = select.select([self._read_fd], [], [], 0.05)
            except (OSError, ValueError):
                break
            if not ready:
                if self._stop_reading:
                    break
                continue
            try:
                data = os.read(self._read_fd, 65536)
            except OSError:
                data = b""
            now = time.monotonic()
            with self._cond:
                if not data:
                    self._eof = True
                    self._cond.notify_all()
                    return
                self._chunks.append((now, len(self._data)))
                self._data += data
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    @property
    def output(self):
        """Every byte written so far."""
        with self._cond:
            return bytes(self._data)

    def time_at(self, offset):
        """Arrival time of the output byte at `offset`."""
        with self._cond:
            index = bisect.bisect_right([start for _, start in self._chunks], offset) - 1
            return self._chunks[index][0]

    def expect(self, pattern, timeout=DEFAULT_TIMEOUT):
        """Waits for `pattern` (bytes or compiled bytes regex) after what was consumed and
        returns everything up to and including the match."""
        regex = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))
        deadline = time.monotonic() + timeout
        ended_at = None
        with self._cond:
            while True:
                match = regex.search(self._data, self.pos)
                if match:
                    start = self.pos
                    got = bytes(self._data[start:match.end()])
                    self.pos = match.end()
                    break
                now = time.monotonic()
                if ended_at is None and (self._eof or self.proc.poll() is not None):
                    ended_at = now
                # After the end, the last bytes may still be on their way for a moment.
                if now >= deadline or (ended_at is not None and now - ended_at > 0.5):
                    raise AssertionError(
                        f"no {regex.pattern!r} within {timeout} s; output after the last "
                        f"match: {bytes(self._data[self.pos:])!r}; status {self.proc.poll()}")
                self._cond.wait(min(deadline - now, 0.05))
        self.began_at = self.time_at(start)
        self.matched_at = self.time_at(self.pos - 1)
        return got

    def read_for(self, seconds):
        """Waits `seconds` and returns what arrived after what was consumed."""
        time.sleep(seconds)
        with self._cond:
            got = bytes(self._data[self.pos:])
            self.pos = len(self._data)
        return got

    def rest(self, timeout=DEFAULT_TIMEOUT):
        """After the program ended: everything not consumed yet."""
        self.wait(timeout)
        # The terminal hands written bytes on with a small delay: wait for a quiet moment.
        last = -1
        while True:
            with self._cond:
                size = len(self._data)
                if self._eof or size == last:
                    got = bytes(self._data[self.pos:])
                    self.pos = len(self._data)
                    return got
            last = size
            time.sleep(0.15)

    # -- input

    def send(self, data):
        os.write(self._write_fd, data)

    def attrs(self):
        return termios.tcgetattr(self.slave)

    def in_key_read(self):
        """True while the program has the terminal in raw mode for a blocking key read
        (VMIN 1) with no input pending."""
        attrs = self.attrs()
        raw = not attrs[3] & (termios.ICANON | termios.ECHO | termios.ISIG)
        blocking = attrs[6][termios.VMIN] in (1, b"\x01")
        return raw and blocking and self._nothing_unread()

    def holding_keys(self):
        """True while the program keeps typed keys from being echoed during a datagram wait:
        echo off and reads that never block (VMIN 0); the program itself acts on the
        signal keys then."""
        attrs = self.attrs()
        return not attrs[3] & termios.ECHO and attrs[6][termios.VMIN] in (0, b"\x00")

    def _nothing_unread(self):
        return struct.unpack("i", fcntl.ioctl(self.slave, termios.FIONREAD, b"\0" * 4))[0] == 0

    def wait_until(self, condition, timeout=DEFAULT_TIMEOUT, what="condition"):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}; status {self.proc.poll()}")
            if self.proc.poll() is not None:
                raise AssertionError(f"program ended ({self.proc.returncode}) while waiting "
                                     f"for {what}; output {self.output[-300:]!r}")
            time.sleep(0.005)

    def wait_key_read(self, timeout=DEFAULT_TIMEOUT):
        """Waits until the program is blocked in a key read (raw mode, nothing pending).
        Keys sent before that would meet the terminal's ordinary echo and signals."""
        self.wait_until(self.in_key_read, timeout, "a key read")

    def echoing_lines(self):
        """True while the terminal has its own line editing and echo (a word read)."""
        lflag = self.attrs()[3]
        return lflag & termios.ICANON and lflag & termios.ECHO

    def type_line(self, data, timeout=DEFAULT_TIMEOUT):
        """Sends `data` once the terminal edits and echoes lines again. A program whose
        restore of the settings failed puts them back only as its word read starts, after
        the prompt: text sent before that is read but never echoed."""
        self.wait_until(self.echoing_lines, timeout, "the terminal's own line editing")
        self.send(data)

    def press(self, keys, timeout=DEFAULT_TIMEOUT):
        """Sends `keys` in one write once the program waits for a key."""
        self.wait_key_read(timeout)
        self.send(keys)

    # -- the process

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the end and returns the exit status (negative: killed by a signal)."""
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"program still running after {timeout} s; "
                                 f"output after the last match: {self.output[self.pos:]!r}")
        return status

    def signal(self, signum):
        os.kill(self.proc.pid, signum)

    def kill(self):
        if self.proc.poll() is None:
            _kill_group(self.proc.pid)
            self.proc.wait(timeout=5)

    def stderr(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read()

    def close(self):
        self.kill()
        _untrack(self.proc)
        self._stop_reading = True
        self._reader.join(timeout=2)
        self._close_files()

    def _close_files(self):
        for fd in (self.slave, self.master if self.has_tty else None):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        if not self.has_tty:
            for stream in (self.proc.stdin, self.proc.stdout):
                try:
                    stream.close()
                except OSError:
                    pass
        self.stderr_file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
