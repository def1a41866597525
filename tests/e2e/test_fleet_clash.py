"""e2r-fleet's clash check: no set, apply or restore moves a module onto an address another
module answers at or another module of the run wants, nor gives it an address, mask or MAC
no module may have. A refused run sends nothing but its scan (set: its fetches) and ends
with status 2, its dry run too; a host address ending in 255 inside a /22 is taken;
duplicate-ip by sender in a scan, and get and set warning where two MACs answer."""

import json
import unittest

import harness
from harness import IP
from fleet_plant import (FETCH, FLEET_TOOL, SEARCH, STORE, Module, SmallPlantCase, SmallPlant,
                         changed, record_json)

# The scan's three search requests (192.168.7.255, 10.20.0.255 and 10.20.3.255).
SEARCH_TARGETS = 3 * 3  # three broadcast addresses, each sent three times (the tries)


def backup_text(raws):
    return json.dumps([record_json(raw) for raw in raws], indent=1)


@harness.skip_unless_ready(FLEET_TOOL, harness.SIM)
class ClashTest(SmallPlantCase):
    def run_refused(self, *args):
        """Runs e2r-fleet with JSON output; asserts status 2 and no store; returns the run,
        its rows by MAC, and every datagram the modules received."""
        mark = self.plant.log_mark()
        done = self.fleet(*args, "--json")
        self.assertStatus(done, 2)
        received = self.plant.received_since(mark)
        self.assertEqual([r for r in received if r.data[:1] == bytes([STORE])], [],
                         done.describe())
        return done, {row["mac"]: row for row in done.json()}, received

    def assertOnlyTheScan(self, done, received):
        self.assertEqual({r.data for r in received}, {bytes([SEARCH])}, done.describe())
        self.assertEqual(done.datagrams_sent, SEARCH_TARGETS, done.describe())

    def plan(self, name, text):
        return self.plant.path(self.file(name, text))

    def journal(self, name):
        path = self.plant.tmpdir / name
        if path.exists():
            path.unlink()
        return path

    def test_moves_onto_an_address_another_module_holds(self):
        press, tcp, mismatch = self.m["press"], self.m["tcp"], self.m["mismatch"]
        held = f"192.168.7.52 is wanted by {press.mac}; it is held by {tcp.mac}."
        cases = [
            # (what, plan, the sentence on standard error, press's reason)
            ("held by the address its replies carry", "192.168.7.52", held,
             f"address clash: 192.168.7.52 is held by {tcp.mac}"),
            # mismatch answers for 192.168.7.60 from 192.168.7.61.
            ("held by the address its replies come from", "192.168.7.61",
             f"192.168.7.61 is wanted by {press.mac}; it is held by {mismatch.mac}.",
             f"address clash: 192.168.7.61 is held by {mismatch.mac}"),
            ("the tool host's own address", "192.168.7.33",
             f"192.168.7.33 is wanted by {press.mac}; it is this host's own address (eth0).",
             "address clash: 192.168.7.33 is this host's own address"),
        ]
        for what, address, sentence, reason in cases:
            with self.subTest(what):
                journal = self.journal("held-journal.json")
                plan = self.plan("held.csv", f"mac,ip,name\n{press.mac},{address},\n"
                                             f"{self.m['odd'].mac},,Odd-Renamed\n")
                done, rows, received = self.run_refused(
                    "apply", plan, "--journal", self.plant.path(journal))
                self.assertOnlyTheScan(done, received)
                self.assertIn(sentence, done.err)
                self.assertIn("nothing was stored", done.err)
                self.assertEqual((rows[press.mac]["result"], rows[press.mac]["reason"]),
                                 ("failed", reason))
                self.assertEqual(rows[self.m["odd"].mac]["result"], "failed",
                                 "the whole plan is refused")
                self.assertFalse(journal.exists())
        with self.subTest("--dry-run: the same clash and status, with the diffs"):
            plan = self.plan("held.csv", f"mac,ip\n{press.mac},192.168.7.52\n")
            done, rows, _ = self.run_refused("apply", plan, "--dry-run")
            self.assertIn(held, done.err)
            self.assertIn("the run would store nothing", done.err)
            self.assertEqual(rows[press.mac]["reason"],
                             f"address clash: 192.168.7.52 is held by {tcp.mac}")
        with self.subTest("restore of a record naming a held address"):
            backup = self.file("held.json", backup_text([changed(press.raw, ip="192.168.7.52")]))
            done, rows, received = self.run_refused("restore", self.plant.path(backup))
            self.assertOnlyTheScan(done, received)
            self.assertIn(held, done.err)
        with self.subTest("restore --to --force: --force does not override a clash"):
            backup = self.file("forced.json", backup_text(
                [changed(press.raw, ip="192.168.7.52", mac="00:08:dc:0f:0f:0f")]))
            done, _, received = self.run_refused("restore", self.plant.path(backup), "--to",
                                                 press.ip, "--force")
            self.assertIn(f"192.168.7.52 is wanted by {press.mac}; it is held by {tcp.mac}.",
                          done.err)
        with self.subTest("set asks at the new address first: another MAC answers there"):
            done, rows, received = self.run_refused("set", press.ip, "ip=192.168.7.52")
            self.assertIn(held, done.err)
            self.assertEqual(sorted((r.dst[0], r.data) for r in received),
                             [(press.ip, bytes([FETCH])), (tcp.ip, bytes([FETCH]))])

    def test_a_move_beyond_the_scan_is_asked_there_first(self):
        # 172.16.9.10 is behind the router, where no search reaches and no --range sweeps:
        # the scan cannot say it is free, so apply asks there, and a module answers.
        press, r10 = self.m["press"], self.m["r10"]
        plan = self.plan("routed.csv", f"mac,ip\n{press.mac},{r10.ip}\n")
        for args in ((), ("--dry-run",)):
            with self.subTest(" ".join(args) or "a real run"):
                done, rows, received = self.run_refused("apply", plan, *args)
                self.assertIn(f"{r10.ip} is wanted by {press.mac}; it is held by {r10.mac}.",
                              done.err)
                self.assertEqual(rows[press.mac]["reason"],
                                 f"address clash: {r10.ip} is held by {r10.mac}")
                self.assertIn((r10.ip, bytes([FETCH])), [(r.dst[0], r.data) for r in received])

    def test_a_mac_another_module_answers_with_is_refused(self):
        # Two modules with one MAC cannot be told apart, and a journal keyed by MAC could not
        # undo it: set searches first, then refuses with nothing stored.
        press, tcp = self.m["press"], self.m["tcp"]
        done, rows, received = self.run_refused("set", press.ip, f"mac={tcp.mac}")
        self.assertIn(f"the MAC {tcp.mac} is wanted by {press.mac}; a module answers with it at "
                      f"{tcp.ip}.", done.err)
        self.assertEqual(rows[press.mac]["reason"],
                         f"MAC clash: {tcp.mac} is the MAC of the module at {tcp.ip}")
        self.assertEqual({r.data for r in received}, {bytes([SEARCH]), bytes([FETCH])})

    def test_two_modules_of_one_run_and_modules_that_swap(self):
        press, odd = self.m["press"], self.m["odd"]
        with self.subTest("two modules of one plan want one free address"):
            plan = self.plan("two.csv", f"mac,ip\n{press.mac},192.168.7.58\n"
                                        f"{odd.mac},192.168.7.58\n")
            done, rows, received = self.run_refused("apply", plan)
            self.assertOnlyTheScan(done, received)
            self.assertIn(f"192.168.7.58 is wanted by {press.mac} and {odd.mac}.", done.err)
            for mac in (press.mac, odd.mac):
                self.assertEqual(rows[mac]["reason"],
                                 f"address clash: 192.168.7.58 is wanted by {press.mac} and "
                                 f"{odd.mac}")
        with self.subTest("a swap: refused in one run, each move named with what to do"):
            plan = self.plan("swap.csv", f"mac,ip\n{press.mac},{odd.ip}\n{odd.mac},{press.ip}\n")
            done, rows, received = self.run_refused("apply", plan)
            self.assertOnlyTheScan(done, received)
            self.assertIn(f"{odd.ip} is wanted by {press.mac}; it is held by {odd.mac}, which "
                          f"this run moves to {press.ip}: one run stores in parallel", done.err)
            self.assertIn(f"{press.ip} is wanted by {odd.mac}; it is held by {press.mac}, which "
                          f"this run moves to {odd.ip}", done.err)
            self.assertEqual(rows[press.mac]["reason"],
                             f"not stored: {odd.ip} is held by {odd.mac}, which this run moves "
                             f"away; store that move first")

    def test_values_no_module_may_have(self):
        press = self.m["press"]
        cases = [
            ("press", "ip=192.168.7.255",
             "ip 192.168.7.255 is the broadcast address of 192.168.7.0/24"),
            ("press", "ip=192.168.7.0", "ip 192.168.7.0 is the network address of 192.168.7.0/24"),
            # A mask alone can make the address it keeps a broadcast address.
            ("p120", "mask=255.255.255.252",
             "ip 10.20.1.20 is the network address of 10.20.1.20/30"),
            ("press", "mask=255.0.255.0",
             "mask 255.0.255.0 is not a mask: its ones are not contiguous"),
            ("press", "mac=01:00:5e:00:00:01", "mac 01:00:5e:00:00:01 is a group address"),
            ("press", "mac=00:00:00:00:00:00", "mac 00:00:00:00:00:00 is all zeros"),
        ]
        for key, assignment, why in cases:
            with self.subTest(assignment):
                module = self.m[key]
                done, rows, received = self.run_refused("set", module.ip, assignment)
                self.assertIn(f"{module.mac}: {why}", done.err)
                self.assertTrue(rows[module.mac]["reason"].startswith(why), rows)
        with self.subTest("a plan's value: refused after the fetch, before any store"):
            plan = self.plan("mask.csv", f"mac,mask\n{press.mac},255.255.0.255\n")
            done, _, _ = self.run_refused("apply", plan)
            self.assertIn(f"{press.mac}: mask 255.255.0.255 is not a mask", done.err)

    def test_a_host_address_ending_in_255_inside_a_22(self):
        # 10.20.0.255 is a host of 10.20.0.0/22 and an address of the plant's module host;
        # a phantom there holds p50's record as the store makes it (the simulator never
        # moves a module).
        p50 = self.m["p50"]
        moved = Module("10.20.0.255", changed(p50.raw, ip="10.20.0.255"))
        modules = self.layout.hosts[SmallPlant.PLANT].modules
        self.plant.start_sim(SmallPlant.PLANT, modules + [moved])
        self.addCleanup(self.plant.start_sim, SmallPlant.PLANT)
        with self.subTest("get takes it"):
            done = self.fleet("get", "--json", "10.20.0.255")
            self.assertStatus(done, 0)
            self.assertEqual(done.json(), [record_json(moved.raw)])
        with self.subTest("set moves a module there"):
            done = self.fleet("set", "--json", p50.ip, "ip=10.20.0.255")
            self.assertStatus(done, 0)
            self.assertEqual([(r["mac"], r["ip"], r["result"]) for r in done.json()],
                             [(p50.mac, "10.20.0.255", "changed")])
        with self.subTest("--range takes it"):
            done = self.fleet("scan", "--json", "--range", "10.20.0.255/32")
            self.assertStatus(done, 0)
            self.assertIn("10.20.0.255", [r["ip"] for r in done.json()])
        for address in ("10.20.3.255", "192.168.7.255"):
            with self.subTest("the broadcast of a host subnet is refused", address=address):
                mark = self.plant.log_mark()
                done = self.fleet("get", "--json", address)
                self.assertStatus(done, 2)
                self.assertIn(f"{address} is the broadcast address of the host's subnet",
                              done.err)
                self.assertNothingSent(done, mark)

    def test_duplicate_ip_by_sender(self):
        # mismatch answers for .60 from .61; a second module answers for .61 from .61.
        lan = self.layout.hosts[SmallPlant.LAN].modules
        other = Module("192.168.7.61", changed(self.m["press"].raw, ip="192.168.7.61",
                                               mac="00:08:dc:00:00:61", name="Other"))
        self.plant.start_sim(SmallPlant.LAN, lan + [other])
        self.addCleanup(self.plant.start_sim, SmallPlant.LAN)
        done = self.fleet("scan", "--json")
        self.assertStatus(done, 0)
        problems = {r["mac"]: sorted(r["problems"]) for r in done.json()}
        self.assertEqual(problems[self.m["mismatch"].mac], ["address-mismatch", "duplicate-ip"])
        self.assertEqual(problems[other.mac], ["duplicate-ip"])
        table = self.fleet("scan")
        self.assertStatus(table, 0)
        macs = " ".join(sorted([self.m["mismatch"].mac, other.mac]))
        self.assertIn(f"replies of 2 modules came from 192.168.7.61: {macs}", table.err)


    def test_get_and_set_warn_where_one_address_answers_with_two_macs(self):
        # The tool host sends to 192.168.7.90 as to every host of the bridge: both modules
        # there take the fetch. The second one answers 0.3 s later, and every store is
        # acknowledged after 1 s: both answers arrive while the command still runs.
        dup1, dup2 = self.m["dup1"], self.m["dup2"]
        self.plant.start_sim(SmallPlant.DUP1, [Module(dup1.ip, dup1.raw, {"store_delay_ms": 1000})])
        self.plant.start_sim(SmallPlant.DUP2, [Module(dup2.ip, dup2.raw, {"fetch_delay_ms": 300,
                                                                          "store_delay_ms": 1000})])
        self.addCleanup(self.plant.reset)
        neighbour = [IP, "neigh", "replace", dup1.ip, "lladdr", "ff:ff:ff:ff:ff:ff", "dev",
                     "eth0", "nud", "permanent"]
        self.plant.run_in(self.plant.tool_ns, neighbour)
        self.addCleanup(self.plant.run_in, self.plant.tool_ns,
                        [IP, "neigh", "del", dup1.ip, "dev", "eth0"])
        warning = (f"{dup1.ip} answered with 2 MACs: {dup1.mac} {dup2.mac}; it is a "
                   f"duplicate-ip")
        with self.subTest("get, beside a module that answers 1.5 s late"):
            done = self.fleet("get", "--json", dup1.ip, self.m["late"].ip)
            self.assertStatus(done, 0)
            self.assertIn(warning, done.err)
        with self.subTest("set"):
            done = self.fleet("set", "--json", dup1.ip, "name=Twice")
            self.assertIn(warning, done.err)
        with self.subTest("one answer: no warning"):
            done = self.fleet("get", "--json", self.m["press"].ip)
            self.assertStatus(done, 0)
            self.assertNotIn("answered with", done.err)


if __name__ == "__main__":
    unittest.main()
