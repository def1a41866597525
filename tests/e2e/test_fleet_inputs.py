"""e2r-fleet's inputs and its words about them: --hosts files given more than once and
holding CIDR blocks, --range of one address, each address swept once; messages that quote
at most about 80 bytes of a value, JSON errors with line and column, a plan's format judged
by its content; restore --to --force's warning and --keep-mac; the help's words."""

import json
import unittest

import harness
from fleet_plant import (FETCH, FLEET_TOOL, Module, PlantCase, PlantHost, record,
                         record_json)

ELLIPSIS = "\u2026"


@harness.skip_unless_ready(FLEET_TOOL, harness.SIM)
class InputsTest(PlantCase):
    @classmethod
    def make_hosts(cls):
        cls.press = Module("192.168.7.50", record("192.168.7.50", "Press-Line-1",
                                                  mac="00:08:dc:01:02:32"))
        cls.r10 = Module("172.16.9.10", record("172.16.9.10", "Routed-1"))
        cls.r11 = Module("172.16.9.11", record("172.16.9.11", "Routed-2"))
        cls.ROUTED = 1
        return [PlantHost("lan", ("192.168.7.50/24",), [cls.press]),
                PlantHost("routed", ("172.16.9.10/24", "172.16.9.11/24", "172.16.9.12/24"),
                          [cls.r10, cls.r11], gateway="172.16.9.1")]

    def setUp(self):
        self.plant.reset()

    def fetches_to(self, mark):
        """{routed address: fetch requests it got} since `mark`."""
        got = {}
        for r in self.plant.sims[self.ROUTED].log()[mark.get(self.ROUTED, 0):]:
            if r.direction == "rx" and r.data == bytes([FETCH]):
                got[r.dst[0]] = got.get(r.dst[0], 0) + 1
        return got

    def test_hosts_files_with_blocks_and_a_range_of_one_address_sweep_each_once(self):
        first = self.file("first.txt", "172.16.9.10/31  # both routed modules\n")
        second = self.file("second.txt", "# again, and one more\n172.16.9.11\n172.16.9.12\n")
        mark = self.plant.log_mark()
        done = self.fleet("scan", "--json", "--hosts", self.plant.path(first), "--hosts",
                          self.plant.path(second), "--range", "172.16.9.10")
        self.assertStatus(done, 0)
        swept = sorted((r["ip"], r["mac"]) for r in done.json() if r["source"] == "sweep")
        self.assertEqual(swept, [(self.r10.ip, self.r10.mac), (self.r11.ip, self.r11.mac)])
        self.assertEqual(self.fetches_to(mark),
                         {"172.16.9.10": 1, "172.16.9.11": 1, "172.16.9.12": 1})

    def test_refused_inputs_name_what_and_where_and_send_nothing(self):
        wide = self.file("wide.txt", "172.16.9.10\n10.0.0.0/15\n")
        long_cell = self.file("long.csv", "mac,name\n00:08:dc:01:02:32," + "N" * 1_000_000 + "\n")
        json_comma = self.file("comma.json", '[\n {"mac": "00:08:dc:01:02:32",}\n]\n')
        csv_named_json = self.file("plan.json", "mac,colour\n00:08:dc:01:02:32,red\n")
        short_mac = self.file("mac.csv", "MAC,Name\n00:08:dc:32:00:3,A\n")
        for what, args, said in [
            ("a block wider than a /16 in a hosts file",
             ["scan", "--hosts", self.plant.path(wide)], "10.0.0.0/15"),
            ("a 1 MB cell, quoted for 80 bytes",
             ["apply", self.plant.path(long_cell)],
             'read as CSV, line 2: invalid value for name: "' + "N" * 80 + ELLIPSIS + '": '
             "1000000 bytes, a name holds at most 16"),
            ("JSON that breaks, by line and column",
             ["apply", self.plant.path(json_comma)], "read as JSON, line 2, column 30: "),
            ("CSV in a file called .json is read as CSV",
             ["apply", self.plant.path(csv_named_json)],
             'read as CSV, line 1: unknown column "colour"'),
            ("a MAC part of one hex digit",
             ["apply", self.plant.path(short_mac)],
             'read as CSV, line 2: invalid MAC "00:08:dc:32:00:3"'),
            # Within the 32,767 characters of a Windows command line.
            ("a 10 kB argument", ["set", "192.168.7.50", "name=" + "N" * 10_000],
             '"' + "N" * 80 + ELLIPSIS + '"'),
        ]:
            with self.subTest(what):
                mark = self.plant.log_mark()
                done = self.fleet(*args)
                self.assertStatus(done, 2)
                self.assertIn(said, done.err)
                self.assertLess(len(done.stderr), 1000, "the value is not echoed whole")
                self.assertNothingSent(done, mark)

    def test_restore_onto_a_replaced_unit(self):
        press = self.press
        broken = record(press.ip, "Broken-Unit", mac="00:08:dc:0b:0b:0b", port=4002)
        elsewhere = record("192.168.7.98", "Broken-Unit", mac="00:08:dc:0b:0b:0b", port=4002)
        with self.subTest("--force: a warning that the unit takes the record's MAC and address"):
            backup = self.file("broken.json", json.dumps([record_json(broken)]))
            mark = self.plant.log_mark()
            done = self.fleet("restore", self.plant.path(backup), "--json", "--force", "--to",
                              press.ip)
            self.assertStatus(done, 0)
            self.assertIn("warning: the module at 192.168.7.50 takes the MAC 00:08:dc:0b:0b:0b "
                          "and the address 192.168.7.50 of the record", done.err)
            self.assertIn("--keep-mac", done.err)
            self.assertEqual([r.data[1:] for r in self.plant.stores_since(mark)], [broken])
        self.plant.reset()
        with self.subTest("--keep-mac: the unit keeps its MAC and address, takes the rest"):
            backup = self.file("elsewhere.json", json.dumps([record_json(elsewhere)]))
            mark = self.plant.log_mark()
            done = self.fleet("restore", self.plant.path(backup), "--json", "--force",
                              "--keep-mac", "--to", press.ip)
            self.assertStatus(done, 0)
            self.assertNotIn("warning", done.err)
            kept = bytearray(elsewhere)
            kept[16:20] = press.raw[16:20]
            kept[30:36] = press.raw[30:36]
            self.assertEqual([r.data[1:] for r in self.plant.stores_since(mark)], [bytes(kept)])
            self.assertEqual([(r["mac"], r["ip"], r["result"]) for r in done.json()],
                             [(press.mac, press.ip, "changed")])
        with self.subTest("--keep-mac without --force: a usage error, nothing sent"):
            mark = self.plant.log_mark()
            done = self.fleet("restore", self.plant.path(backup), "--keep-mac", "--to",
                              press.ip)
            self.assertStatus(done, 2)
            self.assertIn("--keep-mac goes with --to ADDR --force", done.err)
            self.assertNothingSent(done, mark)

    def test_help_speaks_of_counts_and_of_what_is_resent(self):
        helps = {}
        for command in ("scan", "get", "backup", "set", "apply"):
            done = self.fleet(command, "--help")
            self.assertStatus(done, 0)
            helps[command] = done.out
        self.assertRegex(helps["scan"], r"--expect COUNT ")
        self.assertNotIn("UINT", helps["scan"] + helps["backup"])
        for command in ("scan", "get", "backup"):
            self.assertIn("Re-sends of a fetch that got no answer", helps[command])
        for command in ("set", "apply"):
            self.assertIn("Re-sends of a fetch or store that got no answer", helps[command])
        self.assertRegex(helps["scan"], r"--hosts FILE .*repeatable")


if __name__ == "__main__":
    unittest.main()
