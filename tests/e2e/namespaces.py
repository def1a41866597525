"""Private network namespaces for the tests: a bridge namespace, a tool host and module
hosts joined by veth pairs, the tool host's own hosts file, the programs started in them,
their UDP counters, and the sweep of namespaces that dead runs left.

Everything that sends a datagram runs inside namespaces made here (names start with
"e2r-<pid>-"); nothing is sent in the machine's own network namespace.
"""

import ipaddress
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

import settings
from processes import run, track_network, untrack_network
from pty_terminal import Terminal
from simulator_control import Simulator
from wine import WineServer, WineTerminal


# -- preconditions


def namespaces_unavailable():
    """Why the namespace tests cannot run here, or None when they can."""
    if os.geteuid() != 0:
        return "needs root: the tests build private network namespaces with ip netns"
    for tool in ("ip", "unshare", "setsid", "sh") + (("wineserver",) if settings.WINE else ()):
        if shutil.which(tool) is None:
            return f"needs the program {tool!r}"
    if settings.WINE and not os.access(settings.WINE_LOADER, os.X_OK):
        return f"needs Wine's loader {settings.WINE_LOADER}"
    return None


def binaries_missing(*paths):
    missing = [str(p) for p in paths if not os.access(p, os.X_OK)]
    if missing:
        return "not built: " + ", ".join(missing) + " (set E2R_BUILD_DIR or build first)"
    return None


# -- namespaces


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def ipv4_only(name):
    """The plant speaks IPv4 alone. Without IPv6 no link-local address appears a second after
    a link comes up (its duplicate address detection), which a browser in the namespace takes
    for a network change that fails the loads in flight (ERR_NETWORK_CHANGED)."""
    run([settings.IP, "netns", "exec", name, "sysctl", "-q", "-w",
         "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"])


def _list_netns():
    out = run([settings.IP, "netns", "list"], check=False).stdout.decode()
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _delete_netns(name):
    # Processes left inside keep a namespace alive: end them by pid first.
    pids = run([settings.IP, "netns", "pids", name], check=False).stdout.decode().split()
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    run([settings.IP, "netns", "del", name], check=False)
    shutil.rmtree(settings.NETNS_ETC / name, ignore_errors=True)


_swept = False


def sweep_stale_namespaces():
    """Removes namespaces that this harness made in runs whose process is gone."""
    global _swept
    if _swept:
        return
    _swept = True
    pattern = re.compile(r"^e2r-(\d+)-")
    names = set(_list_netns())
    if settings.NETNS_ETC.is_dir():
        names.update(p.name for p in settings.NETNS_ETC.iterdir())
    for name in names:
        match = pattern.match(name)
        if match and int(match.group(1)) != os.getpid() and not _pid_alive(int(match.group(1))):
            _delete_netns(name)


# -- the topology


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
        base = f"{settings.PREFIX}{_network_counter}"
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
        track_network(self)
        try:
            self._build(hosts)
        except BaseException:
            self.close()
            raise

    def _add_ns(self, name):
        run([settings.IP, "netns", "add", name])
        self._made.append(name)
        ipv4_only(name)
        run([settings.IP, "-n", name, "link", "set", "lo", "up"])

    def _build(self, hosts):
        sweep_stale_namespaces()
        self._add_ns(self.bridge_ns)
        run([settings.IP, "-n", self.bridge_ns, "link", "add", "br0", "type", "bridge"])
        run([settings.IP, "-n", self.bridge_ns, "link", "set", "br0", "up"])
        hosts_and_addresses = [(self.tool_ns,
                                [str(self.tool_interface), *self.tool_extra_addresses])]
        hosts_and_addresses += [
            (ns, list(h.addresses)) for ns, h in zip(self.module_ns, self.module_hosts)
        ]
        for index, (ns, addresses) in enumerate(hosts_and_addresses):
            self._add_ns(ns)
            port = f"p{index}"
            # Made inside the bridge namespace: the machine's own namespace is not touched.
            run([settings.IP, "-n", self.bridge_ns, "link", "add", port, "type", "veth",
                 "peer", "name", "eth0", "netns", ns])
            run([settings.IP, "-n", self.bridge_ns, "link", "set", port, "master", "br0", "up"])
            batch = [f"address add {a} dev eth0" for a in addresses] + ["link set eth0 up"]
            run([settings.IP, "-n", ns, "-batch", "-"], input="\n".join(batch).encode() + b"\n",
                timeout=60)
        # Replies may come from module addresses outside the tool's subnets (many modules on
        # one host): no reverse-path filter may drop them, whatever the machine's default.
        self.run_in(self.tool_ns, ["sh", "-c", "for f in /proc/sys/net/ipv4/conf/*/rp_filter;"
                                   " do echo 0 > $f; done"])
        etc = settings.NETNS_ETC / self.tool_ns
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
        (settings.NETNS_ETC / self.tool_ns / "hosts").write_text(text)

    def exec_argv(self, ns, argv):
        return [settings.IP, "netns", "exec", ns, *map(str, argv)]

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
        shutil.rmtree(settings.NETNS_ETC / self.tool_ns, ignore_errors=True)
        shutil.rmtree(self.tmpdir, ignore_errors=True)
        untrack_network(self)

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
        terminal = WineTerminal if settings.WINE and tool is None else Terminal
        return terminal(self.tool_argv(stdin, hostname, tool), controlling_tty, attrs,
                        self.tmpdir)

    def tool_argv(self, stdin=None, hostname=None, tool=None):
        """The command that runs e2r-config (or `tool`) in the tool host under the host's
        name, without core dumps; `stdin`: a file to redirect standard input from."""
        if settings.WINE and tool is None:
            return self.wine_tool_argv(stdin, hostname)
        tool = str(tool or settings.TOOL)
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
                 settings.WINE_LOADER, str(settings.WINDOWS_EXE)]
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


# -- counters and processes in the tool host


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
