"""e2r-fleet when a system call of its platform layer fails: each call made to fail on
purpose by the preloaded fault shim (fault_shim.cpp), as e2r-config's are, in a run that
reaches it. Every run checks standard output and error byte for byte, the exit status, that
the shim injected the failure where meant, and what went out: nothing where the run must
end before its first datagram. Then doctor in the host states these failures and a network
namespace of its own can make, in its table and its CSV."""

import json
import os
import shutil
import tempfile
import unittest
from pathlib import Path

import harness
from fault_support import SHIM, fault_env
from fleet_plant import (FLEET_TOOL, LAN_INTERFACE, Module, PlantCase, PlantHost, aligned,
                         record, record_json)
from harness import WINE

PRESS = Module("192.168.7.50", record("192.168.7.50", "Press-Line-1", mac="00:08:dc:01:02:32"))
TRIES = 3  # a scan sends each search request three times
# the tool host's broadcast addresses: 192.168.7.255, 10.20.0.255, 10.20.3.255, each tried
SEARCHES = 3 * TRIES
REQUESTED = 4 * 1024 * 1024
NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]
PROTOCOL_NOTE = ("The modules' protocol has six datagrams: search, fetch and store with their "
                 "replies. Firmware, reboot, passwords and blinking are not in it.\n")
ROOT_CAPABILITY = "effective, not granted by the file, running as root"
GET_TABLE = (
    "MAC                NAME          IP            MASK           GATEWAY      PORT  MODE  "
    "REMOTE-IP    REMOTE-PORT  BAUD  DHCP\n"
    "00:08:dc:01:02:32  Press-Line-1  192.168.7.50  255.255.255.0  192.168.7.1  1021  udp   "
    "192.168.7.1  4001         9600  off\n")


def shim_missing():
    if WINE:
        return "not under Wine: the shim stands in for the Linux C library's calls"
    return None if SHIM.is_file() else f"not built: {SHIM}"


def injected(fault):
    """The shim's log lines a fault setting must give, in order."""
    out = []
    for item in fault.split(","):
        call, n, error = item.split(":")
        out.append((call, int(n), error))
    return out


