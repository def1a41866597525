"""e2r-fleet commission: new modules that all answer at one factory address, each given its
own address through a neighbour pin of its MAC on the tool host. The plant: twenty module
hosts at 192.168.1.254/24 whose interfaces carry the MACs their records name, two at
192.168.1.253, one module at an address of its own, and two misfits at the factory address
(one whose record names another MAC than its interface, one whose search reply does)."""

import json
import re
import signal
import time
import unittest
from pathlib import Path

import harness
from fleet_plant import (PlantCase, PlantHost, Module, record, changed, udp_out, WINE,
                         FLEET_TOOL, STORE, IP)

FACTORY, SECOND = "192.168.1.254", "192.168.1.253"
TOOL_FACTORY_SUBNET = "192.168.1.33/24"
SETTLE = ["--settle", "3"]
# The tool host's neighbour entries this program made.
PIN_MARK = "proto 226"


def new_module(ip, n, name, new_ip, behaviour=None):
    raw = record(ip, name, mac=f"00:08:dc:10:00:{n:02x}", gateway="192.168.1.1")
    return Module(ip, raw, {"store": "move", **(behaviour or {})}), new_ip


# Each platform's suite holds only its own class, so that neither reports a skip: Wine's
# iphlpapi makes no neighbour entries, and the Windows build says so (the class at the end).
@harness.skip_unless_ready(FLEET_TOOL, harness.SIM)
class CommissionTest(PlantCase):
    @classmethod
    def make_hosts(cls):
        cls.batch = [new_module(FACTORY, i, f"New-{i}", f"192.168.1.{10 + i}")
                     for i in range(20)]
        cls.batch += [new_module(SECOND, 40 + i, f"Second-{i}", f"192.168.1.{40 + i}")
                      for i in range(2)]
        cls.batch += [new_module("192.168.1.60", 60, "Own", "192.168.1.61")]
        # The interface's MAC, where it is not the record's.
        cls.wire_mac = {}
        # Its record names 00:08:dc:10:00:70, its interface carries :71: a pinned fetch
        # goes to a MAC no interface has.
        cls.elsewhere = Module(FACTORY, record(FACTORY, "Elsewhere", mac="00:08:dc:10:00:70"),
                               {"store": "move"})
        # Its search reply names its interface's MAC (:72), its record :73.
        summary = (b"Liar".ljust(16, b" ") + bytes([192, 168, 1, 254]) +
                   bytes.fromhex("0008dc100072"))
        cls.liar = Module(FACTORY, record(FACTORY, "Liar", mac="00:08:dc:10:00:73"),
                          {"store": "move", "summary": summary.hex()})
        hosts = [PlantHost("lan", (f"{m.ip}/24", f"{new_ip}/24"), [m]) for m, new_ip in cls.batch]
        hosts.append(PlantHost("lan", (f"{FACTORY}/24", "192.168.1.80/24"), [cls.elsewhere]))
        hosts.append(PlantHost("lan", (f"{FACTORY}/24", "192.168.1.81/24"), [cls.liar]))
        cls.wire_mac[len(hosts) - 2] = "00:08:dc:10:00:71"
        cls.wire_mac[len(hosts) - 1] = "00:08:dc:10:00:72"
        return hosts

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        plant = cls.plant
        plant.run_in(plant.tool_ns, [IP, "address", "add", TOOL_FACTORY_SUBNET, "dev", "eth0"])
        # Each host's interface carries the MAC its record names (or the misfit's own).
        for index, host in enumerate(plant.hosts):
            mac = cls.wire_mac.get(index) or host.modules[0].mac
            plant.run_in(plant.module_ns[index], [IP, "link", "set", "dev", "eth0", "address",
                                                  mac])

    def setUp(self):
        self.plant.reset()
        self.plant.run_in(self.plant.tool_ns, [IP, "neigh", "flush", "dev", "eth0"])

    def pins(self):
        text = self.plant.run_in(self.plant.tool_ns, [IP, "neigh", "show", "nud",
                                                      "permanent"]).stdout.decode()
        return [line for line in text.splitlines() if line.strip()]

    def plan(self, modules, name="plan.csv"):
        lines = ["mac,ip"] + [f"{m.mac},{new_ip}" for m, new_ip in modules]
        return self.file(name, "\n".join(lines) + "\n")

    def stores_by_host(self, mark):
        out = {}
        for index, sim in self.plant.sims.items():
            out[index] = [r.data[1:] for r in sim.log()[mark.get(index, 0):]
                          if r.direction == "rx" and r.data and r.data[0] == STORE]
        return out

    def slowed(self, delay_ms):
        """The batch's simulators restarted with every store acknowledged `delay_ms` late."""
        for index, (m, _) in enumerate(self.batch):
            slow = Module(m.ip, m.raw, {**m.behaviour, "store_delay_ms": delay_ms})
            self.plant.start_sim(index, [slow])

    def test_commission_gives_each_module_its_own_address(self):
        mark = self.plant.log_mark()
        journal = self.plant.tmpdir / "commission-journal.json"
        done = self.fleet("commission", "--json", *SETTLE, "--journal", journal,
                          self.plan(self.batch), timeout=300)
        self.assertStatus(done, 0)
        rows = {row["mac"]: row for row in done.json()}
        for m, new_ip in self.batch:
            self.assertEqual((rows[m.mac]["result"], rows[m.mac]["ip"]), ("changed", new_ip),
                             done.describe())
        # Each module got exactly one store, its own record with its new address: a store
        # that reached another module than pinned would show in that module's log.
        stores = self.stores_by_host(mark)
        for index, (m, new_ip) in enumerate(self.batch):
            self.assertEqual(stores[index], [changed(m.raw, ip=new_ip)], f"host {index}")
        for index in (len(self.batch), len(self.batch) + 1):
            self.assertEqual(stores[index], [], "the misfits not in the plan")
        # Every module holds its planned record byte for byte, at its new address.
        got = self.fleet("get", "--json", *[new_ip for _, new_ip in self.batch])
        self.assertStatus(got, 0)
        self.assertEqual([row["raw"] for row in got.json()],
                         [changed(m.raw, ip=new_ip).hex() for m, new_ip in self.batch])
        self.assertEqual(self.pins(), [], "no pin left in the tool host's neighbour table")
        # The journal holds every record as it was, each with the address the search
        # reached it at.
        entries = json.loads(journal.read_text())
        self.assertEqual(sorted((r["raw"], r["reached"]["by"], r["reached"]["at"])
                                for r in entries),
                         sorted((m.raw.hex(), "search", m.ip) for m, _ in self.batch))
        # The journal given back to commission puts every module back at its factory
        # address, each read back there through a pin of its MAC.
        mark = self.plant.log_mark()
        back = self.fleet("commission", "--json", *SETTLE, journal, timeout=300)
        self.assertStatus(back, 0)
        self.assertEqual(sorted((row["mac"], row["result"], row["ip"]) for row in back.json()),
                         sorted((m.mac, "changed", m.ip) for m, _ in self.batch))
        stores = self.stores_by_host(mark)
        for index, (m, _) in enumerate(self.batch):
            self.assertEqual(stores[index], [m.raw], f"host {index}")
        self.assertEqual(self.pins(), [])
        self.commission_again_to_the_same_plan()

    def commission_again_to_the_same_plan(self):
        self.fleet("commission", *SETTLE, self.plan(self.batch), timeout=300)
        # Run again: nothing to do, nothing stored.
        mark = self.plant.log_mark()
        again = self.fleet("commission", "--json", *SETTLE, self.plan(
            [(Module(new_ip, changed(m.raw, ip=new_ip)), new_ip) for m, new_ip in self.batch],
            "again.csv"), timeout=300)
        self.assertStatus(again, 0)
        self.assertEqual({row["result"] for row in again.json()}, {"unchanged"})
        self.assertEqual(self.plant.stores_since(mark), [])

    def test_misfits_are_refused_without_a_store(self):
        mark = self.plant.log_mark()
        misfits = [(self.elsewhere, "192.168.1.80"), (self.liar, "192.168.1.81")]
        liar_as_seen = Module(FACTORY, record(FACTORY, "Liar", mac="00:08:dc:10:00:72"))
        done = self.fleet("commission", "--json", *SETTLE, self.plan(
            [misfits[0], (liar_as_seen, "192.168.1.81")]), timeout=120)
        self.assertStatus(done, 1)
        rows = {row["mac"]: row for row in done.json()}
        self.assertEqual(rows["00:08:dc:10:00:70"]["result"], "failed")
        self.assertIn("may carry another Ethernet address than its record",
                      rows["00:08:dc:10:00:70"]["reason"])
        self.assertEqual(rows["00:08:dc:10:00:72"]["result"], "failed")
        self.assertIn("another MAC, 00:08:dc:10:00:73", rows["00:08:dc:10:00:72"]["reason"])
        self.assertEqual(self.plant.stores_since(mark), [])
        self.assertEqual(self.pins(), [])

    def test_a_clash_is_refused_before_any_pin_or_store(self):
        mark = self.plant.log_mark()
        clashing = [(self.batch[0][0], "192.168.1.20"), (self.batch[1][0], "192.168.1.20"),
                    (self.batch[2][0], "192.168.1.60")]
        done = self.fleet("commission", *SETTLE, self.plan(clashing), timeout=120)
        self.assertStatus(done, 2)
        self.assertRegex(done.err, r"192\.168\.1\.20: wanted by more than one module")
        self.assertRegex(done.err, r"192\.168\.1\.60: held by another module .*held by "
                         r"00:08:dc:10:00:3c")
        self.assertEqual(self.plant.stores_since(mark), [])

    def test_values_apply_refuses_are_refused_here_too(self):
        # The rules every write keeps, on the record each fetch brings: a mask that is no
        # mask, a gateway a plan may not give. Those modules get no store; no pin stays.
        (first, _), (second, _) = self.batch[0], self.batch[1]
        mark = self.plant.log_mark()
        plan = self.file("values.csv", "mac,ip,mask,gateway\n"
                                       f"{first.mac},192.168.1.10,255.0.255.0,\n"
                                       f"{second.mac},192.168.1.11,,10.9.0.255\n")
        done = self.fleet("commission", "--json", *SETTLE, plan, timeout=120)
        self.assertStatus(done, 1)
        rows = {row["mac"]: row for row in done.json()}
        self.assertEqual(rows[first.mac]["result"], "failed")
        self.assertRegex(rows[first.mac]["reason"], r"^mask 255\.0\.255\.0 is .*nothing stored$")
        self.assertEqual(rows[second.mac]["result"], "failed")
        self.assertRegex(rows[second.mac]["reason"], r"^line 3: .*nothing stored$")
        self.assertEqual(self.plant.stores_since(mark), [])
        self.assertEqual(self.pins(), [])
        with self.subTest("an entry at the shared address with no ip says so"):
            mark = self.plant.log_mark()
            nameonly = self.file("nameonly.csv", f"mac,name\n{first.mac},Renamed\n")
            done = self.fleet("commission", *SETTLE, nameonly, timeout=120)
            self.assertStatus(done, 2)
            self.assertIn(f"line 2: {first.mac} shares {FACTORY} with other modules, and the "
                          "plan gives it no ip of its own", done.err)
            self.assertEqual(self.plant.stores_since(mark), [])

    def test_a_journal_named_that_exists_is_refused_before_anything_is_sent(self):
        kept = self.file("kept.json", "an earlier run's roll-back\n")
        mark = self.plant.log_mark()
        done = self.fleet("commission", *SETTLE, "--journal", kept, self.plan(self.batch[:2]),
                          timeout=120)
        self.assertStatus(done, 2)
        self.assertIn("kept.json exists already", done.err)
        self.assertEqual(kept.read_text(), "an earlier run's roll-back\n")
        self.assertEqual(self.plant.received_since(mark), [], "nothing sent, not even the scan")
        self.assertEqual(self.pins(), [])

    def test_scan_names_the_command(self):
        done = self.fleet("scan", "--interface", "eth0")
        self.assertStatus(done, 0)
        self.assertIn("e2r-fleet commission PLAN", done.err)

    def test_ctrl_c_removes_the_pins_and_reports_the_ones_done(self):
        self.slowed(700)
        mark = self.plant.log_mark()
        run = self.plant.start_fleet("commission", "--json", *SETTLE,
                                     self.plan(self.batch[:20]))
        self.wait_for_stores(mark, 2)
        run.proc.send_signal(signal.SIGINT)
        done = run.finish(timeout=120)
        self.assertEqual(done.status, 130, done.describe())
        rows = done.json()
        results = [row["result"] for row in rows]
        self.assertIn("changed", results)
        self.assertIn("not-attempted", results)
        stored = {bytes(r.data[1:])[30:36] for r in self.plant.stores_since(mark)}
        # Every store that left was awaited and reported as done.
        self.assertEqual(len(stored), results.count("changed"), done.describe())
        self.assertRegex(done.err, r"rolls back what was stored")
        self.assertEqual(self.pins(), [])

    def test_a_killed_run_leaves_a_pin_the_next_run_removes(self):
        self.slowed(3000)
        mark = self.plant.log_mark()
        run = self.plant.start_fleet("commission", "--json", *SETTLE,
                                     self.plan(self.batch[:3]))
        self.wait_for_stores(mark, 1)
        run.proc.send_signal(signal.SIGKILL)
        run.finish(timeout=30)
        left = self.pins()
        self.assertEqual(len(left), 1, left)
        self.assertIn(PIN_MARK, left[0])
        self.assertIn(FACTORY, left[0])
        doctor = self.fleet("doctor", "--json")
        [report] = doctor.json()
        [pin] = report["neighbour_pins"]["left_behind"]
        self.assertEqual(pin["address"], FACTORY)
        done = self.fleet("commission", "--dry-run", *SETTLE, self.plan(self.batch[3:4]),
                          timeout=120)
        self.assertStatus(done, 0)
        self.assertRegex(done.err, r"Removed a pin an earlier run left: 192\.168\.1\.254 -> ")
        self.assertEqual(self.pins(), [])

    def test_without_the_capability_nothing_is_sent(self):
        mark = self.plant.log_mark()
        done = self.fleet("commission", self.plan(self.batch[:2]),
                          before=["setpriv", "--bounding-set", "-net_admin", "--inh-caps",
                                  "-net_admin"])
        self.assertStatus(done, 2)
        self.assertIn("CAP_NET_ADMIN", done.err)
        self.assertIn("setcap cap_net_admin", done.err)
        self.assertNothingSent(done, mark)

    def test_only_commission_keeps_the_capability(self):
        # Read from the running program (ip netns exec runs it in its own process).
        def net_admin_while_running(*args):
            run = self.plant.start_fleet(*args)
            try:
                # Once its search is out, the command line is long behind it.
                deadline = time.monotonic() + 60
                while udp_out(self.plant, self.plant.tool_ns) == run.sent_before:
                    self.assertLess(time.monotonic(), deadline, "no search was sent")
                    time.sleep(0.01)
                status = Path(f"/proc/{run.proc.pid}/status").read_text()
                [effective] = [int(line.split()[1], 16) for line in status.splitlines()
                               if line.startswith("CapEff:")]
                return bool(effective & (1 << 12))
            finally:
                run.finish(timeout=120)
        self.assertFalse(net_admin_while_running("scan"), "scan gives CAP_NET_ADMIN up")
        self.assertTrue(net_admin_while_running("commission", "--dry-run",
                                                self.plan(self.batch[:1])))

    def wait_for_stores(self, mark, count, timeout=60):
        deadline = time.monotonic() + timeout
        while len(self.plant.stores_since(mark)) < count:
            if time.monotonic() > deadline:
                self.fail(f"fewer than {count} stores within {timeout} s")
            time.sleep(0.05)


@harness.skip_unless_ready(FLEET_TOOL, harness.SIM)
class CommissionUnderWineTest(PlantCase):
    """Wine's iphlpapi has no CreateIpNetEntry2 or DeleteIpNetEntry2, so the Windows path
    cannot run end to end here: the program must say so and send nothing."""

    @classmethod
    def make_hosts(cls):
        cls.unit, cls.new_ip = new_module(FACTORY, 1, "New-1", "192.168.1.11")
        return [PlantHost("lan", (f"{FACTORY}/24",), [cls.unit])]

    def test_commission_says_this_system_cannot_pin_and_sends_nothing(self):
        plan = self.file("plan.csv", f"mac,ip\n{self.unit.mac},{self.new_ip}\n")
        mark = self.plant.log_mark()
        done = self.fleet("commission", self.plant.path(plan))
        self.assertStatus(done, 2)
        self.assertIn("no CreateIpNetEntry2", done.err)
        self.assertNothingSent(done, mark)


if WINE:
    del CommissionTest
else:
    del CommissionUnderWineTest


if __name__ == "__main__":
    unittest.main()
