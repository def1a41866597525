"""End-to-end harness: private network namespaces, a pseudo-terminal driver for e2r-config
and control of the module simulator e2r-sim. Python 3 standard library only.

Everything that sends a datagram runs inside namespaces made here (names start with
"e2r-<pid>-"); nothing is sent in the machine's own network namespace. Cleanup runs on
leaving the context manager, at interpreter exit and on SIGTERM/SIGHUP.
"""

import atexit
import bisect
import fcntl
import ipaddress
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
from dataclasses import dataclass
from pathlib import Path

# Shared steps and builders, importable from here as harness.<name>.
from expected import search  # noqa: F401
from records import Record, config_record, with_fields  # noqa: F401

REPO_ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("E2R_BUILD_DIR") or REPO_ROOT / "build")
SIM = BUILD_DIR / "e2r-sim"

# E2R_TOOL_PLATFORM=wine runs the Windows executable under Wine instead of the Linux tool,
# against the same simulator; everything else in the tests stays as it is (see "The
# Windows build under Wine" below).
WINE = os.environ.get("E2R_TOOL_PLATFORM", "linux") == "wine"
WINDOWS_EXE = Path(os.environ.get("E2R_WINDOWS_EXE")
                   or REPO_ROOT / "build-windows" / "e2r-config.exe")
TOOL = WINDOWS_EXE if WINE else BUILD_DIR / "e2r-config"
WINE_LOADER = "/usr/lib/wine/wine64"
# The tests' own Wine prefix, made at the first use (about 700 MB, 5 s).
WINE_PREFIX = Path(os.environ.get("E2R_WINE_PREFIX") or WINDOWS_EXE.parent / "e2e-wine-prefix")

PREFIX = f"e2r-{os.getpid()}-"
NETNS_ETC = Path("/etc/netns")
IP = shutil.which("ip") or "/usr/sbin/ip"

DEFAULT_TIMEOUT = float(os.environ.get("E2R_E2E_TIMEOUT", "10"))
ROWS, COLS = 24, 80

# Processes and networks still alive, so that every exit path can end and remove them.
_live_processes = set()
_live_networks = set()
_registry_lock = threading.Lock()


