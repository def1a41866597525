"""e2r-fleet and its host: doctor, port 1022 taken or not bindable (status 2 with the cause
and the remedy), the capability that makes it bindable, --help and --version."""

import json
import os
import re
import select
import shutil
import tempfile
import unittest
from contextlib import contextmanager
from pathlib import Path

import harness
from fleet_plant import (FLEET_TOOL, LAN_INTERFACE, PLANT_INTERFACE, Module, PlantCase,
                         PlantHost, aligned, record, record_json)
from harness import IP, WINE, run

COMMANDS = ("scan", "get", "set", "backup", "restore", "apply", "doctor")
NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]


def project_version():
    text = (harness.REPO_ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(\S+ VERSION (\S+)", text).group(1)


@harness.skip_unless_ready(FLEET_TOOL, harness.SIM)
class SystemTest(PlantCase):
    PRESS = Module("192.168.7.50", record("192.168.7.50", "Press-Line-1",
                                          mac="00:08:dc:01:02:32"))

    @classmethod
    def make_hosts(cls):
        return [PlantHost("lan", ("192.168.7.50/24",), [cls.PRESS])]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # An interface that is down: listed by doctor, used by no scan.
        try:
            run([IP, "-n", cls.plant.tool_ns, "link", "add", "eth2", "type", "veth", "peer",
                 "name", "eth2-peer"])
            run([IP, "-n", cls.plant.tool_ns, "address", "add", "10.99.0.1/24", "dev", "eth2"])
        except BaseException:
            cls.plant.close()
            raise

    @contextmanager
    def holding_port(self, reuse=False):
        """UDP 1022 held by another program in the tool host while the block runs."""
        holder = harness.start_port_holder(self.plant, "0.0.0.0", reuse)
        try:
            self.assertEqual(holder.stdout.readline(), b"bound\n")
            yield holder
        finally:
            holder.stdin.close()
            holder.wait(5)
            holder.stdout.close()

    def test_doctor(self):
        done = self.fleet("doctor")
        self.assertStatus(done, 0)
        lines = done.out.splitlines()

        def line_with(*words):
            found = [line for line in lines if all(w in line for w in words)]
            self.assertTrue(found, f"no line of doctor's output names {words}:\n{done.out}")
            return found[0]

        if WINE:
            self.assertIn("netsh", done.out)
            self.assertRegex(done.out, "(?i)firewall")
        else:
            line_with(LAN_INTERFACE, "192.168.7.33", "255.255.255.0")
            line_with(PLANT_INTERFACE, "10.20.0.33", "255.255.252.0")
            self.assertRegex(line_with("eth2", "10.99.0.1"), r"(?i)\bdown\b")
            self.assertRegex(line_with(LAN_INTERFACE, "192.168.7.33"), r"(?i)\bup\b")
            self.assertIn("cap_net_bind_service", done.out)
        for broadcast in ("192.168.7.255", "10.20.0.255", "10.20.3.255"):
            self.assertIn(broadcast, done.out)
        self.assertNotIn("10.99.0.255", done.out, "a down interface is not searched")
        self.assertRegex(done.out, r"(?i)receive buffer[^\n]*\d")
        self.assertIn("1022", done.out)

    def test_doctor_json(self):
        done = self.fleet("doctor", "--json")
        self.assertStatus(done, 0)
        [report] = done.json()
        self.assertEqual(
            [{k: v for k, v in i.items() if k != "index"} for i in report["interfaces"]
             if i["name"] in (LAN_INTERFACE, PLANT_INTERFACE, "eth2")],
            [{"name": LAN_INTERFACE, "address": "192.168.7.33", "mask": "255.255.255.0",
              "up": True, "loopback": False},
             {"name": PLANT_INTERFACE, "address": "10.20.0.33", "mask": "255.255.252.0",
              "up": True, "loopback": False},
             {"name": "eth2", "address": "10.99.0.1", "mask": "255.255.255.0",
              "up": False, "loopback": False}])
        self.assertEqual(sorted(report["search_targets"]),
                         ["10.20.0.255", "10.20.3.255", "192.168.7.255"])
        self.assertEqual(report["port_1022"], {"bindable": True, "cause": None, "remedy": None})
        self.assertGreater(report["receive_buffer"]["granted"], 0)
        if WINE:
            self.assertIsNone(report["capability"])
            self.assertIn("netsh", json.dumps(report["firewall"]))
        else:
            self.assertTrue(report["capability"]["effective"])

    def test_doctor_names_the_holder_of_the_port(self):
        with self.holding_port():
            done = self.fleet("doctor")
            self.assertStatus(done, 1)
            self.assertIn("Address already in use", done.out + done.err)
            self.assertIn("e2r-config", done.out + done.err)
            done = self.fleet("doctor", "--json")
            self.assertStatus(done, 1)
            port = done.json()[0]["port_1022"]
            self.assertFalse(port["bindable"])
            self.assertIn("Address already in use", port["cause"])
            self.assertIn("e2r-config", port["remedy"])

    def test_port_taken(self):
        for reuse in (False, True):
            with self.subTest(holder_reuses_the_address=reuse), self.holding_port(reuse):
                for args in (["scan", "--json"], ["get", self.PRESS.ip]):
                    mark = self.plant.log_mark()
                    done = self.fleet(*args)
                    self.assertStatus(done, 2)
                    for words in ("1022", "Address already in use", "e2r-config"):
                        self.assertIn(words, done.err)
                    self.assertNothingSent(done, mark)

    def test_a_named_interface_that_cannot_be_used(self):
        # eth2 is down; eth2-peer has no IPv4 address.
        for name, words in (("eth2", "the interface eth2 is down"),
                            ("eth2-peer", "no IPv4 interface named eth2-peer")):
            with self.subTest(name):
                mark = self.plant.log_mark()
                done = self.fleet("scan", "--json", "--interface", name)
                self.assertStatus(done, 2)
                self.assertIn(words, done.err)
                self.assertNothingSent(done, mark)

    @harness.not_under_wine("Windows has no privileged ports; the capability is Linux's")
    def test_port_not_bindable_without_the_capability(self):
        folder = Path(tempfile.mkdtemp(prefix=harness.PREFIX))
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        copy = folder / "e2r-fleet"
        shutil.copy2(FLEET_TOOL, copy)
        with self.subTest("as a user, without the capability: cause and remedy"):
            mark = self.plant.log_mark()
            done = self.fleet("scan", "--json", tool=copy, before=NOBODY)
            self.assertStatus(done, 2)
            for words in ("Permission denied", "setcap", "cap_net_bind_service", "1022"):
                self.assertIn(words, done.err)
            self.assertNothingSent(done, mark)
            doctor = self.fleet("doctor", tool=copy, before=NOBODY)
            self.assertStatus(doctor, 1)
            self.assertIn("Permission denied", doctor.out + doctor.err)
            doctor = self.fleet("doctor", "--json", tool=copy, before=NOBODY)
            self.assertStatus(doctor, 1)
            [report] = doctor.json()
            self.assertFalse(report["port_1022"]["bindable"])
            self.assertIn("Permission denied", report["port_1022"]["cause"])
            self.assertIn("setcap", report["port_1022"]["remedy"])
            self.assertFalse(report["capability"]["effective"])
        with self.subTest("the remedy: the binary given cap_net_bind_service"):
            run(["setcap", "cap_net_bind_service+ep", str(copy)])
            done = self.fleet("get", "--json", self.PRESS.ip, tool=copy, before=NOBODY)
            self.assertStatus(done, 0)
            self.assertEqual(done.json(), [record_json(self.PRESS.raw)])

    def test_progress_only_on_a_terminal(self):
        want = [record_json(self.PRESS.raw)]
        with self.subTest("standard error a pipe: nothing there when all is well"):
            done = self.fleet("get", "--json", self.PRESS.ip)
            self.assertStatus(done, 0)
            self.assertEqual(done.json(), want)
            self.assertEqual(done.err, "")
        if WINE:
            self.skipTest("not under Wine: a terminal as standard error is Wine's console")
        with self.subTest("standard error a terminal: progress there, results unchanged"):
            master, slave = os.openpty()
            try:
                proc = self.plant.start_fleet("get", "--json", self.PRESS.ip, stderr=slave)
                os.close(slave)
                slave = None
                done = proc.finish(30)
                progress = b""
                for _ in range(1000):  # a bounded read of what the run left there
                    if not select.select([master], [], [], 0.2)[0]:
                        break
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:  # the terminal's other end is closed: all read
                        break
                    if not chunk:
                        break
                    progress += chunk
            finally:
                os.close(master)
                if slave is not None:
                    os.close(slave)
            self.assertStatus(done, 0)
            self.assertEqual(done.json(), want)
            self.assertTrue(progress.strip(), "a progress line on the terminal")

    def text_out(self, done):
        """Standard output as text with "\n" line ends (under Wine the Windows C runtime
        writes "\r\n", every line alike)."""
        if WINE:
            self.assertEqual(done.stdout.count(b"\n"), done.stdout.count(b"\r\n"))
            return done.stdout.replace(b"\r\n", b"\n").decode()
        return done.out

    def test_tables_for_people(self):
        cases = [
            (["scan"], [["NAME", "IP", "MAC", "INTERFACE", "SOURCE", "FROM", "PROBLEMS"],
                        ["Press-Line-1", self.PRESS.ip, self.PRESS.mac, LAN_INTERFACE,
                         "search", "-", "-"]], ""),
            (["get", self.PRESS.ip],
             [["MAC", "NAME", "IP", "MASK", "GATEWAY", "PORT", "MODE", "REMOTE-IP",
               "REMOTE-PORT", "BAUD", "DHCP"],
              [self.PRESS.mac, "Press-Line-1", self.PRESS.ip, "255.255.255.0", "192.168.7.1",
               "1021", "udp", "192.168.7.1", "4001", "9600", "off"]], ""),
            (["set", "--dry-run", self.PRESS.ip, "name=Dry", "baud=1200"],
             [["MAC", "IP", "RESULT", "FIELDS", "REASON"],
              [self.PRESS.mac, self.PRESS.ip, "would-change", "name,baud", "-"]],
             "    name: Press-Line-1 -> Dry\n    baud: 9600 -> 1200\n"),
        ]
        for args, table, after in cases:
            with self.subTest(args[0]):
                done = self.fleet(*args)
                self.assertStatus(done, 0)
                self.assertEqual(self.text_out(done), aligned(table) + after)

    def test_results_in_csv(self):
        mark = self.plant.log_mark()
        done = self.fleet("set", "--csv", "--dry-run", self.PRESS.ip, "name=Dry")
        self.assertStatus(done, 0)
        self.assertEqual(done.csv(), [
            {"mac": self.PRESS.mac, "ip": self.PRESS.ip, "result": "would-change",
             "fields": "name", "reason": "", "old": "Press-Line-1", "new": "Dry"}])
        self.assertEqual([r.data for r in self.plant.received_since(mark)], [b"\x88"])

    def test_a_request_larger_than_memory_ends_in_words(self):
        if WINE:
            self.skipTest("not under Wine: its loader needs more room than the bound leaves")
        if b"libasan" in run(["ldd", str(FLEET_TOOL)], check=False).stdout:
            self.skipTest("the sanitizer build reserves more address space than the bound")
        mark = self.plant.log_mark()
        # 2^28 addresses to sweep, with 800 MB of address space to hold them.
        done = self.fleet("scan", "--range", "0.0.0.0/4", "--force",
                          before=["prlimit", "--as=800000000"])
        self.assertStatus(done, 2)
        self.assertEqual(done.err, "e2r-fleet: not enough memory for this run\n")
        self.assertEqual(done.stdout, b"")
        self.assertNothingSent(done, mark)

    def test_help_and_version(self):
        mark = self.plant.log_mark()
        done = self.fleet("--version")
        self.assertStatus(done, 0)
        self.assertIn(project_version(), done.out)
        done = self.fleet("--help")
        self.assertStatus(done, 0)
        for command in COMMANDS:
            self.assertIn(command, done.out)
        for command in COMMANDS:
            with self.subTest(command):
                done = self.fleet(command, "--help")
                self.assertStatus(done, 0)
                self.assertIn(command, done.out)
        for what, args in (("no command", []), ("an unknown command", ["reboot"]),
                           ("an unknown option", ["--frobnicate"]),
                           ("get without an address", ["get"]),
                           ("--retries that is no number", ["get", "--retries", "x",
                                                            self.PRESS.ip])):
            with self.subTest(what):
                done = self.fleet(*args)
                self.assertStatus(done, 2)
                self.assertTrue(done.err.strip(), "a usage error is explained")
        self.assertEqual(self.plant.received_since(mark), [])

if __name__ == "__main__":
    unittest.main()
