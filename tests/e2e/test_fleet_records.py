"""e2r-fleet get and set: whole records in JSON and CSV, silent and late modules, the verified
store and its failures on the wire, strict values, --dry-run and --no-verify, a module moved
to another address."""

import unittest

import harness
from fleet_plant import (FETCH, FLEET_TOOL, STORE, Module, PlantCase, SmallPlantCase, SmallPlant, changed,
                         record, record_json)

NO_FETCH_REPLY = "no reply to the fetch"


@harness.skip_unless_ready(FLEET_TOOL, harness.SIM)
class GetTest(PlantCase):
    @classmethod
    def make_hosts(cls):
        cls.layout = SmallPlant()
        return cls.layout.hosts

    def test_records_of_both_subnets_and_behind_the_router(self):
        m = self.layout.m
        names = ("press", "odd", "tcp", "r10", "p50", "p3200")
        done = self.fleet("get", "--json", *(m[k].ip for k in names))
        self.assertStatus(done, 0)
        self.assertEqual(sorted(done.json(), key=lambda r: r["raw"]),
                         sorted((record_json(m[k].raw) for k in names), key=lambda r: r["raw"]))

    def test_csv_has_a_header_and_every_field(self):
        modules = [self.layout.m["press"], self.layout.m["odd"]]
        done = self.fleet("get", "--csv", *(x.ip for x in modules))
        self.assertStatus(done, 0)

        def cell(value):  # booleans as true/false, no rate as an empty cell
            return {True: "true", False: "false", None: ""}[value] \
                if value is None or isinstance(value, bool) else str(value)
        want = [{key: cell(value) for key, value in record_json(x.raw).items()}
                for x in modules]
        self.assertEqual(done.out.splitlines()[0].split(","), list(record_json(b"\0" * 48)))
        self.assertEqual(sorted(done.csv(), key=lambda r: r["ip"]), want)

    def test_silent_late_and_misdirected_modules(self):
        m = self.layout.m
        cases = [
            # (what, options, addresses, the records printed, the silent addresses,
            #  fetches each silent address gets)
            ("late reply taken by the retry", [], ("late", "press"), ("late", "press"), (), 0),
            ("no reply: named, status 1, sent 1 + retries times", [],
             ("mute", "silent", "press"), ("press",), ("mute", "silent"), 3),
            ("--retries 0: the late reply comes after the limit", ["--retries", "0"],
             ("late", "mute"), (), ("late", "mute"), 1),
            ("a reply from another address is not the module's", ["--retries", "1"],
             ("mismatch", "tcp"), ("tcp",), ("mismatch",), 2),
        ]
        for what, options, asked, printed, silent, sends in cases:
            with self.subTest(what):
                mark = self.plant.log_mark()
                done = self.fleet("get", "--json", *options, *(m[k].ip for k in asked))
                self.assertStatus(done, 1 if silent else 0)
                self.assertEqual(sorted(done.json(), key=lambda r: r["ip"]),
                                 sorted((record_json(m[k].raw) for k in printed),
                                        key=lambda r: r["ip"]))
                for key in silent:
                    self.assertIn(m[key].ip, done.err)
                    fetches = [d for d, data in self.exchanges(mark, m[key].ip)
                               if d == "rx" and data == bytes([FETCH])]
                    self.assertEqual(len(fetches), sends, key)

    def test_parallel_bounds_the_exchanges_in_flight(self):
        # Replies 0.5 s late: with one exchange at a time each fetch waits for the reply
        # before it; with three, every fetch is out before the first reply.
        slow = [Module(f"192.168.7.{n}", record(f"192.168.7.{n}", f"Slow-{n}"),
                       {"fetch_delay_ms": 500}) for n in (55, 56, 57)]
        self.plant.start_sim(SmallPlant.SPARE, slow)
        self.addCleanup(self.plant.stop_sim, SmallPlant.SPARE)
        for parallel, order in (("1", ["rx", "tx"] * 3), ("3", ["rx"] * 3 + ["tx"] * 3)):
            with self.subTest(parallel=parallel):
                mark = self.plant.log_mark()
                done = self.fleet("get", "--json", "--parallel", parallel,
                                  *(x.ip for x in slow))
                self.assertStatus(done, 0)
                self.assertEqual(sorted(r["raw"] for r in done.json()),
                                 sorted(x.raw.hex() for x in slow))
                spare = self.plant.sims[SmallPlant.SPARE].log()[mark[SmallPlant.SPARE]:]
                self.assertEqual([r.direction for r in spare], order)

    def test_bad_addresses_send_nothing(self):
        for address in ("192.168.7.256", "192.168.7", "1.2.3.4.5", ""):
            with self.subTest(address=address):
                mark = self.plant.log_mark()
                done = self.fleet("get", "--json", "192.168.7.50", address)
                self.assertStatus(done, 2)
                if address:
                    self.assertIn(address, done.err)
                self.assertNothingSent(done, mark)


