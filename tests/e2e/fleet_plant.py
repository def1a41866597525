"""The simulated plant of the e2r-fleet tests: a tool host with an interface on a /24 and one
on a /22, modules on both, a router to a third subnet that only a unicast sweep reaches, and
a runner that starts e2r-fleet inside the tool host. Python 3 standard library only.

Everything here runs inside namespaces made by the harness's naming ("e2r-<pid>-..."), so the
stale-namespace sweep finds them; the plant removes what it made when it closes, also when
building it fails half way. Records are built here byte for byte, handed to e2r-sim as
`config=` lines, and turned into the JSON documents e2r-fleet must print.
"""

import csv
import io
import ipaddress
import json
import os
import signal
import socket
import subprocess
import unittest
from dataclasses import dataclass, field
from pathlib import Path

import harness
from harness import IP, WINE, module_line, run
from namespaces import ipv4_only

FLEET = harness.BUILD_DIR / "e2r-fleet"
WINDOWS_FLEET_EXE = Path(os.environ.get("E2R_WINDOWS_FLEET_EXE")
                         or harness.WINDOWS_EXE.parent / "e2r-fleet.exe")
FLEET_TOOL = WINDOWS_FLEET_EXE if WINE else FLEET

# The tool host's two interfaces and the router between the /22 and the routed subnet.
LAN_INTERFACE, PLANT_INTERFACE = "eth0", "eth1"
TOOL_LAN = "192.168.7.33/24"
TOOL_PLANT = "10.20.0.33/22"
ROUTER_PLANT = "10.20.0.1/22"
ROUTER_ROUTED = "172.16.9.1/24"
ROUTED_SUBNET = "172.16.9.0/24"
# Bridges in the harness's bridge namespace: br0 is the harness's own (the /24).
BRIDGES = {"lan": "br0", "plant": "br1", "routed": "br2"}

FETCH, STORE, SEARCH = 0x88, 0x9A, 0x76

# ---------------------------------------------------------------------------------------
# The 48-byte record

BAUD_RATES = (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200)
MODE_NAMES = {1: "udp", 2: "tcp-server", 3: "tcp-client"}
MODE_CODES = {name: code for code, name in MODE_NAMES.items()}
# field: (offset, width)
LAYOUT = {"name": (0, 16), "ip": (16, 4), "mask": (20, 4), "gateway": (24, 4),
          "port": (28, 2), "mac": (30, 6), "remote-ip": (36, 4), "remote-port": (40, 2),
          "mode": (42, 1), "baud": (43, 1), "dhcp": (44, 1), "reserved": (45, 3)}


def quad(text):
    return bytes(int(part) for part in text.split("."))


def dotted(raw):
    return ".".join(str(b) for b in raw)


def mac_bytes(text):
    return bytes(int(part, 16) for part in text.split(":"))


def mac_text(raw):
    return ":".join(f"{b:02x}" for b in raw)


def aligned(rows):
    """A table for people: columns two blanks apart, each as wide as its widest cell, the
    last one not padded."""
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return "".join("  ".join(cell.ljust(w) for cell, w in zip(row[:-1], widths))
                   + "  " + row[-1] + "\n" for row in rows)


def display_name(raw16):
    """A name as a script reads it: trailing blanks and zero bytes gone, every byte outside
    0x20..0x7E a question mark."""
    return "".join(chr(b) if 0x20 <= b <= 0x7E else "?" for b in raw16.rstrip(b" \0"))


def record(ip, name="MODULE", mac=None, mask="255.255.255.0", gateway=None, port=1021,
           remote_ip=None, remote_port=4001, mode=1, baud_index=3, dhcp_flags=0,
           reserved=b"\x11\x22\x33", name_bytes=None):
    """The 48 bytes of a module's record; the MAC defaults to 00:08:dc and the address's
    last three bytes, the gateway and the remote address to a.b.c.1."""
    address = quad(ip)
    one = dotted(address[:3] + b"\x01")
    raw = bytearray(48)
    raw[0:16] = name_bytes if name_bytes is not None else name.encode().ljust(16, b" ")
    raw[16:20] = address
    raw[20:24] = quad(mask)
    raw[24:28] = quad(gateway or one)
    raw[28:30] = port.to_bytes(2, "little")
    raw[30:36] = mac_bytes(mac) if mac else b"\x00\x08\xdc" + address[1:]
    raw[36:40] = quad(remote_ip or one)
    raw[40:42] = remote_port.to_bytes(2, "little")
    raw[42] = mode
    raw[43] = baud_index
    raw[44] = dhcp_flags
    raw[45:48] = reserved
    assert len(raw) == 48
    return bytes(raw)