@harness.skip_unless_ready(FLEET_TOOL, harness.SIM)
@unittest.skipIf(shim_missing() is not None, shim_missing() or "")
class FleetFaultTest(PlantCase):
    @classmethod
    def make_hosts(cls):
        return [PlantHost("lan", ("192.168.7.50/24",), [PRESS])]

    def faulty(self, fault, *args, before=()):
        """e2r-fleet with `fault` injected; the run, and the shim's log after it."""
        env, log = fault_env(self.plant, fault, FLEET_TOOL)
        mark = self.plant.log_mark()
        done = self.fleet(*args, before=[*before, "env", *env])
        if fault:
            self.assertEqual(log.injected(), injected(fault), "injected where meant")
        return done, log, self.plant.received_since(mark)

    def sysctl(self, name):
        return int(self.plant.run_in(self.plant.tool_ns,
                                     ["cat", f"/proc/sys/net/core/{name}"]).stdout)

    # -- the socket and the interfaces

    def test_the_port_cannot_be_opened(self):
        cases = [
            ("socket", "socket:1:EMFILE", "Too many open files\n"),
            ("setsockopt SO_BROADCAST", "setsockopt:1:ENOPROTOOPT", "Protocol not available\n"),
            ("bind, another error", "bind:1:EADDRNOTAVAIL", "Cannot assign requested address\n"),
            ("bind, not permitted", "bind:1:EACCES",
             "Permission denied\nRun it as root, or give the binary the capability to bind "
             f"ports below 1024:\n  sudo setcap cap_net_bind_service=+ep {FLEET_TOOL}\n"),
            ("bind, the port held", "bind:1:EADDRINUSE",
             "Address already in use\nAnother program, perhaps e2r-config, holds UDP 1022: "
             "end it, then try again.\n"),
        ]
        for case, fault, words in cases:
            for args in (["scan", "--json"], ["get", PRESS.ip]):
                with self.subTest(case, args=args[0]):
                    done, _, received = self.faulty(fault, *args)
                    self.assertStatus(done, 2)
                    self.assertEqual(done.err, f"e2r-fleet: cannot bind UDP port 1022: {words}")
                    self.assertEqual(done.stdout, b"")
                    self.assertEqual((done.datagrams_sent, received), (0, []), "nothing sent")

    def test_the_interfaces_cannot_be_listed(self):
        listing = "e2r-fleet: cannot list the interfaces: Cannot allocate memory\n"
        with self.subTest("a scan has nowhere to search: nothing sent"):
            done, _, received = self.faulty("getifaddrs:1:ENOMEM", "scan", "--json")
            self.assertStatus(done, 2)
            self.assertEqual(done.err, listing + "e2r-fleet: no IPv4 interface is up to search "
                             "on (e2r-fleet doctor lists them)\n")
            self.assertEqual(done.stdout, b"")
            self.assertEqual((done.datagrams_sent, received), (0, []))
        with self.subTest("a fetch of an address needs no list: said, and done"):
            done, _, received = self.faulty("getifaddrs:1:ENOMEM", "get", PRESS.ip)
            self.assertStatus(done, 0)
            self.assertEqual(done.err, listing)
            self.assertEqual(done.out, GET_TABLE)
            self.assertEqual([r.data for r in received], [b"\x88"])

    def test_the_run_goes_on_without_what_is_not_vital(self):
        # The receive buffer (SO_RCVBUFFORCE, then SO_RCVBUF) and the arrival interface
        # (IP_PKTINFO, the fourth option) refused, and the first receive failing with an
        # error that is not EAGAIN: the same rows, nothing said. The reply the failed
        # receive left waiting is taken by the next one.
        want = [PRESS.scan_row(LAN_INTERFACE)]
        for case, fault in (("the receive buffer", "setsockopt:2:EPERM,setsockopt:3:ENOBUFS"),
                            ("the arrival interface", "setsockopt:4:ENOPROTOOPT"),
                            ("recvmsg", "recvmsg:1:ENOMEM")):
            with self.subTest(case):
                done, log, received = self.faulty(fault, "scan", "--json")
                self.assertStatus(done, 0)
                self.assertEqual(done.err, "")
                self.assertEqual(done.json(), want)
                self.assertEqual([r.data for r in received], [b"\x76"] * TRIES)
                self.assertEqual(done.datagrams_sent, SEARCHES)
                if case == "recvmsg":
                    self.assertGreater(log.counts()["recvmsg"], 1, "received after the failure")
        with self.subTest("recvmsg in a fetch"):
            done, _, _ = self.faulty("recvmsg:1:EINVAL", "get", "--json", PRESS.ip)
            self.assertStatus(done, 0)
            self.assertEqual((done.json(), done.err), ([record_json(PRESS.raw)], ""))

    def test_a_fetch_whose_send_is_refused(self):
        # A refusal a retry cannot mend ends the fetch with the system's words; a full
        # queue (ENOBUFS) is a passing one: the retry goes out and is answered.
        header = "MAC  NAME  IP  MASK  GATEWAY  PORT  MODE  REMOTE-IP  REMOTE-PORT  BAUD  DHCP\n"
        for fault, status, out, err in (
                ("sendto:1:EPERM", 1, header, f"e2r-fleet: {PRESS.ip}: not permitted to send to "
                 f"{PRESS.ip}: Operation not permitted\n"),
                ("sendto:1:ENETUNREACH", 1, header,
                 f"e2r-fleet: {PRESS.ip}: no route to {PRESS.ip}: Network is unreachable\n"),
                ("sendto:1:ENOBUFS", 0, GET_TABLE, "")):
            with self.subTest(fault):
                done, log, received = self.faulty(fault, "get", PRESS.ip)
                self.assertStatus(done, status)
                self.assertEqual((done.out, done.err), (out, err))
                self.assertEqual([r.data for r in received], [b"\x88"] * (status == 0))
                self.assertEqual(log.counts()["sendto"], 1 + (status == 0))

    # -- files

    def test_a_backup_that_cannot_be_written(self):
        out = self.plant.tmpdir / "backup.json"
        good, _, _ = self.faulty("", "backup", "--out", out, PRESS.ip)
        self.assertStatus(good, 0)
        whole = out.read_bytes()
        old = b'{"the": "backup before"}\n'
        # The first open reads the old file (to compare its MACs), the second makes the new.
        cases = [("the temporary file cannot be made", "open_file:2:EROFS",
                  "Read-only file system"),
                 ("a write fails", "write_file:1:ENOSPC", "No space left on device"),
                 ("fsync fails", "fsync:1:EIO", "Input/output error"),
                 ("the rename fails", "rename:1:EXDEV", "Invalid cross-device link")]
        for case, fault, words in cases:
            with self.subTest(case):
                out.write_bytes(old)
                done, _, received = self.faulty(fault, "backup", "--out", out, PRESS.ip)
                self.assertStatus(done, 2)
                self.assertEqual(done.err, f"e2r-fleet: cannot write {out}: {words}\n")
                self.assertEqual(done.stdout, b"")
                self.assertEqual([r.data for r in received], [b"\x88"], "the one fetch")
                self.assertEqual(out.read_bytes(), old, "the old file whole")
                self.assertEqual(sorted(p.name for p in self.plant.tmpdir.glob(".backup*")), [],
                                 "no temporary file left")
        with self.subTest("a short write: the rest written after it"):
            out.unlink()
            done, _, _ = self.faulty("write_file:1:SHORT", "backup", "--out", out, PRESS.ip)
            self.assertStatus(done, 0)
            self.assertEqual(done.err, f"1 records written to {out}.\n")
            self.assertEqual(out.read_bytes(), whole)

    def test_files_that_cannot_be_read(self):
        plan = self.file("plan.json", json.dumps([{"mac": PRESS.mac, "name": "New"}]))
        backup = self.file("backup.json", "")
        good, _, _ = self.faulty("", "backup", "--out", backup, PRESS.ip)
        self.assertStatus(good, 0)
        hosts = self.file("hosts.txt", PRESS.ip + "\n")
        runs = [("apply", ["apply", plan], f"cannot read {plan}"),
                ("restore", ["restore", backup], f"cannot read {backup}"),
                ("scan --hosts", ["scan", "--hosts", hosts], f"cannot read the hosts file {hosts}")]
        for command, args, what in runs:
            for call, fault, words in (("the open", "open_file:1:EACCES", "Permission denied"),
                                       ("the read", "read_file:1:EIO", "Input/output error")):
                with self.subTest(command, call=call):
                    done, _, received = self.faulty(fault, *args)
                    self.assertStatus(done, 2)
                    self.assertEqual(done.err, f"e2r-fleet: {what}: {words}\n")
                    self.assertEqual(done.stdout, b"")
                    self.assertEqual((done.datagrams_sent, received), (0, []), "nothing sent")

    # -- doctor

    def tool_interfaces(self):
        """(name, index, address, mask) of the tool host's IPv4 addresses, as ip lists them."""
        text = self.plant.run_in(self.plant.tool_ns, ["ip", "-j", "-4", "address"]).stdout
        out = []
        for link in json.loads(text):
            for a in link["addr_info"]:
                bits = (0xFFFFFFFF << (32 - a["prefixlen"])) & 0xFFFFFFFF
                mask = ".".join(str((bits >> s) & 255) for s in (24, 16, 8, 0))
                out.append((link["ifname"], str(link["ifindex"]), a["local"], mask))
        return out

    def doctor_text(self, interfaces=None, listing=None, port="can be bound",
                    granted=2 * REQUESTED, arrival="told with each datagram",
                    capability=ROOT_CAPABILITY, pin_right="may be made", pins=""):
        interfaces = self.tool_interfaces() if interfaces is None else interfaces
        rows = [["NAME", "INDEX", "ADDRESS", "MASK", "STATE", "KIND"]]
        rows += [[n, i, a, m, "up", "loopback" if n == "lo" else "-"]
                 for n, i, a, m in interfaces]
        searched = any(n != "lo" for n, _, _, _ in interfaces)
        targets = " ".join(f"{t}:1021" for t in ("192.168.7.255", "10.20.0.255", "10.20.3.255")
                           ) if searched else "nothing: no interface is up"
        return ("Interfaces:\n" + (f"  cannot be listed: {listing}\n" if listing else "")
                + aligned(rows) + f"\nA scan sends its search to: {targets}\n\n"
                f"UDP port 1022: {port}\n"
                f"Receive buffer: {REQUESTED} bytes asked for, {granted} granted (as the system "
                "reports it)\n"
                f"Arrival interface: {arrival}\n"
                f"Capability cap_net_bind_service: {capability}\n"
                f"Neighbour pins (commission): {pin_right}\n{pins}\n" + PROTOCOL_NOTE)

    def test_doctor_in_odd_host_states(self):
        capped = 2 * min(REQUESTED, self.sysctl("rmem_max"))
        cases = [
            ("all is well", "", 0, {}),
            ("the interfaces cannot be listed", "getifaddrs:1:ENOMEM", 1,
             dict(interfaces=[], listing="Cannot allocate memory")),
            ("the port: another bind error, no remedy to give", "bind:1:EADDRNOTAVAIL", 1,
             dict(port="cannot be bound: Cannot assign requested address", granted=0)),
            ("the port: not permitted", "bind:1:EACCES", 1,
             dict(port="cannot be bound: Permission denied; run it as root, or give the binary "
                  f"the capability: sudo setcap cap_net_bind_service=+ep {FLEET_TOOL}",
                  granted=0)),
            ("the port: held by another program", "bind:1:EADDRINUSE", 1,
             dict(port="cannot be bound: Address already in use; another program, perhaps "
                  "e2r-config, holds UDP 1022: end it, then try again", granted=0)),
            ("the forced receive buffer refused: what rmem_max allows", "setsockopt:2:EPERM", 0,
             dict(granted=capped)),
            ("no receive buffer granted: the system's default",
             "setsockopt:2:EPERM,setsockopt:3:ENOBUFS", 0,
             dict(granted=self.sysctl("rmem_default"))),
            ("the arrival interface not told", "setsockopt:4:ENOPROTOOPT", 0,
             dict(arrival="judged from the sender's subnet")),
            ("the process's capabilities cannot be read", "open_file:1:EACCES", 0,
             dict(capability="cannot be read")),
            ("the neighbour table cannot be read", "socket:2:EMFILE", 0,
             dict(pins="  the neighbour table cannot be read: Too many open files\n")),
        ]
        for case, fault, status, facts in cases:
            with self.subTest(case):
                done, _, _ = self.faulty(fault, "doctor")
                self.assertStatus(done, status)
                self.assertEqual((done.out, done.err), (self.doctor_text(**facts), ""))
                self.assertEqual(done.datagrams_sent, 0)

    def test_doctor_without_the_rights(self):
        # As the user nobody, a copy of the program without file capabilities.
        folder = Path(tempfile.mkdtemp(prefix=harness.PREFIX))
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        copy = folder / "e2r-fleet"
        shutil.copy2(FLEET_TOOL, copy)
        done = self.fleet("doctor", tool=copy, before=NOBODY)
        self.assertStatus(done, 1)
        self.assertEqual(done.err, "")
        self.assertEqual(done.out, self.doctor_text(
            port="cannot be bound: Permission denied; run it as root, or give the binary the "
                 f"capability: sudo setcap cap_net_bind_service=+ep {copy}",
            granted=0, capability="not effective, not granted by the file",
            pin_right="cannot be made: changing the neighbour table needs the capability "
                      "CAP_NET_ADMIN, which this process does not have"))

    def test_doctor_without_a_network(self):
        # A network namespace of its own: no IPv4 address anywhere, or loopback's alone.
        loopback = ("lo", "1", "127.0.0.1", "255.0.0.0")
        for case, before, interfaces in (
                ("nothing up", ["unshare", "--net", "--"], []),
                ("loopback alone", ["unshare", "--net", "--", "sh", "-c",
                                    'ip link set lo up && exec "$@"', "sh"], [loopback])):
            with self.subTest(case):
                done, _, _ = self.faulty("", "doctor", before=before)
                self.assertStatus(done, 1)
                self.assertEqual((done.out, done.err), (self.doctor_text(interfaces), ""))
                done, _, _ = self.faulty("", "doctor", "--csv", before=before)
                self.assertStatus(done, 1)
                self.assertEqual(done.out, "check,value\nport_1022,bindable\n"
                                 f"receive_buffer_granted,{2 * REQUESTED}\n"
                                 + "".join(f"interface,{n} {a}/{m} up\n"
                                           for n, _, a, m in interfaces))

    def test_doctor_csv_quotes_an_interface_name(self):
        # The system names interfaces: a comma must not split the row, nor "=" start a formula.
        name = "=a,b"
        before = ["unshare", "--net", "--", "sh", "-c",
                  f"ip link add '{name}' type veth peer name peer0 && ip address add 10.9.0.1/24 dev '{name}'"
                  f" && ip link set '{name}' up && exec \"$@\"", "sh"]
        done, _, _ = self.faulty("", "doctor", "--csv", before=before)
        self.assertStatus(done, 0)
        self.assertEqual(done.out, "check,value\nport_1022,bindable\n"
                         f"receive_buffer_granted,{2 * REQUESTED}\n"
                         "interface,\"'=a,b 10.9.0.1/255.255.255.0 up\"\n"
                         "search_target,10.9.0.255\n")

    def test_doctor_csv(self):
        interfaces = "".join(f"interface,{n} {a}/{m} up\n" for n, _, a, m in
                             self.tool_interfaces())
        targets = "".join(f"search_target,{t}\n"
                          for t in ("192.168.7.255", "10.20.0.255", "10.20.3.255"))
        for case, fault, status, port, granted in (
                ("all is well", "", 0, "bindable", 2 * REQUESTED),
                ("the port not bindable", "bind:1:EADDRNOTAVAIL", 1,
                 "Cannot assign requested address", 0)):
            with self.subTest(case):
                done, _, _ = self.faulty(fault, "doctor", "--csv")
                self.assertStatus(done, status)
                self.assertEqual(done.err, "")
                self.assertEqual(done.out, f"check,value\nport_1022,{port}\n"
                                           f"receive_buffer_granted,{granted}\n"
                                 + interfaces + targets)


if __name__ == "__main__":
    unittest.main()