def _kill_group(pid):
    try:
        os.killpg(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def _cleanup_all():
    with _registry_lock:
        processes = list(_live_processes)
        networks = list(_live_networks)
    for popen in processes:
        if popen.poll() is None:
            _kill_group(popen.pid)
            try:
                popen.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
    for net in networks:
        net.close()


def _on_fatal_signal(signum, _frame):
    _cleanup_all()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


atexit.register(_cleanup_all)
for _sig in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(_sig, _on_fatal_signal)


def _track(popen):
    with _registry_lock:
        _live_processes.add(popen)
    return popen


def _untrack(popen):
    with _registry_lock:
        _live_processes.discard(popen)


# ---------------------------------------------------------------------------------------
# Preconditions


def namespaces_unavailable():
    """Why the namespace tests cannot run here, or None when they can."""
    if os.geteuid() != 0:
        return "needs root: the tests build private network namespaces with ip netns"
    for tool in ("ip", "unshare", "setsid", "sh") + (("wineserver",) if WINE else ()):
        if shutil.which(tool) is None:
            return f"needs the program {tool!r}"
    if WINE and not os.access(WINE_LOADER, os.X_OK):
        return f"needs Wine's loader {WINE_LOADER}"
    return None


def binaries_missing(*paths):
    missing = [str(p) for p in paths if not os.access(p, os.X_OK)]
    if missing:
        return "not built: " + ", ".join(missing) + " (set E2R_BUILD_DIR or build first)"
    return None


def skip_unless_ready(*binaries):
    """Class or method decorator: skip with the reason when root or a binary is missing."""
    reason = namespaces_unavailable() or binaries_missing(*binaries)
    return unittest.skipIf(reason is not None, reason or "")


# ---------------------------------------------------------------------------------------
# Commands


def run(argv, timeout=DEFAULT_TIMEOUT, check=True, input=None):
    """Runs a short helper command and returns its completed process."""
    done = subprocess.run(argv, input=input, capture_output=True, timeout=timeout)
    if check and done.returncode != 0:
        raise RuntimeError(
            f"{' '.join(map(str, argv))} failed ({done.returncode}): "
            f"{done.stderr.decode(errors='replace').strip()}"
        )
    return done


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _list_netns():
    out = run([IP, "netns", "list"], check=False).stdout.decode()
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _delete_netns(name):
    # Processes left inside keep a namespace alive: end them by pid first.
    pids = run([IP, "netns", "pids", name], check=False).stdout.decode().split()
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    run([IP, "netns", "del", name], check=False)
    shutil.rmtree(NETNS_ETC / name, ignore_errors=True)


_swept = False


def sweep_stale_namespaces():
    """Removes namespaces that this harness made in runs whose process is gone."""
    global _swept
    if _swept:
        return
    _swept = True
    pattern = re.compile(r"^e2r-(\d+)-")
    names = set(_list_netns())
    if NETNS_ETC.is_dir():
        names.update(p.name for p in NETNS_ETC.iterdir())
    for name in names:
        match = pattern.match(name)
        if match and int(match.group(1)) != os.getpid() and not _pid_alive(int(match.group(1))):
            _delete_netns(name)


# ---------------------------------------------------------------------------------------
# Network topology


@dataclass
class ModuleHost:
    """A namespace for the simulator: its addresses in CIDR form, on one interface."""

    addresses: tuple = ("192.168.7.50/24",)


_network_counter = 0


class Network:
    """A bridge namespace, a tool host and module hosts, joined by veth pairs.

    The tool host gets `tool_address` (CIDR) and a hosts file; `hosts=None` maps
    `tool_hostname` to the tool's address. Use as a context manager.
    """

    def __init__(
        self,
        tool_address="192.168.7.33/24",
        tool_hostname="e2r-tool",
        hosts=None,
        module_hosts=(ModuleHost(),),
        tool_extra_addresses=(),
    ):
        global _network_counter
        _network_counter += 1
        base = f"{PREFIX}{_network_counter}"
        self.bridge_ns = f"{base}-br"
        self.tool_ns = f"{base}-tool"
        self.module_ns = [f"{base}-m{i}" for i in range(len(module_hosts))]
        self.tool_interface = ipaddress.ip_interface(tool_address)
        self.tool_ip = str(self.tool_interface.ip)
        self.tool_hostname = tool_hostname
        self.tool_extra_addresses = tuple(tool_extra_addresses)
        self.module_hosts = list(module_hosts)
        self.tmpdir = Path(tempfile.mkdtemp(prefix=base + "-"))
        self._made = []
        self._closed = False
        self._wine_server = None
        with _registry_lock:
            _live_networks.add(self)
        try:
            self._build(hosts)
        except BaseException:
            self.close()
            raise

    def _add_ns(self, name):
        run([IP, "netns", "add", name])
        self._made.append(name)
        run([IP, "-n", name, "link", "set", "lo", "up"])

    def _build(self, hosts):
        sweep_stale_namespaces()
        self._add_ns(self.bridge_ns)
        run([IP, "-n", self.bridge_ns, "link", "add", "br0", "type", "bridge"])
        run([IP, "-n", self.bridge_ns, "link", "set", "br0", "up"])
        hosts_and_addresses = [(self.tool_ns,
                                [str(self.tool_interface), *self.tool_extra_addresses])]
        hosts_and_addresses += [
            (ns, list(h.addresses)) for ns, h in zip(self.module_ns, self.module_hosts)
        ]
        for index, (ns, addresses) in enumerate(hosts_and_addresses):
            self._add_ns(ns)
            port = f"p{index}"
            # Made inside the bridge namespace: the machine's own namespace is not touched.
            run([IP, "-n", self.bridge_ns, "link", "add", port, "type", "veth",
                 "peer", "name", "eth0", "netns", ns])
            run([IP, "-n", self.bridge_ns, "link", "set", port, "master", "br0", "up"])
            batch = [f"address add {a} dev eth0" for a in addresses] + ["link set eth0 up"]
            run([IP, "-n", ns, "-batch", "-"], input="\n".join(batch).encode() + b"\n",
                timeout=60)
        # Replies may come from module addresses outside the tool's subnets (many modules on
        # one host): no reverse-path filter may drop them, whatever the machine's default.
        self.run_in(self.tool_ns, ["sh", "-c", "for f in /proc/sys/net/ipv4/conf/*/rp_filter;"
                                   " do echo 0 > $f; done"])
        etc = NETNS_ETC / self.tool_ns
        etc.mkdir(parents=True, exist_ok=True)
        # Name lookups stay in the tool host: its hosts file only, and a resolver on its
        # own loopback, so the answer is the same on every machine.
        (etc / "nsswitch.conf").write_text("hosts: files dns\n")
        (etc / "resolv.conf").write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        self.set_hosts(hosts)

    def set_hosts(self, text=None):
        """Writes the tool host's hosts file; None maps the hostname to the tool's address."""
        if text is None:
            text = f"127.0.0.1\tlocalhost\n{self.tool_ip}\t{self.tool_hostname}\n"
        (NETNS_ETC / self.tool_ns / "hosts").write_text(text)

    def exec_argv(self, ns, argv):
        return [IP, "netns", "exec", ns, *map(str, argv)]

    def run_in(self, ns, argv, **kwargs):
        return run(self.exec_argv(ns, argv), **kwargs)

    def close(self):
        if self._closed:
            return
        self._closed = True
        if self._wine_server is not None:
            self._wine_server.stop()
        for name in reversed(self._made):
            _delete_netns(name)
        shutil.rmtree(NETNS_ETC / self.tool_ns, ignore_errors=True)
        shutil.rmtree(self.tmpdir, ignore_errors=True)
        with _registry_lock:
            _live_networks.discard(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- programs in the namespaces

    def start_tool(self, stdin=None, controlling_tty=True, attrs=None, hostname=None,
                   tool=None):
        """Starts e2r-config in the tool host under a new pseudo-terminal.

        stdin: None (the terminal), "/dev/null" or a file path to redirect from.
        controlling_tty=False: a new session without terminal, with pipes for stdin and
        stdout. attrs: termios attributes for the terminal before the start.
        """
        under_wine = WINE and tool is None
        return Terminal(self.tool_argv(stdin, hostname, tool), controlling_tty, attrs,
                        self.tmpdir, under_wine)

    def tool_argv(self, stdin=None, hostname=None, tool=None):
        """The command that runs e2r-config (or `tool`) in the tool host under the host's
        name, without core dumps; `stdin`: a file to redirect standard input from."""
        if WINE and tool is None:
            return self.wine_tool_argv(stdin, hostname)
        tool = str(tool or TOOL)
        hostname = hostname or self.tool_hostname
        redirect = ' < "$2"' if stdin is not None else ""
        script = 'ulimit -c 0; hostname "$0" && exec "$1"' + redirect
        inner = ["unshare", "--uts", "--", "sh", "-c", script, hostname, tool]
        if stdin is not None:
            inner.append(str(stdin))
        return self.exec_argv(self.tool_ns, inner)

    def wine_tool_argv(self, stdin=None, hostname=None):
        """tool_argv for the Windows executable under Wine: given only once the prefix's
        wineserver is checked to run in the tool host (WineIsolationError otherwise)."""
        self.wine_server().check()
        redirect = ' < "$3"' if stdin is not None else ""
        script = 'ulimit -c 0; hostname "$0" && exec "$1" "$2"' + redirect
        inner = ["unshare", "--uts", "--", "sh", "-c", script, hostname or self.tool_hostname,
                 WINE_LOADER, str(WINDOWS_EXE)]
        if stdin is not None:
            inner.append(str(stdin))
        return self.exec_argv(self.tool_ns, inner)

    def wine_server(self):
        """The prefix's wineserver for this network, started in the tool host and checked
        there at the first use."""
        if self._wine_server is None:
            self._wine_server = WineServer(self.tool_ns, self.tmpdir)
        return self._wine_server

    def simulator(self, modules, host=0, duration=60, args=()):
        """Starts e2r-sim on module host `host` with the given module lines."""
        return Simulator(self, modules, host, duration, args)


def parse_udp_counters(text):
    """The Udp counters of a /proc/net/snmp text, by name."""
    lines = [line.split() for line in text.splitlines() if line.startswith("Udp:")]
    if len(lines) < 2:
        raise ValueError(f"no Udp counters in {text[:200]!r}")
    return dict(zip(lines[0][1:], map(int, lines[1][1:])))


def udp_counters(net=None, ns=None, pid=None):
    """The UDP counters (InDatagrams, RcvbufErrors ...) of a network namespace: the one of
    process `pid`, or else namespace `ns` of `net` (default: its tool host)."""
    if pid is not None:
        return parse_udp_counters(Path(f"/proc/{pid}/net/snmp").read_text())
    return parse_udp_counters(net.run_in(ns or net.tool_ns, ["cat", "/proc/net/snmp"])
                              .stdout.decode())


# ---------------------------------------------------------------------------------------
# Pseudo-terminal driver


def _child_env(console_traces=False):
    env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
           "TERM": "xterm", "LANG": "C", "LC_ALL": "C"}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    if WINE:
        env.update(wine_env(console_traces))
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
    """One program run under a pseudo-terminal (or pipes), with all output timestamped."""

    def __init__(self, argv, controlling_tty=True, attrs=None, tmpdir=None, under_wine=False):
        self.argv = argv
        self.has_tty = controlling_tty
        # Under Wine standard output is a pipe (Wine's console would add its own cursor
        # and erase sequences on a terminal) and standard error the terminal, where Wine's
        # console echoes typed words: `output` holds the program's bytes alone then, and
        # `console` what Wine's console wrote to the terminal.
        self.runs_wine = under_wine
        self.under_wine = under_wine and controlling_tty
        self.output_is_terminal = controlling_tty and not self.under_wine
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
            if self.under_wine:
                self._read_fd, screen = os.pipe()
                try:
                    self.proc = _track(subprocess.Popen(
                        ["setsid", "-c", *argv], stdin=self.slave, stdout=screen,
                        stderr=self.slave, env=_child_env(console_traces=True),
                        close_fds=True))
                finally:
                    os.close(screen)
                self.console = WineConsole(self.master)
            else:
                self.proc = _track(subprocess.Popen(
                    ["setsid", "-c", *argv], stdin=self.slave, stdout=self.slave,
                    stderr=self.stderr_file, env=_child_env(), close_fds=True))
                self._read_fd = self.master
            self._write_fd = self.master
        else:
            self.attrs_before = None
            self.proc = _track(subprocess.Popen(
                argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr_file,
                env=_child_env(), close_fds=True, start_new_session=True))
            self._read_fd = self.proc.stdout.fileno()
            self._write_fd = self.proc.stdin.fileno()
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()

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
        if self.under_wine:
            # Wine's console puts the terminal in raw mode (signal keys left on) once, and
            # takes every byte typed into its own queue.
            raw = not self.attrs()[3] & (termios.ICANON | termios.ECHO)
            return raw and self.console.in_key_read() and self._nothing_unread()
        attrs = self.attrs()
        raw = not attrs[3] & (termios.ICANON | termios.ECHO | termios.ISIG)
        blocking = attrs[6][termios.VMIN] in (1, b"\x01")
        pending = struct.unpack("i", fcntl.ioctl(self.slave, termios.FIONREAD, b"\0" * 4))[0]
        return raw and blocking and pending == 0

    def holding_keys(self):
        """True while the program keeps typed keys from being echoed during a datagram wait:
        echo off and reads that never block (VMIN 0); the program itself acts on the
        signal keys then."""
        if self.under_wine:
            # Wine's console queues every key typed; outside a key or word read no read
            # takes them, so they wait there in order.
            return self.console.between_reads()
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
        if self.under_wine:
            # Wine's console host gives the terminal its settings back when it ends, just
            # after the program.
            _wait_session_end(self.proc.pid, timeout)
        return status

    def signal(self, signum):
        os.kill(self.proc.pid, signum)

    def kill(self):
        if self.proc.poll() is None:
            _kill_group(self.proc.pid)
            self.proc.wait(timeout=5)

    def stderr(self):
        if self.under_wine:
            # Standard error is the terminal: what is there besides the console's echo.
            return self.console.besides_echo()
        self.stderr_file.seek(0)
        if self.runs_wine:
            return _TRACE_LINE.sub(b"", self.stderr_file.read())
        return self.stderr_file.read()

    def close(self):
        self.kill()
        _untrack(self.proc)
        self._stop_reading = True
        self._reader.join(timeout=2)
        if self.under_wine and self.console.stop():
            os.close(self._read_fd)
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


# ---------------------------------------------------------------------------------------
# The Windows build under Wine
#
# Under Wine every socket is made by the prefix's wineserver, in the network namespace where
# that server runs, whatever namespace the program itself was started in. So each Network
# runs the prefix's server inside its tool host, started there and checked there before the
# tool is started, and stops it when it closes. The server stays up between the runs of a
# test class (wineserver -p): a run then starts in a fraction of a second.


class WineIsolationError(RuntimeError):
    """The prefix's wineserver is not known to run in the tool host: the tool is not
    started."""


def wine_env(console_traces=False):
    return {"WINEPREFIX": str(WINE_PREFIX), "WINELOADER": WINE_LOADER,
            # The console's traces tell when the program waits for a key (WineConsole).
            "WINEDEBUG": "-all,trace+console" if console_traces else "-all",
            # No installers for Mono or Gecko are looked for.
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            # Under the C locale Wine's console strips the high bit of typed bytes.
            "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}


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


class WineServer:
    """The prefix's wineserver, started persistently (-p) in the foreground (-f) inside
    namespace `ns`, and checked to be there and to be the prefix's server before any
    program runs. A prefix not made yet is made by wineboot inside `ns` too."""

    def __init__(self, ns, log_dir):
        self.ns = ns
        self.proc = None
        # Any server of the prefix, wherever it runs, is stopped first (and its end waited
        # for): a second one would not start, and the first might serve another namespace.
        _wineserver("-k")
        _wineserver("-w")
        WINE_PREFIX.mkdir(parents=True, exist_ok=True)
        prefix = WINE_PREFIX.stat()
        self.lock_suffix = f"/server-{prefix.st_dev:x}-{prefix.st_ino:x}/lock"
        env = _child_env()
        with open(Path(log_dir) / "wineserver.log", "wb") as log:
            # Standard error a file, not a pipe: the server outlives every reader.
            self.proc = _track(subprocess.Popen(
                [IP, "netns", "exec", ns, "wineserver", "-f", "-p"], env=env,
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True))
        try:
            self._await_lock()
            self.check()
            if not (WINE_PREFIX / "system.reg").exists():
                self._make_prefix(Path(log_dir) / "wineboot.log", env)
                self.check()
        except BaseException:
            self.stop()
            raise

    def _make_prefix(self, log_path, env):
        # Output to a file: Wine's services, started meanwhile, keep what they inherit open.
        with open(log_path, "wb") as log:
            made = subprocess.run([IP, "netns", "exec", self.ns, WINE_LOADER, "wineboot", "-i"],
                                  env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                  timeout=300)
        # The server writes the registry (system.reg) only when it ends.
        if made.returncode != 0 or not (WINE_PREFIX / "drive_c" / "windows").is_dir():
            raise RuntimeError(f"wineboot could not make {WINE_PREFIX} ({made.returncode}): "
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
                                         f"another server may serve {WINE_PREFIX}")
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
            raise WineIsolationError(f"pid {self.proc.pid} is not the server of {WINE_PREFIX}")

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            _wineserver("-k")
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                _kill_group(self.proc.pid)
                self.proc.wait(timeout=5)
        _untrack(self.proc)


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


def not_under_wine(reason):
    """Test method decorator: the test cannot hold under Wine, for `reason`."""
    return unittest.skipIf(WINE, "not under Wine: " + reason)


def skip_under_wine(test, reason):
    """Skips `test` (a running test or subtest) when the tool runs under Wine."""
    if WINE:
        test.skipTest("not under Wine: " + reason)



# ---------------------------------------------------------------------------------------
# Simulator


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
                net.exec_argv(self.ns, [SIM, "--modules", self.modules_path, "--log",
                                        self.log_path, "--duration", duration, *args]),
                stdout=subprocess.PIPE, stderr=stderr, start_new_session=True))
        self.ready_count = self._await_ready()

    def stderr(self):
        return self.stderr_path.read_bytes()

    def _await_ready(self, timeout=DEFAULT_TIMEOUT * 3):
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

    def wait_log(self, predicate, timeout=DEFAULT_TIMEOUT, what="log records"):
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


