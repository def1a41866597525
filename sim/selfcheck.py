#!/usr/bin/env python3
"""Self-check of e2r-sim against docs/simulator.md.

Runs as root only, and only inside two private network namespaces that it creates and
removes itself (a veth pair between a simulator host and a tool host). No datagram is sent
in the caller's own namespace: this process moves into the tool namespace before it opens
any socket. Every receive has a time-out and every request loop a fixed count.

    sudo python3 sim/selfcheck.py build/e2r-sim
"""

import ctypes
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time

SIM_ADDRS = [f"192.168.7.{n}" for n in range(50, 60)]
TOOL_ADDR = "192.168.7.33"
THOUSAND_SIM_ADDRS = [f"10.1.{1 + i // 250}.{1 + i % 250}" for i in range(1000)]
WIDE_SIM_ADDRS = THOUSAND_SIM_ADDRS[:300]
WIDE_TOOL_ADDR = "10.1.0.33"
CLONE_NEWNET = 0x40000000
SO_RCVBUFFORCE = 33

failures = []
running = []  # simulators to end, whatever happens


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what if len(what) < 600 else what[:600] + "...")
    return condition


def run(*args, **kw):
    return subprocess.run(list(args), check=True, timeout=30, **kw)


# --- expected records -----------------------------------------------------------------


def ip_bytes(a):
    return bytes(int(x) for x in a.split("."))


def default_record(addr, n):
    ip = ip_bytes(addr)
    first = ip[:3] + b"\x01"
    name = f"MODULE-{n}".encode().ljust(16, b" ")
    return (name + ip + bytes([255, 255, 255, 0]) + first + (1021).to_bytes(2, "little") +
            bytes([0, 8, 220]) + ip[1:] + first + (1021).to_bytes(2, "little") +
            bytes([1, 3, 0, 0x11, 0x22, 0x33]))


def summary_of(record):
    return record[0:16] + record[16:20] + record[30:36]


# --- the simulator and a client -------------------------------------------------------


class Sim:
    count = 0

    def __init__(self, ns, tmp, lines, extra=(), log_name=None, duration="60", preexec_fn=None):
        Sim.count += 1
        self.module_file = os.path.join(tmp, f"modules{Sim.count}.txt")
        self.log_path = os.path.join(tmp, log_name or f"sim{Sim.count}.log")
        with open(self.module_file, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, SIM, "--modules", self.module_file, "--log",
             self.log_path, "--duration", duration, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=preexec_fn)
        running.append(self.proc)
        self.ready = self.proc.stdout.readline()

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait(timeout=10)
        self.stderr = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rc

    def log(self):
        with open(self.log_path) as f:
            return [parse_log_line(line) for line in f.read().splitlines()]


def parse_log_line(line):
    parts = line.split(" ")
    if not check(len(parts) == 7 and parts[3] == ">", f"log line format: {line!r}"):
        parts = (parts + ["?"] * 7)[:7]
        parts[2] = parts[4] = "?:0"
    src_ip, src_port = parts[2].split(":")
    dst_ip, dst_port = parts[4].split(":")
    return {"dir": parts[0], "t": float(parts[1]), "src": (src_ip, int(src_port)),
            "dst": (dst_ip, int(dst_port)), "len": int(parts[5]), "hex": parts[6], "raw": line}


class Client:
    def __init__(self, addr=TOOL_ADDR, port=1022):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 * 1024 * 1024)
        self.sock.bind((addr, port))
        self.addr = (addr, port)

    def send(self, data, dest):
        self.sock.sendto(data, dest)
        return time.monotonic()

    def collect(self, quiet=0.3, limit=100000):
        """Datagrams until none arrives for `quiet` seconds: (bytes, sender, arrival)."""
        got = []
        self.sock.settimeout(quiet)
        while len(got) < limit:
            try:
                data, sender = self.sock.recvfrom(2048)
            except socket.timeout:
                break
            got.append((data, sender, time.monotonic()))
        return got

    def close(self):
        self.sock.close()


def exchange(client, data, dest, quiet=0.3):
    client.send(data, dest)
    return client.collect(quiet)


# --- checks ---------------------------------------------------------------------------


