"""e2r-fleet's results as they are: a store whose acknowledgement is lost judged by its
read-back, a module slow to show up at its new address, an address no request can be sent
to, --max-failures, and the clean stop on SIGINT and SIGTERM (results, journal, status)."""

import signal
import time
import unittest

import fault_support
import harness
from fleet_plant import (FETCH, FLEET_TOOL, STORE, Module, PlantCase, PlantHost, changed,
                         record)

SPARE = [f"192.168.7.{n}" for n in range(55, 60)]


def spare_module(n, name, **behaviour):
    ip = SPARE[n]
    return Module(ip, record(ip, name, mac=f"00:08:dc:4d:00:{55 + n:02x}"), behaviour)


@harness.skip_unless_ready(FLEET_TOOL, harness.SIM)
class ResultsTest(PlantCase):
    @classmethod
    def make_hosts(cls):
        return [PlantHost("lan", tuple(f"{a}/24" for a in SPARE), [])]

    def modules(self, *modules):
        """The host's simulator playing `modules` for this test."""
        self.plant.start_sim(0, list(modules))
        self.addCleanup(self.plant.stop_sim, 0)

    def stores(self, mark):
        return [r.dst[0] for r in self.plant.stores_since(mark)]

    def test_a_lost_acknowledgement_is_judged_by_the_read_back(self):
        keeps = spare_module(0, "Keeps", ack="none")
        drops = spare_module(1, "Drops", ack="none", store="ignore")
        self.modules(keeps, drops)
        cases = [
            ("the record is held: changed, with a note", keeps, 0,
             ("changed", "the acknowledgement was lost; the record read back is the one "
                         "stored")),
            ("the record is not held: not acknowledged", drops, 1,
             ("failed", "not acknowledged")),
        ]
        for what, module, status, (result, reason) in cases:
            with self.subTest(what):
                mark = self.plant.log_mark()
                done = self.fleet("set", "--json", "--retries", "1", module.ip, "name=Changed")
                self.assertStatus(done, status)
                row = done.json()[0]
                self.assertEqual((row["mac"], row["result"], row["reason"]),
                                 (module.mac, result, reason))
                # Stored 1 + retries times, then read back.
                wire = self.exchanges(mark, module.ip)
                new = changed(module.raw, name="Changed")
                self.assertEqual([d for d in wire if d[0] == "rx"][:4],
                                 [("rx", bytes([FETCH])), ("rx", bytes([STORE]) + new),
                                  ("rx", bytes([STORE]) + new), ("rx", bytes([FETCH]))])

    def test_a_module_slow_to_restart_at_its_new_address(self):
        # Where a module takes requests never changes in the simulator: the module at the
        # new address stands for the moved one. It answers 8 s late, as one that restarts:
        # later than the end of --settle 2 also for the fetch that `set` sends to the new
        # address before the store (to see that no other module holds it), whose late reply
        # is as good a read-back as any.
        mover = spare_module(0, "Mover")
        moved = Module(SPARE[1], changed(mover.raw, ip=SPARE[1]), {"fetch_delay_ms": 8000})
        with self.subTest("within the default --settle: changed"):
            self.modules(mover, moved)
            done = self.fleet("set", "--json", mover.ip, f"ip={SPARE[1]}")
            self.assertStatus(done, 0)
            row = done.json()[0]
            self.assertEqual((row["mac"], row["ip"], row["result"]),
                             (mover.mac, SPARE[1], "changed"))
        with self.subTest("--settle 2: stored and acknowledged, not yet seen"):
            self.modules(mover, moved)
            done = self.fleet("set", "--json", "--settle", "2", mover.ip, f"ip={SPARE[1]}")
            self.assertStatus(done, 1)
            row = done.json()[0]
            self.assertEqual(
                (row["mac"], row["ip"], row["new_ip"], row["result"], row["reason"]),
                (mover.mac, mover.ip, SPARE[1], "not-yet-seen",
                 f"stored and acknowledged, not yet seen at the new address, {SPARE[1]}"))
            self.assertIn(f"{mover.ip}: not-yet-seen", done.err)
            self.assertIn(SPARE[1], done.err)

    def test_a_module_leaving_dhcp_is_read_back_at_its_fixed_address(self):
        # On DHCP it answers at its lease (SPARE[0]); its record's fixed address is SPARE[2],
        # where it answers once DHCP is off (a module there stands for it, as above).
        leaser = Module(SPARE[0], record(SPARE[2], "Leaser", mac="00:08:dc:4d:00:70",
                                         dhcp_flags=1))
        settled = Module(SPARE[2], changed(leaser.raw, dhcp="off"))
        self.modules(leaser, settled)
        mark = self.plant.log_mark()
        done = self.fleet("set", "--json", leaser.ip, "dhcp=off")
        self.assertStatus(done, 0)
        row = done.json()[0]
        self.assertEqual((row["mac"], row["ip"], row["result"], row["fields"]),
                         (leaser.mac, SPARE[2], "changed", ["dhcp"]))
        # Asked before the store (who answers at the fixed address: the module itself, by
        # its MAC, so no clash), then read back there.
        self.assertEqual(self.exchanges(mark, SPARE[2]),
                         [("rx", bytes([FETCH])), ("tx", settled.raw)] * 2)

    def test_leaving_dhcp_onto_a_fixed_address_another_module_holds_is_refused(self):
        # Its record's fixed address is held by another unit: the store would put two modules
        # on one address. Asked there after the fetch, refused before any store.
        leaser = Module(SPARE[0], record(SPARE[2], "Leaser", mac="00:08:dc:4d:00:70",
                                         dhcp_flags=1))
        holder = spare_module(2, "Holder")
        self.modules(leaser, holder)
        mark = self.plant.log_mark()
        done = self.fleet("set", "--json", leaser.ip, "dhcp=off")
        self.assertStatus(done, 2)
        self.assertEqual([r for r in self.plant.received_since(mark) if r.data[0] == STORE], [])
        row = done.json()[0]
        self.assertEqual((row["result"], row["reason"]),
                         ("failed", f"address clash: {SPARE[2]} is held by {holder.mac}"))
        self.assertIn(f"{SPARE[2]} is wanted by {leaser.mac}; it is held by {holder.mac}.",
                      done.err)

    def test_an_address_without_a_route_is_named_with_the_systems_reason(self):
        # The tool host has no default route: nothing can go to 192.168.99.10.
        done = self.fleet("get", "--json", "192.168.99.10")
        self.assertStatus(done, 1)
        self.assertIn("192.168.99.10: no route to 192.168.99.10: ", done.err)
        self.assertNotIn("no reply", done.err)
        self.assertEqual(done.json(), [])

    def wait_for_log(self, mark, what, predicate, limit=30):
        deadline = time.monotonic() + limit
        while True:
            try:
                records = self.plant.sims[0].log()[mark[0]:]
            except ValueError:  # read while a line was half written: read again
                records = []
            if any(predicate(r) for r in records):
                return
            self.assertLess(time.monotonic(), deadline, f"no {what} within {limit} s")
            time.sleep(0.02)

    @unittest.skipIf(harness.WINE, "Windows keeps no count of the datagrams it drops")
    @unittest.skipUnless(fault_support.SHIM.is_file(), "the fault shim is not built")
    def test_replies_the_kernel_dropped_are_counted(self):
        # The receive buffer left at the system's default (the shim refuses both ways of
        # asking for more), and 3000 datagrams of up to 1500 bytes before the module's
        # search reply, 2 s after each search, while the program is held (SIGSTOP) and
        # reads nothing: far more than the default buffer holds. The count comes with the
        # next datagram kept, the second round's.
        self.modules(spare_module(0, "Flood", junk=3000, junk_on="search",
                                  search_delay_ms=2000))
        before = harness.udp_counters(self.plant)["RcvbufErrors"]
        mark = self.plant.log_mark()
        run = self.plant.start_fleet("scan", "--json", "--interface", "eth0", "--rounds", "2",
                                     before=["env", f"LD_PRELOAD={fault_support.preload()}",
                                             "E2R_FAULT=setsockopt:2:EPERM,setsockopt:3:EPERM"])
        try:
            self.wait_for_log(mark, "search", lambda r: r.direction == "rx")
            run.proc.send_signal(signal.SIGSTOP)
            try:
                self.wait_for_log(mark, "search reply",
                                  lambda r: r.direction == "tx" and r.data is not None)
            finally:
                run.proc.send_signal(signal.SIGCONT)
            done = run.finish(timeout=60)
        finally:
            run.kill()
        dropped = harness.udp_counters(self.plant)["RcvbufErrors"] - before
        if dropped == 0:
            self.skipTest("the kernel kept every datagram of the burst this time")
        self.assertStatus(done, 1)
        said = done.err.split("the kernel dropped ")[1].split(" replies")[0]
        # Told with each datagram that arrives: drops after the last one are not seen.
        self.assertTrue(0 < int(said) <= dropped, (said, dropped, done.err))
        self.assertIn("net.core.rmem_max", done.err)

    def test_max_failures_stops_new_stores(self):
        deaf = [spare_module(n, f"Deaf-{n}", store="ignore") for n in range(4)]
        self.modules(*deaf)
        plan = self.file("deaf.csv", "mac,name\n" + "".join(f"{m.mac},New-{n}\n"
                                                           for n, m in enumerate(deaf)))
        journal = self.plant.tmpdir / "deaf-journal.json"
        mark = self.plant.log_mark()
        done = self.fleet("apply", "--json", "--parallel", "1", "--retries", "0",
                          "--max-failures", "2", "--journal", self.plant.path(journal),
                          "--interface", "eth0", self.plant.path(plan))
        self.assertStatus(done, 1)
        results = sorted(r["result"] for r in done.json())
        self.assertEqual(results, ["failed", "failed", "not-attempted", "not-attempted"])
        self.assertEqual(len(self.stores(mark)), 2, "no store after the second failure")
        self.assertIn("--max-failures", done.err)

    def stop_while_storing(self, signals):
        """An apply of three modules, one at a time, whose acknowledgements come 2 s late,
        sent `signals` once the first store is on the wire. Returns the run, the stores
        that reached the modules and the journal's path."""
        slow = [spare_module(n, f"Slow-{n}", store_delay_ms=2000) for n in range(3)]
        self.modules(*slow)
        plan = self.file("slow.csv", "mac,name\n" + "".join(f"{m.mac},Stopped-{n}\n"
                                                           for n, m in enumerate(slow)))
        journal = self.plant.tmpdir / f"stop-journal-{time.monotonic_ns()}.json"
        mark = self.plant.log_mark()
        run = self.plant.start_fleet("apply", "--json", "--parallel", "1", "--interface",
                                     "eth0", "--journal", self.plant.path(journal),
                                     self.plant.path(plan), default_signals=True)
        try:
            deadline = time.monotonic() + 60
            while not self.stores(mark):
                self.assertIsNone(run.proc.poll(), "ended before its first store")
                self.assertLess(time.monotonic(), deadline, "no store within 60 s")
                time.sleep(0.05)
            for sig in signals:
                run.proc.send_signal(sig)
                time.sleep(0.2)
            done = run.finish(timeout=60)
        finally:
            run.kill()
        self.assertNotRegex(done.err, r"(AddressSanitizer|runtime error:)", done.describe())
        return done, self.stores(mark), journal, slow

    def test_a_stop_lets_the_store_in_flight_end_and_names_the_journal(self):
        # Windows has no SIGTERM from outside: a process is ended by TerminateProcess, which
        # nothing can catch, and Wine ends it so too.
        cases = ((signal.SIGINT, 130),) if harness.WINE else ((signal.SIGINT, 130),
                                                              (signal.SIGTERM, 143))
        for sig, status in cases:
            with self.subTest(signal=sig.name):
                done, stores, journal, slow = self.stop_while_storing([sig])
                self.assertStatus(done, status)
                self.assertEqual(stores, [slow[0].ip], "no store after the stop")
                rows = {r["mac"]: r for r in done.json()}
                self.assertEqual(rows[slow[0].mac]["result"], "changed",
                                 "acknowledged and read back after the stop")
                self.assertEqual([rows[m.mac]["result"] for m in slow[1:]],
                                 ["not-attempted", "not-attempted"])
                self.assertIn(f"e2r-fleet restore {self.plant.path(journal)}", done.err)
                self.assertTrue(journal.exists())

    def test_a_second_stop_ends_at_once_with_the_journals_name(self):
        done, stores, journal, slow = self.stop_while_storing([signal.SIGINT, signal.SIGINT])
        self.assertStatus(done, 130)
        self.assertEqual(stores, [slow[0].ip])
        self.assertIn("stopped at once", done.err)
        self.assertIn(str(self.plant.path(journal)), done.err)
        self.assertEqual(done.out, "", "no results: the store in flight was left")

    def test_a_stopped_scan_prints_what_it_found(self):
        self.modules(*(spare_module(n, f"Found-{n}") for n in range(3)))
        # A search that would last 60 s: replies come at once, the quiet time never ends
        # before the stop.
        run = self.plant.start_fleet("scan", "--json", "--interface", "eth0", "--rounds",
                                     "20", "--max-wait", "60", default_signals=True)
        try:
            time.sleep(1.5)
            self.assertIsNone(run.proc.poll(), "the scan ended by itself")
            run.proc.send_signal(signal.SIGINT)
            done = run.finish(timeout=60)
        finally:
            run.kill()
        self.assertStatus(done, 130)
        self.assertEqual(sorted(r["ip"] for r in done.json()), SPARE[:3])


if __name__ == "__main__":
    unittest.main()