def changed(raw, **changes):
    """`raw` with fields changed as `set` changes them (keyword names use "_" for "-";
    values as typed on the command line)."""
    out = bytearray(raw)
    for key, value in changes.items():
        name = key.replace("_", "-")
        offset, width = LAYOUT[name]
        if name == "name":
            encoded = value.encode().ljust(16, b" ")
        elif name in ("ip", "mask", "gateway", "remote-ip"):
            encoded = quad(value)
        elif name in ("port", "remote-port"):
            encoded = int(value).to_bytes(2, "little")
        elif name == "mode":
            encoded = bytes([MODE_CODES[value]])
        elif name == "baud":
            encoded = bytes([BAUD_RATES.index(int(value))])
        elif name == "dhcp":
            encoded = b"\x01" if value == "on" else b"\x00"
        elif name == "mac":
            encoded = mac_bytes(value)
            offset, width = (36 - len(encoded), len(encoded))
        else:
            raise KeyError(name)
        out[offset:offset + width] = encoded
    return bytes(out)


def record_json(raw):
    """The JSON object of one record, every field of the 48 bytes."""
    index = raw[43]
    return {
        "mac": mac_text(raw[30:36]),
        "name": display_name(raw[0:16]),
        "name_hex": raw[0:16].hex(),
        "ip": dotted(raw[16:20]),
        "mask": dotted(raw[20:24]),
        "gateway": dotted(raw[24:28]),
        "port": int.from_bytes(raw[28:30], "little"),
        "mode": MODE_NAMES.get(raw[42], raw[42]),
        "remote_ip": dotted(raw[36:40]),
        "remote_port": int.from_bytes(raw[40:42], "little"),
        "baud": BAUD_RATES[index] if index < len(BAUD_RATES) else None,
        "baud_index": index,
        "dhcp": bool(raw[44] & 1),
        "dhcp_flags": raw[44],
        "reserved_hex": raw[45:48].hex(),
        "raw": raw.hex(),
    }


def ip_key(text):
    return int(ipaddress.ip_address(text))


# ---------------------------------------------------------------------------------------
# Modules and hosts


@dataclass
class Module:
    """One simulated module: the address it answers on, its record, and e2r-sim keys for
    how it behaves (keyword style: fetch="none", reply_from="...")."""

    ip: str
    raw: bytes
    behaviour: dict = field(default_factory=dict)

    @property
    def mac(self):
        return mac_text(self.raw[30:36])

    def line(self):
        return module_line(self.ip, config=self.raw.hex(), **self.behaviour)

    def scan_row(self, interface, source="search", problems=(), sender=None):
        """The scan's row for this module, its fields from the record it holds."""
        row = {"name": display_name(self.raw[0:16]), "name_hex": self.raw[0:16].hex(),
               "ip": dotted(self.raw[16:20]), "mac": self.mac, "interface": interface,
               "source": source, "problems": sorted(problems)}
        if sender is not None:
            row["from"] = sender
        return row


@dataclass
class PlantHost:
    """A module namespace on one of the bridges ("lan", "plant", "routed"), with its
    addresses (CIDR) and the modules its simulator plays."""

    bridge: str
    addresses: tuple
    modules: list = field(default_factory=list)
    gateway: str = None


def udp_out(net, ns):
    """The UDP datagrams sent so far from namespace `ns` (/proc/net/snmp, OutDatagrams)."""
    text = net.run_in(ns, ["cat", "/proc/net/snmp"]).stdout.decode()
    lines = [line.split() for line in text.splitlines() if line.startswith("Udp:")]
    return dict(zip(lines[0][1:], map(int, lines[1][1:])))["OutDatagrams"]