def check_rejections(ns, tmp):
    cases = [
        (["ip=1.2.3"], ':1: bad ip "1.2.3"'),
        (["ip=192.168.7.256"], ':1: bad ip "192.168.7.256"'),
        (["# c", "", "ip=192.168.7.50 colour=red"], ':3: unknown key "colour"'),
        (["name=x"], ":1: missing ip"),
        (["ip=192.168.7.50 ip=192.168.7.51"], ':1: key "ip" given twice'),
        (["ip=192.168.7.50 junk"], ':1: field "junk" is not key=value'),
        (["ip=192.168.7.50 name=ABCDEFGHIJKLMNOPQ"], ':1: bad name "ABCDEFGHIJKLMNOPQ"'),
        (["ip=192.168.7.50 name-hex=" + "41" * 15], ":1: bad name-hex"),
        (["ip=192.168.7.50 name-hex=" + "4g" * 16], ":1: bad name-hex"),
        (["ip=192.168.7.50 name=a name-hex=" + "41" * 16], ":1: name and name-hex on one line"),
        (["ip=192.168.7.50 mac=1.2.3.4.5"], ':1: bad mac "1.2.3.4.5"'),
        (["ip=192.168.7.50 mac=1.2.3.4.5.256"], ':1: bad mac "1.2.3.4.5.256"'),
        (["ip=192.168.7.50 config=" + "00" * 47], ":1: bad config"),
        (["ip=192.168.7.50 config=" + "00" * 49], ":1: bad config"),
        (["ip=192.168.7.50 summary=" + "00" * 25], ":1: bad summary"),
        (["ip=192.168.7.50 ack=abc"], ':1: bad ack "abc"'),
        (["ip=192.168.7.50 ack=" + "ab" * 1501], ":1: bad ack"),
        (["ip=192.168.7.50 search-copies=101"], ':1: bad search-copies "101"'),
        (["ip=192.168.7.50 search-copies=-1"], ':1: bad search-copies "-1"'),
        (["ip=192.168.7.50 search-size=1501"], ':1: bad search-size "1501"'),
        (["ip=192.168.7.50 config-size=2x"], ':1: bad config-size "2x"'),
        (["ip=192.168.7.50 fetch=maybe"], ':1: bad fetch "maybe"'),
        (["ip=192.168.7.50 store=yes"], ':1: bad store "yes"'),
        (["ip=192.168.7.50 delay-ms=60001"], ':1: bad delay-ms "60001"'),
        (["ip=192.168.7.50 fetch-delay-ms="], ':1: bad fetch-delay-ms ""'),
        (["ip=192.168.7.50 reply-port=0"], ':1: bad reply-port "0"'),
        (["ip=192.168.7.50 reply-port=65536"], ':1: bad reply-port "65536"'),
        (["ip=192.168.7.50 reply-from=1.2.3"], ':1: bad reply-from "1.2.3"'),
        (["ip=192.168.7.50 junk=1000001"], ':1: bad junk "1000001"'),
        (["ip=192.168.7.50 junk-from=192.168.7.51,"], ':1: bad junk-from "192.168.7.51,"'),
        (["ip=192.168.7.50 junk-on=search,bogus"], ':1: bad junk-on "search,bogus"'),
        (["ip=192.168.7.50", "#", "ip=192.168.7.50"],
         ':3: duplicate ip "192.168.7.50" (also on line 1)'),
        (["ip=192.168.9.9"], ":1: ip 192.168.9.9 is not an address of this host"),
        (["ip=192.168.7.50 reply-from=192.168.9.9"],
         ":1: reply-from 192.168.9.9 is not an address of this host"),
        (["ip=192.168.7.50", "ip=192.168.7.51 junk-from=192.168.7.52,192.168.9.9"],
         ":2: junk-from 192.168.9.9 is not an address of this host"),
    ]
    path = os.path.join(tmp, "bad.txt")
    for lines, expected in cases:
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        r = subprocess.run(["ip", "netns", "exec", ns, SIM, "--modules", path, "--duration", "1"],
                           capture_output=True, text=True, timeout=10)
        want = "e2r-sim: " + path + expected
        check(r.returncode == 2 and r.stderr.startswith(want) and r.stderr.count("\n") == 1
              and r.stdout == "", f"module file {lines!r}: want {want!r}, got "
              f"rc={r.returncode} stderr={r.stderr!r} stdout={r.stdout!r}")

    good = os.path.join(tmp, "good.txt")
    with open(good, "w") as f:
        f.write("ip=192.168.7.50\n")
    arg_cases = [
        ([], "e2r-sim: --modules FILE is required"),
        (["--modules", good, "--duration", "0"], 'e2r-sim: bad --duration "0"'),
        (["--modules", good, "--duration", "86401"], 'e2r-sim: bad --duration "86401"'),
        (["--modules", good, "--duration", "1e3"], 'e2r-sim: bad --duration "1e3"'),
        (["--modules", good, "--seed", "-1"], 'e2r-sim: bad --seed "-1"'),
        (["--modules", good, "--seed", "18446744073709551616"], "e2r-sim: bad --seed"),
        (["--modules", good, "--bogus"], 'e2r-sim: unknown argument "--bogus"'),
        (["--modules"], "e2r-sim: --modules needs a value"),
        (["--modules", good, "--modules", good], "e2r-sim: --modules given twice"),
        (["--modules", os.path.join(tmp, "absent.txt")], "e2r-sim: " +
         os.path.join(tmp, "absent.txt") + ": cannot open"),
        (["--modules", good, "--log", os.path.join(tmp, "no-dir", "x.log")],
         "e2r-sim: cannot open log"),
    ]
    for args, expected in arg_cases:
        r = subprocess.run(["ip", "netns", "exec", ns, SIM, *args], capture_output=True, text=True,
                           timeout=10)
        check(r.returncode == 2 and r.stderr.startswith(expected) and r.stderr.count("\n") == 1,
              f"arguments {args!r}: want {expected!r}, got rc={r.returncode} {r.stderr!r}")