# ---------------------------------------------------------------------------------------
# Processes that get in the tool's way


# Holds UDP port 1022 on the address in argv[1], with address and port reuse when argv[2]
# is "reuse", until its standard input ends; prints "bound" once it holds the port.
PORT_HOLDER = """
import socket, sys
address, reuse = sys.argv[1], sys.argv[2] == "reuse"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if reuse:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind((address, 1022))
print("bound", flush=True)
sys.stdin.read()
"""


def start_port_holder(net, address="0.0.0.0", reuse=False):
    """Starts PORT_HOLDER in the tool host, with pipes for its standard input and output.
    The caller reads its "bound" line and ends it by closing its standard input."""
    return subprocess.Popen(
        net.exec_argv(net.tool_ns, [sys.executable, "-c", PORT_HOLDER, address,
                                    "reuse" if reuse else "plain"]),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)


# ---------------------------------------------------------------------------------------
# Test classes


class NetworkCase(unittest.TestCase):
    """Tests that share one Network, made once for the class from `network_options`
    (keyword arguments of Network). With `modules` (module lines) one simulator serves the
    whole class as `cls.sim`, started with `simulator_options`."""

    network_options = {}
    modules = None
    simulator_options = {}
    net = None
    sim = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.net = Network(**cls.network_options)
        if cls.modules is not None:
            try:
                cls.sim = cls.net.simulator(cls.modules, **cls.simulator_options)
            except BaseException:
                cls.net.close()
                raise

    @classmethod
    def tearDownClass(cls):
        if cls.sim is not None:
            cls.sim.stop()
        cls.net.close()
        super().tearDownClass()

    def start_simulator(self, modules, **options):
        """A simulator for this test alone, stopped when it ends, that has loaded every
        module line."""
        sim = self.net.simulator(modules, **options)
        self.addCleanup(sim.stop)
        self.assertEqual(sim.ready_count, len(modules))
        return sim

    def stdin_file(self, data):
        """A file holding `data`, for the tool's standard input in this test."""
        path = self.net.tmpdir / f"stdin-{self.id()}.bin"
        path.write_bytes(data)
        return path