@dataclass
class FleetRun:
    argv: list
    status: int
    stdout: bytes
    stderr: bytes
    datagrams_sent: int   # UDP datagrams the tool host sent during the run

    @property
    def out(self):
        return self.stdout.decode(errors="replace")

    @property
    def err(self):
        return self.stderr.decode(errors="replace")

    def json(self):
        try:
            return json.loads(self.stdout)
        except ValueError as error:
            raise AssertionError(f"standard output is not one JSON document ({error}): "
                                 f"{self.out[:2000]!r}; stderr {self.err[:2000]!r}") from error

    def csv(self):
        return list(csv.DictReader(io.StringIO(self.out, newline="")))

    def describe(self):
        return (f"{' '.join(self.argv[-12:])}: status {self.status}\nstdout: "
                f"{self.out[:3000]}\nstderr: {self.err[:3000]}")


def fleet_env():
    env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
           "LANG": "C", "LC_ALL": "C"}
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    if WINE:
        env.update(harness.wine_env())
    return env


class Plant(harness.Network):
    """The harness's network (its bridge namespace and tool host on the /24, as eth0) grown
    by a second tool interface on a /22 (eth1), a router from the /22 to a routed /24, and
    the module hosts given, each on its bridge with a simulator of its modules."""

    def __init__(self, hosts):
        self.hosts = list(hosts)
        self._plant_closed = False
        self._runs = 0
        self.sims = {}
        self._plant_ns = []
        super().__init__(tool_address=TOOL_LAN, module_hosts=())
        try:
            # The machine's own name in the tool host's hosts file: Wine looks it up as its
            # first program starts, which would otherwise ask the (absent) resolver on the
            # tool host's loopback, and count as datagrams the tool sent.
            self.set_hosts(f"127.0.0.1\tlocalhost\n{self.tool_ip}\t{self.tool_hostname}"
                           f" {socket.gethostname()}\n")
            self._build_plant()
            for index, host in enumerate(self.hosts):
                if host.modules:
                    self.start_sim(index)
        except BaseException:
            self.close()
            raise

    # -- topology

    def _new_ns(self, suffix):
        name = self.tool_ns[:-len("-tool")] + "-" + suffix
        run([IP, "netns", "add", name])
        self._plant_ns.append(name)
        ipv4_only(name)
        run([IP, "-n", name, "link", "set", "lo", "up"])
        return name

    def _wire(self, ns, bridge, port, inner, addresses):
        # Made inside the bridge namespace: the machine's own namespace is not touched.
        run([IP, "-n", self.bridge_ns, "link", "add", port, "type", "veth",
             "peer", "name", inner, "netns", ns])
        run([IP, "-n", self.bridge_ns, "link", "set", port, "master", bridge, "up"])
        batch = [f"address add {a} dev {inner}" for a in addresses] + [f"link set {inner} up"]
        run([IP, "-n", ns, "-batch", "-"], input="\n".join(batch).encode() + b"\n",
            timeout=120)

    def _build_plant(self):
        for bridge in ("br1", "br2"):
            run([IP, "-n", self.bridge_ns, "link", "add", bridge, "type", "bridge"])
            run([IP, "-n", self.bridge_ns, "link", "set", bridge, "up"])
        self._wire(self.tool_ns, "br1", "t1", PLANT_INTERFACE, [TOOL_PLANT])
        self.router_ns = self._new_ns("rt")
        self._wire(self.router_ns, "br1", "r0", "eth0", [ROUTER_PLANT])
        self._wire(self.router_ns, "br2", "r1", "eth1", [ROUTER_ROUTED])
        self.run_in(self.router_ns, ["sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"])
        run([IP, "-n", self.tool_ns, "route", "add", ROUTED_SUBNET, "via",
             ROUTER_PLANT.split("/")[0]])
        # Replies may leave from addresses outside the subnet they arrive on.
        for ns in (self.tool_ns, self.router_ns):
            self.run_in(ns, ["sh", "-c", "for f in /proc/sys/net/ipv4/conf/*/rp_filter;"
                             " do echo 0 > $f; done"])
        for index, host in enumerate(self.hosts):
            ns = self._new_ns(f"h{index}")
            self.module_ns.append(ns)
            self._wire(ns, BRIDGES[host.bridge], f"q{index}", "eth0", host.addresses)
            if host.gateway:
                run([IP, "-n", ns, "route", "add", "default", "via", host.gateway])

    def close(self):
        # Set before the harness's network is built, so a half-built plant closes too.
        if self._plant_closed:
            return
        self._plant_closed = True
        for sim in list(self.sims.values()):
            sim.stop()
        self.sims.clear()
        for name in reversed(self._plant_ns):
            pids = run([IP, "netns", "pids", name], check=False).stdout.decode().split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            run([IP, "netns", "del", name], check=False)
        self._plant_ns.clear()
        super().close()

    # -- simulators

    def start_sim(self, index, modules=None):
        """(Re)starts host `index`'s simulator with `modules` (default: the host's own), so
        every record is as the plant made it."""
        old = self.sims.pop(index, None)
        if old is not None:
            old.stop()
        modules = self.hosts[index].modules if modules is None else modules
        lines = [m.line() for m in modules]
        sim = self.simulator(lines, host=index, duration=1800)
        if sim.ready_count != len(lines):
            raise RuntimeError(f"e2r-sim loaded {sim.ready_count} of {len(lines)} modules")
        self.sims[index] = sim
        return sim

    def stop_sim(self, index):
        sim = self.sims.pop(index, None)
        if sim is not None:
            sim.stop()

    def reset(self):
        """Every simulator restarted with the plant's records."""
        for index in list(self.sims):
            self.start_sim(index)

    def log_mark(self):
        return {index: len(sim.log()) for index, sim in self.sims.items()}

    def received_since(self, mark):
        """The datagrams every simulator received since `mark`."""
        got = []
        for index, sim in self.sims.items():
            got += [r for r in sim.log()[mark.get(index, 0):] if r.direction == "rx"]
        return got

    def stores_since(self, mark):
        return [r for r in self.received_since(mark)
                if r.data and r.data[0] == STORE and r.length == 49]

    # -- the tool

    def path(self, p):
        """A file name as the tool takes it (under Wine a path of drive Z:)."""
        return "Z:" + str(p) if WINE else str(p)

    def fleet_argv(self, args, tool=None, before=(), default_signals=False):
        """The command that runs e2r-fleet (or `tool`) in the tool host; under Wine only
        given once the prefix's server is checked to run there. `default_signals`: SIGINT
        and SIGTERM at their default disposition in the program, whatever this process (or
        the shell that started the suite) does with them."""
        args = [str(a) for a in args]
        if default_signals:
            before = ["env", "--default-signal=INT,TERM", *before]
        if WINE:
            self.wine_server().check()
            return self.exec_argv(self.tool_ns,
                                  [*before, harness.WINE_LOADER, FLEET_TOOL, *args])
        return self.exec_argv(self.tool_ns, [*before, tool or FLEET_TOOL, *args])

    def start_fleet(self, *args, cwd=None, stderr=None, tool=None, before=(),
                    default_signals=False):
        """Starts e2r-fleet without waiting for it; `FleetProcess.finish` waits. Standard
        output and error go to files, never pipes: under Wine the first program of a server
        starts Wine's services, which keep what they inherit open, so a pipe would never end.
        `stderr`: a file descriptor to take instead (a terminal)."""
        argv = self.fleet_argv(args, tool, before, default_signals)
        # Read before the start: a quick run may have sent and ended before Popen returns.
        sent_before = udp_out(self, self.tool_ns)
        self._runs += 1
        stem = self.tmpdir / f"fleet-run-{self._runs}"
        with open(stem.with_suffix(".out"), "wb") as out, \
                open(stem.with_suffix(".err"), "wb") as err:
            proc = harness._track(subprocess.Popen(
                argv, cwd=cwd or self.tmpdir, env=fleet_env(), stdin=subprocess.DEVNULL,
                stdout=out, stderr=err if stderr is None else stderr, restore_signals=True,
                start_new_session=True))
        return FleetProcess(self, argv, proc, stem, sent_before)

    def fleet(self, *args, cwd=None, timeout=90, tool=None, before=()):
        """Runs e2r-fleet (or `tool`) in the tool host with standard input empty;
        `before`: a command that runs it (setpriv ...). Under Wine only once the prefix's
        server is checked to run there."""
        sent_before = udp_out(self, self.tool_ns)
        return self.start_fleet(*args, cwd=cwd, tool=tool, before=before).finish(
            timeout, sent_before)