def check_log_matches(log, sent, received, label):
    """Every datagram the client sent is an rx line, every one it got is a tx line."""
    rx = [e for e in log if e["dir"] == "rx"]
    tx = [e for e in log if e["dir"] == "tx"]
    check([(e["src"], e["dst"], e["len"], e["hex"]) for e in rx] == sent,
          f"{label}: rx lines {[e['raw'] for e in rx]} != sent {sent}")
    got = [((TOOL_ADDR, 1022), d.hex(), len(d), s) for d, s, _ in received]
    check([(e["dst"], e["hex"], e["len"], e["src"]) for e in tx] == got,
          f"{label}: tx lines do not match the datagrams received")
    times = [e["t"] for e in log]
    check(times == sorted(times), f"{label}: log times go backwards")
    check(all(abs(t - time.monotonic()) < 60 for t in times),
          f"{label}: log times are not CLOCK_MONOTONIC seconds")


def check_behaviour(ns, tmp):
    custom = bytes(range(48))
    lines = [
        "# three plain modules",
        f"ip={SIM_ADDRS[0]}",
        f"ip={SIM_ADDRS[1]} name=Bob mac=1.2.3.4.5.6",
        f"ip={SIM_ADDRS[2]} config={custom.hex()} name-hex={'ff' * 16}",
    ]
    rec = [default_record(SIM_ADDRS[0], 1), default_record(SIM_ADDRS[1], 2), custom]
    rec[1] = b"Bob".ljust(16, b" ") + rec[1][16:30] + bytes([1, 2, 3, 4, 5, 6]) + rec[1][36:]
    rec[2] = b"\xff" * 16 + custom[16:]
    sim = Sim(ns, tmp, lines)
    check(sim.ready == "e2r-sim ready 3\n", f"ready line {sim.ready!r}")
    c = Client()
    sent = []

    def ask(data, dest, quiet=0.3):
        sent.append((c.addr, dest, len(data), data.hex()))
        return exchange(c, data, dest, quiet)

    received = []
    for dest in [("192.168.7.255", 1021), ("255.255.255.255", 1021)]:
        got = ask(b"\x76", dest)
        received += got
        check(sorted((d, s) for d, s, _ in got) ==
              sorted((summary_of(rec[i]), (SIM_ADDRS[i], 1021)) for i in range(3)),
              f"search to {dest}: {got}")

    got = ask(b"\x76", (SIM_ADDRS[1], 1021))
    received += got
    check([(d, s) for d, s, _ in got] == [(summary_of(rec[1]), (SIM_ADDRS[1], 1021))],
          f"unicast search answered by its module only: {got}")

    for i in range(3):
        got = ask(b"\x88", (SIM_ADDRS[i], 1021))
        received += got
        check([(d, s) for d, s, _ in got] == [(rec[i], (SIM_ADDRS[i], 1021))],
              f"fetch {SIM_ADDRS[i]}: {got}")

    for data, dest in [(b"\x88", ("192.168.7.255", 1021)),
                       (b"\x9a" + custom, ("192.168.7.255", 1021)),
                       (b"", (SIM_ADDRS[0], 1021)), (b"\x76\x76", (SIM_ADDRS[0], 1021)),
                       (b"\x88\x00", (SIM_ADDRS[0], 1021)), (b"\x9a" + custom[:47], (SIM_ADDRS[0], 1021)),
                       (b"\x9a" + custom + b"\x00", (SIM_ADDRS[0], 1021)),
                       (b"\xab", (SIM_ADDRS[0], 1021))]:
        got = ask(data, dest, quiet=0.2)
        check(got == [], f"{data.hex()} to {dest} is not answered: {got}")

    stored = bytes(reversed(range(48)))
    got = ask(b"\x9a" + stored, (SIM_ADDRS[2], 1021))
    received += got
    check([(d, s) for d, s, _ in got] == [(b"\xab", (SIM_ADDRS[2], 1021))], f"store ack: {got}")
    got = ask(b"\x88", (SIM_ADDRS[2], 1021))
    received += got
    check([d for d, _, _ in got] == [stored], f"fetch after store shows the stored record: {got}")
    got = ask(b"\x76", (SIM_ADDRS[2], 1021))
    received += got
    check([d for d, _, _ in got] == [summary_of(stored)], f"search after store: {got}")

    c.close()
    check(sim.stop() == 0, "ends with status 0 on SIGTERM")
    log = sim.log()
    check_log_matches(log, sent, received, "plain modules")
    empty = [e for e in log if e["dir"] == "rx" and e["len"] == 0]
    check(len(empty) == 1 and empty[0]["raw"].endswith(" 0 "),
          f"0-byte datagram logged with an empty hex field: {empty}")