@harness.skip_unless_ready(FLEET_TOOL, harness.SIM)
class SetTest(SmallPlantCase):
    def set_one(self, key, *args):
        """Runs `set` on module `key` with JSON output; returns the run and the module's
        datagrams on the wire."""
        mark = self.plant.log_mark()
        done = self.fleet("set", "--json", self.layout.m[key].ip, *args)
        return done, self.exchanges(mark, self.layout.m[key].ip)

    def result(self, key, result, fields, reason=None, ip=None):
        module = self.layout.m[key]
        row = {"mac": module.mac, "ip": ip or module.ip, "result": result, "fields": fields}
        if reason is not None:
            row["reason"] = reason
        return row

    def test_verified_store(self):
        press = self.layout.m["press"]
        new = changed(press.raw, name="Press-Line-9", remote_port="5000", baud="115200")
        done, wire = self.set_one("press", "name=Press-Line-9", "remote-port=5000",
                                  "baud=115200")
        self.assertStatus(done, 0)
        self.assertEqual(self.normal(done.json()),
                         [self.result("press", "changed", ["baud", "name", "remote_port"])])
        # Fetch, store of exactly the changed record, acknowledgement, read-back.
        self.assertEqual(wire, [("rx", bytes([FETCH])), ("tx", press.raw),
                                ("rx", bytes([STORE]) + new), ("tx", b"\xab"),
                                ("rx", bytes([FETCH])), ("tx", new)])

    def normal(self, rows):
        """Rows with their field names sorted, without the diff (compared on its own)."""
        return [{k: v for k, v in dict(row, fields=sorted(row["fields"])).items()
                 if k != "diff"} for row in rows]

    def test_values_as_a_script_writes_them(self):
        # Each step starts from the record the step before left.
        tcp = self.layout.m["tcp"]
        steps = [
            (["mac=00-08-DC-0A-0B-0C"], dict(mac="00:08:dc:0a:0b:0c"), ["mac"]),
            (["mac=0.8.220.1.2.3"], dict(mac="00:08:dc:01:02:03"), ["mac"]),
            (["mac=0D:0E:0F"], dict(mac="0d:0e:0f"), ["mac"]),
            (["mode=tcp-client", "dhcp=off"], dict(mode="tcp-client", dhcp="off"),
             ["dhcp", "mode"]),
            (["dhcp=on", "port=0", "remote-port=65535"],
             dict(dhcp="on", port="0", remote_port="65535"), ["dhcp", "port", "remote_port"]),
            (["ip=192.168.7.52", "mask=255.255.255.255", "gateway=192.168.7.254",
              "remote-ip=0.0.0.0"],
             dict(mask="255.255.255.255", gateway="192.168.7.254", remote_ip="0.0.0.0"),
             ["gateway", "mask", "remote_ip"]),
            (["name=ABCDEFGHIJKLMNOP"], dict(name="ABCDEFGHIJKLMNOP"), ["name"]),
            (["name=Line 2, Cell \"A\""], dict(name='Line 2, Cell "A"'), ["name"]),
        ]
        raw = tcp.raw
        for args, change, fields in steps:
            with self.subTest(args=args):
                new = changed(raw, **change)
                done, wire = self.set_one("tcp", *args)
                self.assertStatus(done, 0)
                rows = self.normal(done.json())
                self.assertEqual([(r["ip"], r["result"], r["fields"]) for r in rows],
                                 [(tcp.ip, "changed", fields)])
                # A changed module is named by the MAC it carries after the store.
                self.assertEqual(rows[0]["mac"], record_json(new)["mac"])
                stores = [data for d, data in wire if d == "rx" and data[0] == STORE]
                self.assertEqual(stores, [bytes([STORE]) + new])
                raw = new

    def test_dry_run_and_no_verify(self):
        press = self.layout.m["press"]
        with self.subTest("--dry-run sends no store"):
            done, wire = self.set_one("press", "--dry-run", "name=Dry")
            self.assertStatus(done, 0)
            self.assertEqual(self.normal(done.json()),
                             [self.result("press", "would-change", ["name"])])
            self.assertEqual(done.json()[0]["diff"],
                             {"name": {"old": "Press-Line-1", "new": "Dry"}})
            self.assertEqual(wire, [("rx", bytes([FETCH])), ("tx", press.raw)])
        with self.subTest("a value it already has: unchanged, no store"):
            done, wire = self.set_one("press", "name=Press-Line-1", "baud=9600")
            self.assertStatus(done, 0)
            self.assertEqual(self.normal(done.json()), [self.result("press", "unchanged", [])])
            self.assertEqual(wire, [("rx", bytes([FETCH])), ("tx", press.raw)])
        with self.subTest("--no-verify: no read-back, so a store ignored is not seen"):
            deaf = self.layout.m["deaf"]
            new = changed(deaf.raw, name="Unheard")
            done, wire = self.set_one("deaf", "--no-verify", "name=Unheard")
            self.assertStatus(done, 0)
            self.assertEqual(self.normal(done.json()),
                             [self.result("deaf", "changed", ["name"])])
            self.assertEqual(wire, [("rx", bytes([FETCH])), ("tx", deaf.raw),
                                    ("rx", bytes([STORE]) + new), ("tx", b"\xab")])

    def test_failures_on_the_wire(self):
        cases = [
            ("ignores the store: the read-back differs", "deaf", [], "read-back differs",
             None),
            ("no acknowledgement", "noack", ["--retries", "0"], "not acknowledged", 1),
            ("no acknowledgement, stored 1 + retries times", "noack", ["--retries", "1"],
             "not acknowledged", 2),
            ("no reply to the fetch: nothing stored", "mute", ["--retries", "0"],
             NO_FETCH_REPLY, 0),
        ]
        for what, key, options, reason, stores in cases:
            with self.subTest(what):
                self.plant.reset()
                done, wire = self.set_one(key, *options, "name=Changed")
                self.assertStatus(done, 1)
                module = self.layout.m[key]
                # Without a reply the MAC is not known: null, not a made-up one.
                mac = None if reason == NO_FETCH_REPLY else module.mac
                self.assertEqual([(r["mac"], r["ip"], r["result"], r["reason"])
                                  for r in done.json()],
                                 [(mac, module.ip, "failed", reason)])
                sent = [data for d, data in wire if d == "rx" and data[0] == STORE]
                store = bytes([STORE]) + changed(self.layout.m[key].raw, name="Changed")
                if stores is None:  # stored at least once, perhaps again after the read-back
                    self.assertTrue(sent and set(sent) == {store}, sent)
                else:
                    self.assertEqual(sent, [store] * stores)
                self.assertIn(self.layout.m[key].ip, done.err)

    def test_bad_values_are_usage_errors_and_send_nothing(self):
        cases = [
            ("name=ABCDEFGHIJKLMNOPQ", "name"),          # 17 bytes: refused, not cut
            ("mode=serial", "mode"), ("mode=256", "mode"),
            ("dhcp=yes", "dhcp"), ("dhcp=1", "dhcp"),
            ("ip=192.168.7.256", "ip"), ("ip=192.168.7", "ip"), ("ip=1.2.3.4.5", "ip"),
            ("ip=127.0.0.1", "ip"), ("ip=192.168.007x.1", "ip"),
            ("remote-ip=255.1.1.1", "remote_ip"),
            ("mask=255.255.255.256", "mask"),
            ("gateway=0.0.0.0", "gateway"), ("gateway=192.168.7.255", "gateway"),
            ("port=65536", "port"), ("port=-1", "port"), ("remote-port=abc", "remote_port"),
            ("baud=9601", "baud"), ("baud=fast", "baud"),
            ("mac=00:08:dc:01:02", "mac"), ("mac=zz:08:dc:01:02:03", "mac"),
            ("mac=0.8.220.1.2.256", "mac"), ("mac=00:08:dc:32:00:3", "mac"),
            ("colour=red", "colour"), ("name", "name"),
        ]
        for argument, named in cases:
            with self.subTest(argument):
                mark = self.plant.log_mark()
                done = self.fleet("set", "--json", self.layout.m["press"].ip, argument)
                self.assertStatus(done, 2)
                self.assertIn(named, done.err)
                value = argument.partition("=")[2]
                if value:
                    self.assertIn(value, done.err)
                self.assertNothingSent(done, mark)

    def test_module_moved_to_another_address(self):
        # Where a module takes requests never changes in the simulator: the module that
        # answers at the new address stands for the moved one, holding the record stored.
        mover = Module("192.168.7.55", record("192.168.7.55", "Mover", mac="00:08:dc:4d:00:55"))
        moved = Module("192.168.7.56", changed(mover.raw, ip="192.168.7.56"))
        self.plant.start_sim(SmallPlant.SPARE, [mover, moved])
        self.addCleanup(self.plant.stop_sim, SmallPlant.SPARE)
        with self.subTest("read back from the new address"):
            mark = self.plant.log_mark()
            done = self.fleet("set", "--json", mover.ip, "ip=192.168.7.56")
            self.assertStatus(done, 0)
            self.assertEqual(len(done.json()), 1, done.out)
            row = done.json()[0]
            self.assertEqual((row["mac"], row["result"], row["fields"]),
                             (mover.mac, "changed", ["ip"]))
            self.assertEqual(row["ip"], moved.ip, "where it answers now")
            # Asked once before the store (who holds it: its own MAC), once to read back.
            self.assertEqual(self.exchanges(mark, moved.ip),
                             [("rx", bytes([FETCH])), ("tx", moved.raw)] * 2)
        with self.subTest("nobody at the new address"):
            mark = self.plant.log_mark()
            done = self.fleet("set", "--json", "--settle", "2", mover.ip, "ip=192.168.7.57")
            self.assertStatus(done, 1)
            row = done.json()[0]
            # Stored and acknowledged: a state of its own, with both addresses.
            self.assertEqual((row["mac"], row["ip"], row["new_ip"], row["result"],
                              row["reason"]),
                             (mover.mac, mover.ip, "192.168.7.57", "not-yet-seen",
                              "stored and acknowledged, not yet seen at the new address, "
                              "192.168.7.57"))
            read_backs = [r for r in self.plant.received_since(mark)
                          if r.dst[0] == "192.168.7.57" and r.data == bytes([FETCH])]
            self.assertGreaterEqual(len(read_backs), 2, "retried within --settle")


if __name__ == "__main__":
    unittest.main()