class FleetProcess:
    """A run of e2r-fleet under way, its output in files."""

    def __init__(self, plant, argv, proc, stem, sent_before):
        self.plant, self.argv, self.proc, self.stem = plant, argv, proc, stem
        self.sent_before = sent_before

    def finish(self, timeout=90, sent_before=None):
        """Waits for the end (killing it after `timeout` s) and returns the FleetRun."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            harness._kill_group(self.proc.pid)
            self.proc.wait(timeout=5)
            raise AssertionError(f"{' '.join(self.argv)} still running after {timeout} s")
        finally:
            harness._untrack(self.proc)
        sent = udp_out(self.plant, self.plant.tool_ns) - (
            self.sent_before if sent_before is None else sent_before)
        return FleetRun(self.argv, self.proc.returncode,
                        self.stem.with_suffix(".out").read_bytes(),
                        self.stem.with_suffix(".err").read_bytes(), sent)

    def state(self, tail=3000):
        """Whether it runs, else its exit status (or signal), and the tail of its standard
        error: what a failure message about a server says of it."""
        code = self.proc.poll()
        if code is None:
            how = "the server is running"
        elif code < 0:
            how = (f"the server ended by {signal.Signals(-code).name} "
                   f"(status {128 - code})")
        else:
            how = f"the server ended with status {code}"
        err = self.stem.with_suffix(".err").read_bytes().decode(errors="replace")
        return f"{how}; the tail of its standard error: {err[-tail:]!r}"

    def kill(self):
        if self.proc.poll() is None:
            harness._kill_group(self.proc.pid)
            self.proc.wait(timeout=5)
        harness._untrack(self.proc)


# ---------------------------------------------------------------------------------------
# The plants the suites use


def plant_module(ip, name, **kwargs):
    """A module on the /22 (its record's mask and gateway those of the /22)."""
    kwargs.setdefault("mask", "255.255.252.0")
    kwargs.setdefault("gateway", "10.20.0.1")
    kwargs.setdefault("remote_ip", "10.20.0.10")
    return record(ip, name, **kwargs)


class SmallPlant:
    """About twenty modules with every misbehaviour, by role. `hosts` is what Plant takes;
    host SPARE has addresses and no simulator of its own, for tests that start one."""

    LAN, DUP1, DUP2, PLANT, ROUTED, SPARE = range(6)

    def __init__(self):
        m = {}
        m["press"] = Module("192.168.7.50", record(
            "192.168.7.50", "Press-Line-1", mac="00:08:dc:01:02:32", gateway="192.168.7.1",
            remote_ip="192.168.7.10", remote_port=4001), {"search_copies": 2})
        # Bytes a script must see escaped, codes outside the three modes and eight rates.
        m["odd"] = Module("192.168.7.51", record(
            "192.168.7.51", name_bytes=b"Mix\xe9r\t2 \x00 \x00\x00\x00\x00\x00\x00",
            mac="00:08:dc:5e:00:51", port=502, remote_port=0, mode=7, baud_index=9,
            dhcp_flags=0x81, reserved=b"\xde\xad\x01"))
        m["tcp"] = Module("192.168.7.52", record(
            "192.168.7.52", "Conveyor", mode=2, baud_index=7, dhcp_flags=1))
        # One MAC at two addresses: this one and twin_b on the /22.
        m["twin_a"] = Module("192.168.7.53", record(
            "192.168.7.53", "Twin-A", mac="00:08:dc:aa:bb:cc"))
        m["mismatch"] = Module("192.168.7.60", record("192.168.7.60", "Elsewhere"),
                               {"reply_from": "192.168.7.61"})
        m["mute"] = Module("192.168.7.70", record("192.168.7.70", "Mute"), {"fetch": "none"})
        m["late"] = Module("192.168.7.71", record("192.168.7.71", "Late"),
                           {"fetch_delay_ms": 1500})
        m["silent"] = Module("192.168.7.72", record("192.168.7.72", "Silent"),
                             {"search_copies": 0, "fetch": "none"})
        # Never acknowledges and keeps nothing: the read-back after the lost acknowledgement
        # finds the old record.
        m["noack"] = Module("192.168.7.80", record("192.168.7.80", "No-Ack"),
                            {"ack": "none", "store": "ignore"})
        m["deaf"] = Module("192.168.7.81", record("192.168.7.81", "Deaf"),
                           {"store": "ignore"})
        m["outside"] = Module("192.168.8.77", record("192.168.8.77", "Outside"))
        m["dup1"] = Module("192.168.7.90", record("192.168.7.90", "Dup-One",
                                                  mac="00:08:dc:00:00:91"))
        m["dup2"] = Module("192.168.7.90", record("192.168.7.90", "Dup-Two",
                                                  mac="00:08:dc:00:00:92"))
        m["p50"] = Module("10.20.0.50", plant_module("10.20.0.50", "Oven-1"))
        m["p120"] = Module("10.20.1.20", plant_module("10.20.1.20", "Oven-2", baud_index=4))
        m["twin_b"] = Module("10.20.1.21", plant_module("10.20.1.21", "Twin-B",
                                                        mac="00:08:dc:aa:bb:cc"))
        m["p3200"] = Module("10.20.3.200", plant_module("10.20.3.200", "Packer"),
                            {"search_copies": 3})
        m["r10"] = Module("172.16.9.10", record("172.16.9.10", "Routed-1"))
        m["r11"] = Module("172.16.9.11", record("172.16.9.11", "Routed-2", dhcp_flags=1))
        self.m = m
        lan = [m[k] for k in ("press", "odd", "tcp", "twin_a", "mismatch", "mute", "late",
                              "silent", "noack", "deaf", "outside")]
        self.hosts = [
            PlantHost("lan", tuple(f"{x.ip}/24" for x in lan) + ("192.168.7.61/24",), lan),
            PlantHost("lan", ("192.168.7.90/24",), [m["dup1"]]),
            PlantHost("lan", ("192.168.7.90/24",), [m["dup2"]]),
            # 10.20.0.255 is an address of this host, not a broadcast: the /24 convention's
            # search address reaches it as a unicast datagram, which e2r-sim answers as a
            # broadcast.
            PlantHost("plant", ("10.20.0.50/22", "10.20.1.20/22", "10.20.1.21/22",
                                "10.20.3.200/22", "10.20.0.255/22"),
                      [m[k] for k in ("p50", "p120", "twin_b", "p3200")]),
            PlantHost("routed", ("172.16.9.10/24", "172.16.9.11/24"), [m["r10"], m["r11"]],
                      gateway="172.16.9.1"),
            PlantHost("lan", ("192.168.7.55/24", "192.168.7.56/24", "192.168.7.57/24")),
        ]

    def search_rows(self):
        """The rows a search of both interfaces gives: every module that answers searches."""
        m = self.m
        dup_ip = ["duplicate-ip"]
        dup_mac = ["duplicate-mac"]
        rows = [m[k].scan_row(LAN_INTERFACE) for k in ("press", "odd", "tcp", "mute", "late",
                                                        "noack", "deaf")]
        rows += [m["twin_a"].scan_row(LAN_INTERFACE, problems=dup_mac),
                 m["mismatch"].scan_row(LAN_INTERFACE, problems=["address-mismatch"],
                                        sender="192.168.7.61"),
                 m["outside"].scan_row(LAN_INTERFACE, problems=["outside-subnet"]),
                 m["dup1"].scan_row(LAN_INTERFACE, problems=dup_ip),
                 m["dup2"].scan_row(LAN_INTERFACE, problems=dup_ip),
                 m["twin_b"].scan_row(PLANT_INTERFACE, problems=dup_mac)]
        rows += [m[k].scan_row(PLANT_INTERFACE) for k in ("p50", "p120", "p3200")]
        return rows

    def sweep_rows(self):
        """The rows of a sweep of the routed subnet, through the router on the /22."""
        return [self.m["r10"].scan_row(PLANT_INTERFACE, "sweep"),
                self.m["r11"].scan_row(PLANT_INTERFACE, "sweep", problems=["dhcp"])]


def big_plant_hosts(lan=200, plant=700, routed=100):
    """1,000 modules: `lan` on the /24, `plant` across the /22, `routed` behind the router."""
    lan_modules = [Module(f"192.168.7.{40 + i}", record(f"192.168.7.{40 + i}", f"L-{i}"))
                   for i in range(lan)]
    plant_addresses = [str(ipaddress.ip_address("10.20.0.40") + i) for i in range(plant)]
    plant_modules = [Module(a, plant_module(a, f"P-{i}")) for i, a in enumerate(plant_addresses)]
    routed_modules = [Module(f"172.16.9.{10 + i}", record(f"172.16.9.{10 + i}", f"R-{i}"))
                      for i in range(routed)]
    return [PlantHost("lan", tuple(f"{x.ip}/24" for x in lan_modules), lan_modules),
            PlantHost("plant", tuple(f"{x.ip}/22" for x in plant_modules), plant_modules),
            PlantHost("routed", tuple(f"{x.ip}/24" for x in routed_modules), routed_modules,
                      gateway="172.16.9.1")]


# ---------------------------------------------------------------------------------------
# Comparing documents


def normal_rows(rows):
    """Rows with their lists of names sorted and the rows in (address, MAC) order: the
    order of findings and of field names, and of the rows of one address, is not part of
    what a script may rely on; everything else is compared as it is."""
    out = []
    for row in rows:
        row = dict(row)
        for key in ("problems", "fields"):
            if isinstance(row.get(key), list):
                row[key] = sorted(row[key])
        out.append(row)
    return sorted(out, key=lambda r: (ip_key(r["ip"]) if r.get("ip") else -1,
                                      r.get("mac") or ""))


# ---------------------------------------------------------------------------------------
# Test classes


# What the sanitizer build writes on standard error when it finds a fault.
SANITIZER_REPORT = r"(AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:)"


class PlantCase(unittest.TestCase):
    """Tests that share one Plant, made once for the class from `make_hosts()`."""

    plant = None

    @classmethod
    def make_hosts(cls):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.plant = Plant(cls.make_hosts())

    @classmethod
    def tearDownClass(cls):
        cls.plant.close()
        super().tearDownClass()

    def fleet(self, *args, **kwargs):
        done = self.plant.fleet(*args, **kwargs)
        self.assertNotRegex(done.err, SANITIZER_REPORT, done.describe())
        return done

    def file(self, name, data):
        """A file in the plant's folder holding `data` (bytes or text), as the tool names it."""
        path = self.plant.tmpdir / name
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
        return path

    def assertStatus(self, done, status):
        self.assertEqual(done.status, status, done.describe())

    def assertRows(self, got, want):
        """`got` is sorted by address and, lists of names aside, is `want`."""
        addresses = [ip_key(row["ip"]) for row in got]
        self.assertEqual(addresses, sorted(addresses), "rows sorted by address")
        self.assertEqual(normal_rows(got), normal_rows(want))

    def assertNothingSent(self, done, mark):
        self.assertEqual(done.datagrams_sent, 0, done.describe())
        self.assertEqual(self.plant.received_since(mark), [], done.describe())

    def exchanges(self, mark, ip):
        """(direction, bytes) of every datagram to or from module address `ip` since
        `mark`, in the simulators' order."""
        return [(r.direction, r.data) for sim_index, sim in self.plant.sims.items()
                for r in sim.log()[mark.get(sim_index, 0):]
                if ip in (r.src[0], r.dst[0])]


class SmallPlantCase(PlantCase):
    """Tests on one SmallPlant, reset before each test; `self.m` names its modules."""

    @classmethod
    def make_hosts(cls):
        cls.layout = SmallPlant()
        return cls.layout.hosts

    def setUp(self):
        super().setUp()
        self.plant.reset()
        self.m = self.layout.m