def check_misbehaviour(ns, tmp):
    a = SIM_ADDRS
    fixed = bytes(range(100, 126))
    lines = [
        f"ip={a[0]} search-copies=3 search-size=30 config-size=20 ack=ab00",
        f"ip={a[1]} search-size=10 config-size=0 ack=none",
        f"ip={a[2]} search-copies=0 fetch=none ack=",
        f"ip={a[3]} delay-ms=400 search-delay-ms=100",
        f"ip={a[4]} reply-port=5000 reply-from={a[9]} summary={fixed.hex()}",
        f"ip={a[5]} config-size=1500 search-size=0 store=ignore",
        f"ip={a[6]} fetch-delay-ms=300 junk=100 junk-on=fetch",
    ]
    rec = [default_record(a[i], i + 1) for i in range(7)]
    sim = Sim(ns, tmp, lines)
    c = Client()

    got = exchange(c, b"\x76", ("192.168.7.255", 1021), quiet=0.6)
    by_sender = {}
    for d, s, _ in got:
        by_sender.setdefault(s, []).append(d)
    expect = {
        (a[0], 1021): [summary_of(rec[0]) + b"\0" * 4] * 3,
        (a[1], 1021): [summary_of(rec[1])[:10]],
        (a[3], 1021): [summary_of(rec[3])],
        (a[9], 5000): [fixed],
        (a[5], 1021): [b""],
        (a[6], 1021): [summary_of(rec[6])],
    }
    check(by_sender == expect, f"search replies of misbehaving modules: {by_sender}")

    t0 = c.send(b"\x76", (a[3], 1021))
    got = c.collect(quiet=0.6)
    check(len(got) == 1 and 0.1 <= got[0][2] - t0 < 0.4,
          f"search-delay-ms=100 wins over delay-ms=400: {[(g[2] - t0) for g in got]}")
    t0 = c.send(b"\x88", (a[3], 1021))
    got = c.collect(quiet=0.8)
    check(len(got) == 1 and got[0][0] == rec[3] and got[0][2] - t0 >= 0.4,
          f"fetch after delay-ms=400: {[(g[2] - t0) for g in got]}")

    got = exchange(c, b"\x88", (a[0], 1021))
    check([d for d, _, _ in got] == [rec[0][:20]], f"config-size=20 cuts: {got}")
    got = exchange(c, b"\x88", (a[1], 1021))
    check([d for d, _, _ in got] == [b""], f"config-size=0 sends an empty reply: {got}")
    got = exchange(c, b"\x88", (a[5], 1021))
    check([d for d, _, _ in got] == [rec[5] + b"\0" * 1452], f"config-size=1500 pads: {got}")
    got = exchange(c, b"\x88", (a[2], 1021))
    check(got == [], f"fetch=none: {got}")

    new = bytes(48)
    got = exchange(c, b"\x9a" + new, (a[0], 1021))
    check([d for d, _, _ in got] == [b"\xab\x00"], f"ack=ab00: {got}")
    got = exchange(c, b"\x88", (a[0], 1021))
    check([d for d, _, _ in got] == [new[:20]], f"store applied: {got}")
    got = exchange(c, b"\x9a" + new, (a[5], 1021))
    check([d for d, _, _ in got] == [b"\xab"], f"store=ignore still acknowledges: {got}")
    got = exchange(c, b"\x88", (a[5], 1021))
    check([d for d, _, _ in got] == [rec[5] + b"\0" * 1452], f"store=ignore keeps the record: {got}")
    got = exchange(c, b"\x9a" + new, (a[1], 1021))
    check(got == [], f"ack=none: {got}")
    got = exchange(c, b"\x88", (a[1], 1021))
    check([d for d, _, _ in got] == [b""], "config-size=0 still after store")
    got = exchange(c, b"\x9a" + new, (a[2], 1021))
    check([(d, s) for d, s, _ in got] == [(b"", (a[2], 1021))], f"ack= sends 0 bytes: {got}")

    # reply-port and reply-from
    got = exchange(c, b"\x88", (a[4], 1021))
    check([(d, s) for d, s, _ in got] == [(rec[4], (a[9], 5000))],
          f"fetch on 1021 answered from reply-from:reply-port: {got}")
    stored = bytes(range(1, 49))
    got = exchange(c, b"\x9a" + stored, (a[4], 5000))
    check([(d, s) for d, s, _ in got] == [(b"\xab", (a[9], 5000))], f"store on 5000: {got}")
    got = exchange(c, b"\x88", (a[4], 5000))
    check([d for d, _, _ in got] == [stored], f"store on the reply port applied: {got}")
    got = exchange(c, b"\x76", ("192.168.7.255", 5000))
    check([(d, s) for d, s, _ in got] == [(fixed, (a[9], 5000))],
          f"a summary= module keeps its summary; only reply-port modules hear port 5000: {got}")
    got = exchange(c, b"\x88", (a[0], 5000))
    check(got == [], f"a module without reply-port ignores port 5000: {got}")
    c.close()

    # Requesters that have gone when their delayed replies leave: the ICMP errors that come
    # back must cost no later datagram, neither the rest of a burst nor the next reply.
    gone = Client(port=2000)
    gone.send(b"\x88", (a[3], 1021))
    gone.send(b"\x88", (a[6], 1021))
    gone.close()
    time.sleep(0.6)
    c = Client()
    for i in range(3):
        got = exchange(c, b"\x88", (a[0], 1021))
        check([d for d, _, _ in got] == [new[:20]], f"reply {i} after an ICMP error: {got}")
    c.close()
    check(sim.stop(signal.SIGINT) == 0, "ends with status 0 on SIGINT")
    check(sim.stderr == "", f"nothing on standard error: {sim.stderr!r}")
    to_gone = [e for e in sim.log() if e["dir"] == "tx" and e["dst"] == (TOOL_ADDR, 2000)]
    check(len(to_gone) == 102, f"every datagram to a gone requester was sent: {len(to_gone)}")


def check_junk(ns, tmp):
    a = SIM_ADDRS
    lines = [
        f"ip={a[5]} junk=7000 junk-from={a[7]},{a[8]} junk-on=fetch",
        f"ip={a[6]} junk=3 search-copies=2",
    ]
    sim = Sim(ns, tmp, lines)
    c = Client()
    got = exchange(c, b"\x88", (a[5], 1021), quiet=1.0)
    junk, reply = got[:-1], got[-1:]
    check(len(junk) == 7000, f"7000 junk datagrams arrive, got {len(junk)}")
    check([len(d) for d, _, _ in junk] == [k % 1501 for k in range(len(junk))],
          "junk lengths run 0..1500 in turn")
    check([s for _, s, _ in junk] == [((a[7], a[8])[k % 2], 1021) for k in range(len(junk))],
          "junk leaves from the junk-from addresses in turn, from the reply port")
    check(len(set(d for d, _, _ in junk if len(d) == 1500)) == len([d for d, _, _ in junk
                                                                   if len(d) == 1500]),
          "junk bytes are random, not repeated")
    check([(d, s) for d, s, _ in reply] == [(default_record(a[5], 1), (a[5], 1021))],
          f"the real reply follows the junk: {reply}")
    got = exchange(c, b"\x76", (a[5], 1021))
    check([len(d) for d, _, _ in got] == [26], f"junk-on=fetch: a search brings no junk: {got}")
    got = exchange(c, b"\x76", (a[6], 1021))
    check([(len(d), s) for d, s, _ in got] ==
          [(0, (a[6], 1021)), (1, (a[6], 1021)), (2, (a[6], 1021)), (26, (a[6], 1021))] * 2,
          f"junk precedes each search reply, from the module's address: "
          f"{[(len(d), s) for d, s, _ in got]}")
    c.close()
    check(sim.stop() == 0, "junk run ends cleanly")
    log = sim.log()
    junk_lines = [e for e in log if e["hex"] == "junk"]
    check(len(junk_lines) == 7006, f"junk logged as tx ... junk lines: {len(junk_lines)}")
    check(all(e["dir"] == "tx" and e["dst"] == (TOOL_ADDR, 1022) for e in junk_lines),
          "junk lines are tx lines to the requester")
    flood = [e["t"] for e in junk_lines[:7000]]
    print(f"figure: 7000 junk datagrams sent in {flood[-1] - flood[0]:.3f} s")

    # The seed alone decides the junk bytes.
    def junk_bytes(seed):
        s = Sim(ns, tmp, [f"ip={a[0]} junk=40"], extra=("--seed", str(seed)))
        cl = Client()
        got = exchange(cl, b"\x88", (a[0], 1021))
        cl.close()
        s.stop()
        return [d for d, _, _ in got[:-1]]

    first, again, other = junk_bytes(7), junk_bytes(7), junk_bytes(8)
    check(len(first) == 40 and first == again, "the same seed gives the same junk")
    check(first != other, "another seed gives other junk")


def queue_drops(ns):
    stats = subprocess.run(["ip", "netns", "exec", ns, "tc", "-s", "qdisc", "show", "dev", "sv0"],
                           capture_output=True, text=True, timeout=10).stdout
    return stats.split("dropped ")[1].split(",")[0] if "dropped " in stats else "?"


def check_full_queue(ns, tmp):
    """A slow device queue drops datagrams; the simulator must retry them, not lose them."""
    a = SIM_ADDRS
    run("ip", "netns", "exec", ns, "tc", "qdisc", "add", "dev", "sv0", "root", "tbf", "rate",
        "200mbit", "burst", "32kb", "limit", "64kb")
    try:
        sim = Sim(ns, tmp, [f"ip={a[5]} junk=7000 junk-from={a[7]},{a[8]} junk-on=fetch"])
        c = Client()
        got = exchange(c, b"\x88", (a[5], 1021), quiet=1.0)
        c.close()
        check(sim.stop() == 0 and sim.stderr == "", f"full queue run: {sim.stderr!r}")
        check(len(got) == 7001 and got[-1][0] == default_record(a[5], 1),
              f"all 7000 junk datagrams and the reply pass a full queue: {len(got)}")
        print(f"figure: the queue refused {queue_drops(ns)} sends, all retried")
    finally:
        run("ip", "netns", "exec", ns, "tc", "qdisc", "del", "dev", "sv0", "root")


def check_many_modules(ns, tmp):
    sim = Sim(ns, tmp, [f"ip={x}" for x in WIDE_SIM_ADDRS])
    check(sim.ready == "e2r-sim ready 300\n", f"ready line {sim.ready!r}")
    c = Client(WIDE_TOOL_ADDR)
    got = exchange(c, b"\x76", ("10.1.255.255", 1021), quiet=0.5)
    check(sorted((d, s) for d, s, _ in got) ==
          sorted((summary_of(default_record(x, i + 1)), (x, 1021))
                 for i, x in enumerate(WIDE_SIM_ADDRS)),
          f"300 modules answer a broadcast search: {len(got)} replies")
    for i in (0, 149, 299):
        got = exchange(c, b"\x88", (WIDE_SIM_ADDRS[i], 1021))
        check([d for d, _, _ in got] == [default_record(WIDE_SIM_ADDRS[i], i + 1)],
              f"fetch module {i + 1} of 300")
    c.close()
    check(sim.stop() == 0, "300-module run ends cleanly")


def check_thousand_modules(ns, tmp):
    """1000 modules, each replying from a port of its own: 1001 sockets, more than the soft
    limit of 512 descriptors the simulator is started with, so it has to raise it."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    hard = hard if hard == resource.RLIM_INFINITY else max(hard, 4096)

    def low_soft_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (512, hard))

    lines = [f"ip={x} reply-port={20000 + i}" for i, x in enumerate(THOUSAND_SIM_ADDRS)]
    started = time.monotonic()
    sim = Sim(ns, tmp, lines, preexec_fn=low_soft_limit)
    start_up = time.monotonic() - started
    check(sim.ready == "e2r-sim ready 1000\n", f"ready line {sim.ready!r}")
    c = Client(WIDE_TOOL_ADDR)
    expected = sorted((summary_of(default_record(x, i + 1)), (x, 20000 + i))
                      for i, x in enumerate(THOUSAND_SIM_ADDRS))
    sent = c.send(b"\x76", ("10.1.255.255", 1021))
    got = c.collect(quiet=1.0)
    check(sorted((d, s) for d, s, _ in got) == expected,
          f"1000 modules answer a broadcast search, each from its own port: {len(got)} replies")
    if got:
        print(f"figure: 1000 modules ready {start_up:.3f} s after the start; "
              f"{len(got)} search replies in {got[-1][2] - sent:.3f} s")
    # A device queue that refuses most of the burst: every reply is retried until it leaves.
    run("ip", "netns", "exec", ns, "tc", "qdisc", "add", "dev", "sv0", "root", "tbf", "rate",
        "2mbit", "burst", "4kb", "limit", "8kb")
    try:
        sent = c.send(b"\x76", ("10.1.255.255", 1021))
        got = c.collect(quiet=1.0)
        check(sorted((d, s) for d, s, _ in got) == expected,
              f"1000 search replies pass a full queue: {len(got)} replies")
        if got:
            print(f"figure: through a 2 Mbit/s queue of 8 kB, {len(got)} search replies in "
                  f"{got[-1][2] - sent:.3f} s; the queue refused {queue_drops(ns)} sends")
    finally:
        run("ip", "netns", "exec", ns, "tc", "qdisc", "del", "dev", "sv0", "root")
    for i in (0, 499, 999):
        got = exchange(c, b"\x88", (THOUSAND_SIM_ADDRS[i], 20000 + i))
        check([(d, s) for d, s, _ in got] ==
              [(default_record(THOUSAND_SIM_ADDRS[i], i + 1), (THOUSAND_SIM_ADDRS[i], 20000 + i))],
              f"fetch module {i + 1} of 1000 on its own port")
    c.close()
    check(sim.stop() == 0 and sim.stderr == "", f"1000-module run ends cleanly: {sim.stderr!r}")


def check_lifetime(ns, tmp):
    start = time.monotonic()
    sim = Sim(ns, tmp, [f"ip={SIM_ADDRS[0]} delay-ms=60000"], duration="1.5", log_name="life.log")
    c = Client()
    c.send(b"\x88", (SIM_ADDRS[0], 1021))  # its reply is still waiting when time is up
    try:
        rc = sim.proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        rc = None
    c.close()
    took = time.monotonic() - start
    check(rc == 0 and 1.4 <= took < 10, f"--duration 1.5 ends by itself: rc={rc} after {took:.2f}s")
    sim.stop()
    # A second run appends to the same log.
    sim2 = Sim(ns, tmp, [f"ip={SIM_ADDRS[0]}"], duration="5", log_name="life.log")
    c = Client()
    exchange(c, b"\x76", (SIM_ADDRS[0], 1021))
    c.close()
    busy = Sim(ns, tmp, [f"ip={SIM_ADDRS[1]}"], log_name="busy.log")
    rc = busy.stop()
    check(busy.ready == "" and rc == 1 and "cannot bind 0.0.0.0:1021" in busy.stderr,
          f"a second simulator cannot bind: rc={rc} {busy.stderr!r}")
    sim2.stop()
    check([e["dir"] for e in sim2.log()] == ["rx", "rx", "tx"], "the log is appended to")

    # SIGTERM ends it in the middle of a long flood.
    flood = Sim(ns, tmp, [f"ip={SIM_ADDRS[0]} junk=1000000"], log_name="flood.log")
    c = Client()
    c.send(b"\x88", (SIM_ADDRS[0], 1021))
    time.sleep(0.3)
    stopped = time.monotonic()
    rc = flood.stop()
    took = time.monotonic() - stopped
    c.close()
    check(rc == 0, f"SIGTERM during a flood: rc={rc}")
    print(f"figure: ended {took:.3f} s after SIGTERM in a flood")


# --- namespaces -----------------------------------------------------------------------


def enter_netns(name):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(f"/var/run/netns/{name}", os.O_RDONLY)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")
    os.close(fd)


def main():
    global SIM
    if len(sys.argv) != 2:
        print("usage (as root): selfcheck.py PATH/TO/e2r-sim", file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("selfcheck: skipped: private network namespaces need root")
        return 77
    SIM = os.path.abspath(sys.argv[1])
    tag = f"e2rsim{os.getpid()}"
    sim_ns, tool_ns = f"{tag}s", f"{tag}t"
    try:
        run("ip", "netns", "add", sim_ns)
        run("ip", "netns", "add", tool_ns)
        run("ip", "link", "add", "sv0", "netns", sim_ns, "type", "veth", "peer", "name", "tv0",
            "netns", tool_ns)
        batch = [f"addr add {x}/24 dev sv0" for x in SIM_ADDRS]
        batch += [f"addr add {x}/16 dev sv0" for x in THOUSAND_SIM_ADDRS]
        batch += ["link set sv0 up", "link set lo up"]
        run("ip", "-n", sim_ns, "-batch", "-", input="\n".join(batch) + "\n", text=True)
        for cmd in [f"addr add {TOOL_ADDR}/24 dev tv0", f"addr add {WIDE_TOOL_ADDR}/16 dev tv0",
                    "link set tv0 up", "link set lo up", "route add default dev tv0"]:
            run("ip", "-n", tool_ns, *cmd.split())
        enter_netns(tool_ns)
        with tempfile.TemporaryDirectory() as tmp:
            for step in (check_rejections, check_behaviour, check_misbehaviour, check_junk,
                         check_full_queue, check_many_modules, check_thousand_modules,
                         check_lifetime):
                print("--", step.__name__)
                step(sim_ns, tmp)
    finally:
        for proc in running:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
        for ns in (sim_ns, tool_ns):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL, timeout=30)
    print("selfcheck:", "FAILED" if failures else "passed",
          f"({len(failures)} failures)" if failures else "")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
