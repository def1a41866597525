"""e2r-fleet backup, restore and apply: files written whole or not at all, records restored
byte for byte and only onto their own MAC, plans applied once (a second run sends no store),
--dry-run and --diff, the journal's roll-back, and malformed plans and backups refused before
anything is sent."""

import json
import re
import unittest

import harness
from fleet_plant import (FLEET_TOOL, STORE, Module, SmallPlantCase, SmallPlant, changed, record,
                         record_json)


def backup_text(raws):
    return json.dumps([record_json(raw) for raw in raws], indent=1)


def journal_entry(module, by="search"):
    """The journal's entry for `module` as it was, reached by the search at its address."""
    return dict(record_json(module.raw), reached={"by": by, "at": module.ip})


def by_mac(rows):
    """Result rows by MAC, their field names sorted and without the diff, which is compared
    on its own."""
    return sorted(({k: v for k, v in dict(row, fields=sorted(row.get("fields", []))).items()
                    if k != "diff"} for row in rows),
                  key=lambda row: row["mac"])


def diffs(rows):
    return {row["mac"]: row["diff"] for row in rows if row.get("diff")}


class FilesCase(SmallPlantCase):
    def row(self, key, result, fields=(), reason=None, raw=None):
        module = self.m[key]
        row = {"mac": module.mac, "ip": module.ip, "result": result, "fields": sorted(fields)}
        if reason is not None:
            row["reason"] = reason
        return row

    def stored(self, mark):
        """{module address: [the 48 bytes of each store it received]} since `mark`."""
        got = {}
        for r in self.plant.stores_since(mark):
            got.setdefault(r.dst[0], []).append(r.data[1:])
        return got

    def folder(self, name):
        path = self.plant.tmpdir / name
        path.mkdir()
        return path


@harness.skip_unless_ready(FLEET_TOOL, harness.SIM)
class BackupTest(FilesCase):
    def test_backup_of_given_addresses(self):
        keys = ("press", "odd", "p120", "r11")
        out = self.plant.tmpdir / "given.json"
        with self.subTest("to a file"):
            done = self.fleet("backup", *(self.m[k].ip for k in keys),
                              "--out", self.plant.path(out))
            self.assertStatus(done, 0)
            self.assertEqual(sorted(json.loads(out.read_text()), key=lambda r: r["raw"]),
                             sorted((record_json(self.m[k].raw) for k in keys),
                                    key=lambda r: r["raw"]))
        with self.subTest("to standard output"):
            done = self.fleet("backup", *(self.m[k].ip for k in keys))
            self.assertStatus(done, 0)
            self.assertEqual(done.json(), json.loads(out.read_text()))

    def test_backup_of_a_scan_names_what_it_could_not_fetch(self):
        out = self.plant.tmpdir / "scan.json"
        mark = self.plant.log_mark()
        done = self.fleet("backup", "--retries", "0", "--out", self.plant.path(out))
        self.assertStatus(done, 1)
        # Everything the search found that answers a fetch at the address it gave; the
        # address two MACs share is not fetched at all.
        fetched = ("press", "odd", "tcp", "twin_a", "noack", "deaf", "p50", "p120",
                   "twin_b", "p3200")
        self.assertEqual(sorted(json.loads(out.read_text()), key=lambda r: r["raw"]),
                         sorted((record_json(self.m[k].raw) for k in fetched),
                                key=lambda r: r["raw"]))
        for key in ("mute", "late", "mismatch", "dup1", "outside"):
            self.assertIn(self.m[key].ip, done.err, key)
        self.assertEqual([r for r in self.plant.received_since(mark)
                          if r.dst[0] == "192.168.7.90"], [])

    def test_a_file_that_cannot_be_written_leaves_nothing(self):
        folder = self.folder("unwritable")
        target = folder / "taken"
        target.mkdir()  # a folder by the output's name: the rename onto it fails
        # Paths the system refuses even to look at, outside the folder that is checked.
        loop = self.plant.tmpdir / "loop"
        if not loop.is_symlink():
            loop.symlink_to(loop)
        cases = [("the name is a folder", target),
                 ("the folder does not exist", folder / "missing" / "backup.json"),
                 ("a name longer than the system allows", folder / ("n" * 300)),
                 ("a loop of links on the way", loop / "backup.json")]
        for what, path in cases:
            with self.subTest(what):
                done = self.fleet("backup", self.m["press"].ip, "--out", self.plant.path(path))
                self.assertStatus(done, 2)
                self.assertIn(path.name, done.err)
                self.assertEqual(sorted(p.name for p in folder.iterdir()), ["taken"])
                self.assertEqual(list(target.iterdir()), [])

    def test_a_failed_backup_keeps_the_file_it_would_replace(self):
        folder = self.folder("keep")
        out = folder / "backup.json"
        out.write_text("old\n")
        done = self.fleet("backup", "192.168.7.91", "--retries", "0", "--out",
                          self.plant.path(out))
        self.assertStatus(done, 1)
        self.assertIn("192.168.7.91", done.err)
        # What it got (nothing) is written whole, or the old file is kept: never half a file.
        text = out.read_text()
        self.assertTrue(text == "old\n" or json.loads(text) == [], text)
        self.assertEqual([p.name for p in folder.iterdir()], ["backup.json"])


@harness.skip_unless_ready(FLEET_TOOL, harness.SIM)
class RestoreTest(FilesCase):
    def test_restore_stores_the_raw_bytes_once(self):
        # The backup holds records other than the modules' own (their MACs kept): names,
        # an unknown mode, reserved bytes that only `raw` carries.
        new = {"press": changed(self.m["press"].raw, name="From-Backup", baud="1200"),
               "p50": bytes(self.m["p50"].raw[:42]) + b"\x09\x03\x00\xfe\xed\x05",
               "r10": changed(self.m["r10"].raw, remote_port="9")}
        backup = self.file("backup.json", backup_text(new.values()))
        with self.subTest("stores and verifies"):
            mark = self.plant.log_mark()
            done = self.fleet("restore", self.plant.path(backup), "--json",
                              "--range", "172.16.9.0/24")
            self.assertStatus(done, 0)
            fields = {"press": ["baud", "name"], "p50": ["mode"], "r10": ["remote_port"]}
            got = by_mac(done.json())
            self.assertEqual([(r["mac"], r["ip"], r["result"]) for r in got],
                             [(self.m[k].mac, self.m[k].ip, "changed")
                              for k in sorted(new, key=lambda k: self.m[k].mac)])
            for row in got:
                key = next(k for k in new if self.m[k].mac == row["mac"])
                for name in fields[key]:
                    self.assertIn(name, row["fields"])
            self.assertEqual(self.stored(mark), {self.m[k].ip: [raw] for k, raw in new.items()})
        with self.subTest("a second restore is unchanged and stores nothing"):
            mark = self.plant.log_mark()
            done = self.fleet("restore", self.plant.path(backup), "--json",
                              "--range", "172.16.9.0/24")
            self.assertStatus(done, 0)
            self.assertEqual(by_mac(done.json()), by_mac(
                self.row(k, "unchanged") for k in new))
            self.assertEqual(self.stored(mark), {})

    def test_only_dry_run_and_not_found(self):
        new_press = changed(self.m["press"].raw, name="Only-This")
        new_tcp = changed(self.m["tcp"].raw, name="Not-This")
        stranger = record("192.168.7.99", "Stranger", mac="00:08:dc:de:ad:99")
        backup = self.file("mixed.json", backup_text([new_press, new_tcp, stranger]))
        for what, options, want, status, stores in [
            ("--only with a MAC written with dashes in capitals",
             ["--only", "00-08-DC-01-02-32"],
             [self.row("press", "changed", ["name"])], 0, {self.m["press"].ip: [new_press]}),
            ("--dry-run", ["--dry-run", "--only", "00:08:dc:01:02:32"],
             [self.row("press", "would-change", ["name"])], 0, {}),
        ]:
            with self.subTest(what):
                self.plant.reset()
                mark = self.plant.log_mark()
                done = self.fleet("restore", self.plant.path(backup), "--json", *options)
                self.assertStatus(done, status)
                self.assertEqual(by_mac(done.json()), by_mac(want))
                self.assertEqual(self.stored(mark), stores)
        with self.subTest("a MAC nobody answers with is not-found, status 1"):
            self.plant.reset()
            mark = self.plant.log_mark()
            done = self.fleet("restore", self.plant.path(backup), "--json")
            self.assertStatus(done, 1)
            rows = {r["mac"]: r for r in done.json()}
            self.assertEqual(rows["00:08:dc:de:ad:99"]["result"], "not-found")
            self.assertIn("reason", rows["00:08:dc:de:ad:99"])
            self.assertEqual(rows[self.m["tcp"].mac]["result"], "changed")
            self.assertEqual(self.stored(mark), {self.m["press"].ip: [new_press],
                                                 self.m["tcp"].ip: [new_tcp]})
            self.assertIn("00:08:dc:de:ad:99", done.err)

    def test_never_onto_another_mac(self):
        # A unit that replaced a broken one: the backup's record has the broken unit's MAC.
        broken = record(self.m["tcp"].ip, "Broken-Unit", mac="00:08:dc:0b:0b:0b")
        backup = self.file("broken.json", backup_text([broken]))
        with self.subTest("--to without --force: refused, nothing stored"):
            mark = self.plant.log_mark()
            done = self.fleet("restore", self.plant.path(backup), "--json", "--to",
                              self.m["tcp"].ip)
            self.assertNotEqual(done.status, 0, done.describe())
            self.assertEqual(self.stored(mark), {})
            self.assertIn(self.m["tcp"].mac, done.err + done.out)
        with self.subTest("by scan: the MAC is not found, nothing stored"):
            mark = self.plant.log_mark()
            done = self.fleet("restore", self.plant.path(backup), "--json")
            self.assertStatus(done, 1)
            self.assertEqual([r["result"] for r in done.json()], ["not-found"])
            self.assertEqual(self.stored(mark), {})
        with self.subTest("--force --to stores it onto that address whatever its MAC"):
            mark = self.plant.log_mark()
            done = self.fleet("restore", self.plant.path(backup), "--json", "--force",
                              "--to", self.m["tcp"].ip)
            self.assertStatus(done, 0)
            self.assertEqual([r["result"] for r in done.json()], ["changed"])
            self.assertEqual(self.stored(mark), {self.m["tcp"].ip: [broken]})

    def test_shared_address_is_neither_fetched_nor_stored(self):
        backup = self.file("dup.json", backup_text(
            [changed(self.m["dup1"].raw, name="Dup-Changed"),
             changed(self.m["press"].raw, name="Press-Changed")]))
        mark = self.plant.log_mark()
        done = self.fleet("restore", self.plant.path(backup), "--json")
        self.assertStatus(done, 1)
        rows = {r["mac"]: r for r in done.json()}
        self.assertEqual((rows[self.m["dup1"].mac]["result"], rows[self.m["dup1"].mac]["reason"]),
                         ("failed", "duplicate-ip"))
        self.assertEqual(rows[self.m["press"].mac]["result"], "changed")
        self.assertEqual([r for r in self.plant.received_since(mark)
                          if r.dst[0] == "192.168.7.90"], [])


PLAN_CSV = ("\ufeffmac,name,remote-ip,baud,dhcp\r\n"
            "00:08:dc:01:02:32,\"Press, Line \"\"2\"\"\",,,\r\n"       # press: name
            "00-08-DC-A8-07-34,,192.168.7.9,19200,\r\n"                # tcp: remote-ip, baud
            "0.8.220.20.0.50,Oven-1,,,off\r\n"                         # p50: as it is
            "00:08:dc:14:01:14,,,,on\r\n")                             # p120: dhcp


def plan_changes(m):
    return {"press": changed(m["press"].raw, name='Press, Line "2"'),
            "tcp": changed(m["tcp"].raw, remote_ip="192.168.7.9", baud="19200"),
            "p120": changed(m["p120"].raw, dhcp="on")}


DIFF_LINES = sorted(['    name: Press-Line-1 -> Press, Line "2"',
                     "    remote_ip: 192.168.7.1 -> 192.168.7.9",
                     "    baud: 115200 -> 19200",
                     "    dhcp: off -> on"])

PLAN_JSON = json.dumps([
    {"mac": "00:08:dc:01:02:32", "name": 'Press, Line "2"'},
    {"mac": "00:08:dc:a8:07:34", "remote-ip": "192.168.7.9", "baud": 19200},
    {"mac": "00:08:dc:14:00:32", "name": "Oven-1", "dhcp": "off"},
    {"mac": "00:08:dc:14:01:14", "dhcp": "on"}])


@harness.skip_unless_ready(FLEET_TOOL, harness.SIM)
class ApplyTest(FilesCase):
    def apply(self, plan, *options, cwd=None, run=1):
        journal = self.plant.tmpdir / f"journal-{self.id().rsplit('.', 1)[-1]}-{run}.json"
        if journal.exists():
            journal.unlink()
        done = self.fleet("apply", self.plant.path(plan), "--json",
                          "--journal", self.plant.path(journal), *options, cwd=cwd)
        return done, journal

    def expected_results(self, result="changed"):
        fields = {"press": ["name"], "tcp": ["baud", "remote_ip"], "p120": ["dhcp"]}
        return by_mac([self.row(k, result, f) for k, f in fields.items()]
                      + [self.row("p50", "unchanged")])

    def test_plan_applied_twice_then_rolled_back(self):
        for form, text in (("csv", PLAN_CSV), ("json", PLAN_JSON)):
            with self.subTest(form):
                self.plant.reset()
                plan = self.file(f"plan.{form}", text)
                new = plan_changes(self.m)
                mark = self.plant.log_mark()
                done, journal = self.apply(plan)
                self.assertStatus(done, 0)
                self.assertEqual(by_mac(done.json()), self.expected_results())
                self.assertEqual(self.stored(mark), {self.m[k].ip: [raw]
                                                     for k, raw in new.items()})
                # The journal holds the records as they were before the first store, and
                # how each module was reached.
                kept = {r["mac"]: r for r in json.loads(journal.read_text())}
                for key in new:
                    self.assertEqual(kept[self.m[key].mac], journal_entry(self.m[key]))

                mark = self.plant.log_mark()
                again, second_journal = self.apply(plan, run=2)
                self.assertStatus(again, 0)
                self.assertFalse(second_journal.exists(), "nothing to store, no journal")
                self.assertEqual(by_mac(again.json()), by_mac(
                    self.row(k, "unchanged") for k in ("press", "tcp", "p50", "p120")))
                self.assertEqual(self.stored(mark), {}, "the second apply stores nothing")

                mark = self.plant.log_mark()
                back = self.fleet("restore", self.plant.path(journal), "--json")
                self.assertStatus(back, 0)
                self.assertEqual(self.stored(mark), {self.m[k].ip: [self.m[k].raw]
                                                     for k in new})
                # The modules hold their first bytes again.
                got = self.fleet("get", "--json", *(self.m[k].ip for k in new))
                self.assertStatus(got, 0)
                self.assertEqual(sorted(r["raw"] for r in got.json()),
                                 sorted(self.m[k].raw.hex() for k in new))

    def test_dry_run_and_diff(self):
        plan = self.file("plan.csv", PLAN_CSV)
        with self.subTest("--dry-run: would-change with old and new values, no store"):
            mark = self.plant.log_mark()
            done, journal = self.apply(plan, "--dry-run")
            self.assertStatus(done, 0)
            self.assertEqual(by_mac(done.json()), self.expected_results("would-change"))
            self.assertEqual(diffs(done.json()), {
                self.m["press"].mac: {"name": {"old": "Press-Line-1",
                                               "new": 'Press, Line "2"'}},
                self.m["tcp"].mac: {"remote_ip": {"old": "192.168.7.1", "new": "192.168.7.9"},
                                    "baud": {"old": "115200", "new": "19200"}},
                self.m["p120"].mac: {"dhcp": {"old": "off", "new": "on"}}})
            self.assertEqual(self.stored(mark), {})
            self.assertFalse(journal.exists(), "no store, no journal")
        with self.subTest("--dry-run in a table shows old and new values"):
            done = self.fleet("apply", self.plant.path(plan), "--dry-run")
            self.assertStatus(done, 0)
            self.assertEqual(self.diff_lines(done), DIFF_LINES)
        with self.subTest("--diff shows them for the changes made"):
            mark = self.plant.log_mark()
            done = self.fleet("apply", self.plant.path(plan), "--diff", "--journal",
                              self.plant.path(self.plant.tmpdir / "diff.json"))
            self.assertStatus(done, 0)
            self.assertEqual(self.diff_lines(done), DIFF_LINES)
            self.assertEqual(len(self.stored(mark)), 3)

    def diff_lines(self, done):
        """The table's lines of old and new values ("    FIELD: OLD -> NEW"), sorted."""
        return sorted(line.rstrip("\r") for line in done.out.splitlines()
                      if line.startswith("    "))

    def test_failures_and_not_found(self):
        plan = self.file("bad-modules.csv", "mac,name\n"
                         "00:08:dc:a8:07:50,No-Ack-2\n"      # noack
                         "00:08:dc:a8:07:51,Deaf-2\n"        # deaf
                         "00:08:dc:a8:07:46,Mute-2\n"        # mute
                         "00:08:dc:00:00:91,Dup-2\n"         # dup1
                         "00:08:dc:de:ad:00,Nobody\n"
                         "00:08:dc:01:02:32,Press-2\n")
        mark = self.plant.log_mark()
        done, _ = self.apply(plan, "--retries", "0")
        self.assertStatus(done, 1)
        rows = {r["mac"]: r for r in done.json()}
        want = {"00:08:dc:a8:07:50": ("failed", "not acknowledged"),
                "00:08:dc:a8:07:51": ("failed", "read-back differs"),
                "00:08:dc:a8:07:46": ("failed", "no reply to the fetch"),
                "00:08:dc:00:00:91": ("failed", "duplicate-ip"),
                "00:08:dc:01:02:32": ("changed", None)}
        self.assertEqual({mac: (r["result"], r.get("reason")) for mac, r in rows.items()
                          if mac in want}, want)
        self.assertEqual(rows["00:08:dc:de:ad:00"]["result"], "not-found")
        self.assertEqual(sorted(self.stored(mark)),
                         sorted([self.m[k].ip for k in ("noack", "deaf", "press")]))
        for text in ("00:08:dc:de:ad:00", "not acknowledged", "read-back differs"):
            self.assertIn(text, done.err)

    def test_journal_before_the_first_store_and_stores_in_parallel(self):
        # Acknowledgements 1 s late: the stores are all out before the first one comes.
        slow = [Module(f"192.168.7.{n}", record(f"192.168.7.{n}", f"Slow-{n}"),
                       {"store_delay_ms": 1000}) for n in (55, 56, 57)]
        self.plant.start_sim(SmallPlant.SPARE, slow)
        self.addCleanup(self.plant.stop_sim, SmallPlant.SPARE)
        plan = self.file("slow.csv", "mac,baud\n" + "".join(f"{x.mac},2400\n" for x in slow))
        journal = self.plant.tmpdir / "slow-journal.json"
        sim = self.plant.sims[SmallPlant.SPARE]
        proc = self.plant.start_fleet("apply", self.plant.path(plan), "--json", "--journal",
                                      self.plant.path(journal))
        self.addCleanup(proc.kill)
        try:
            sim.wait_log(lambda log: any(r.direction == "rx" and r.data[:1] == bytes([STORE])
                                         for r in log), timeout=30, what="the first store")
            # The store is on the wire: the journal is there already, whole.
            self.assertEqual(sorted(json.loads(journal.read_text()), key=lambda r: r["ip"]),
                             [journal_entry(x) for x in slow])
        finally:
            done = proc.finish(60)
        self.assertStatus(done, 0)
        self.assertEqual(by_mac(done.json()), by_mac(
            {"mac": x.mac, "ip": x.ip, "result": "changed", "fields": ["baud"]} for x in slow))
        kinds = [("store" if r.data[:1] == bytes([STORE]) else "ack")
                 for r in sim.log() if r.data[:1] in (bytes([STORE]), b"\xab")]
        self.assertEqual(kinds, ["store"] * 3 + ["ack"] * 3)

    def test_no_store_without_a_journal(self):
        plan = self.file("one-more.csv", "mac,name\n00:08:dc:01:02:32,Unjournaled\n")
        journal = self.plant.tmpdir / "no-such-folder" / "journal.json"
        mark = self.plant.log_mark()
        done = self.fleet("apply", self.plant.path(plan), "--json", "--journal",
                          self.plant.path(journal))
        self.assertStatus(done, 2)
        self.assertIn("journal.json", done.err)
        self.assertEqual(self.stored(mark), {}, "no roll-back kept, so nothing stored")
        self.assertFalse(journal.parent.exists())

    def test_default_journal_in_the_current_folder(self):
        folder = self.folder("work")
        plan = self.file("one.csv", "mac,name\n00:08:dc:01:02:32,Journaled\n")
        done = self.fleet("apply", self.plant.path(plan), "--json", cwd=folder)
        self.assertStatus(done, 0)
        names = [p.name for p in folder.iterdir()]
        self.assertEqual(len(names), 1, names)
        # UTC to the millisecond, and no character that a Windows file name refuses.
        self.assertRegex(names[0], r"^e2r-fleet-journal-\d{8}T\d{6}\.\d{3}Z\.json$")
        kept = json.loads((folder / names[0]).read_text())
        self.assertEqual(kept, [journal_entry(self.m["press"])])


def line(n):
    """How a message names line `n` of a file: "line 3" or "FILE:3"."""
    return re.compile(rf"(?i)(\bline |:){n}\b")


def entry(n):
    """How a message names entry `n` (counted from 1) of a JSON file."""
    return re.compile(rf"(?i)\bentry {n}\b")


FOLDER = object()  # a folder by the file's name, instead of its text

MALFORMED_PLANS = [
    # (what, file name, text, what the message names)
    ("no mac column", "nomac.csv", "name,baud\nA,9600\n", "mac"),
    ("an unknown column", "column.csv", "mac,colour\n00:08:dc:01:02:32,red\n", "colour"),
    ("a bad value on line 3", "value.csv",
     "mac,name\n00:08:dc:01:02:32,Fine\n00:08:dc:a8:07:34,ABCDEFGHIJKLMNOPQ\n", line(3)),
    ("a bad MAC on line 2", "mac.csv", "mac,name\n00:08:dc:01:02,Short\n", line(2)),
    ("a MAC twice", "twice.csv",
     "mac,name\n00:08:dc:01:02:32,A\n00-08-dc-01-02-32,B\n", line(3)),
    ("an unterminated quote on line 2", "quote.csv", "mac,name\n00:08:dc:01:02:32,\"A\n",
     line(2)),
    ("a line end inside a quoted name, in the row that starts on line 3", "multiline.csv",
     "mac,name\n00:08:dc:a8:07:34,Fine\n00:08:dc:01:02:32,\"Two\nLines\"\n", line(3)),
    ("more cells than the header", "cells.csv", "mac,name\n00:08:dc:01:02:32,A,B\n",
     line(2)),
    ("a port out of range on line 2", "port.csv", "mac,port\n00:08:dc:01:02:32,65536\n",
     "65536"),
    ("JSON that is not an array", "object.json", '{"mac": "00:08:dc:01:02:32"}', "array"),
    ("a JSON entry without mac", "nomac.json",
     '[{"mac": "00:08:dc:01:02:32", "name": "A"}, {"name": "B"}]', entry(2)),
    ("a JSON entry with an unknown field", "field.json",
     '[{"mac": "00:08:dc:01:02:32", "colour": "red"}]', "colour"),
    ("a JSON entry with a bad value", "badvalue.json",
     '[{"mac": "00:08:dc:01:02:32", "gateway": "0.0.0"}]', "gateway"),
    ("a JSON entry with a field twice", "twice.json",
     '[{"mac": "00:08:dc:01:02:32", "name": "A", "name": "B"}]', "entry 1: \"name\" appears twice"),
    ("JSON cut short", "cut.json", '[{"mac": "00:08:dc:01:02:32", "name": ', "cut.json"),
    ("an empty file", "empty.csv", "", "empty.csv"),
    ("a folder", "plans", FOLDER, "plans: it is a folder"),
    # Bytes from the file are shown, never written to the terminal as they are.
    ("a value with terminal control bytes", "escape.csv",
     "mac,name\n00:08:dc:01:02:32,\x1b]0;owned\x07\n", "line 2: invalid value for name: "
     '"\\x1b]0;owned\\x07"'),
]

GOOD = record_json(record("192.168.7.50", "Press-Line-1", mac="00:08:dc:01:02:32"))
RAW = GOOD["raw"]
MALFORMED_BACKUPS = [
    ("not JSON", "text.json", "mac,name\n", "text.json"),
    ("not an array", "object.json", json.dumps(GOOD), "array"),
    ("an entry without raw", "noraw.json",
     json.dumps([GOOD, {"mac": "00:08:dc:01:02:33"}]), entry(2)),
    ("raw of 95 digits", "short.json", json.dumps([GOOD, dict(GOOD, raw=RAW[:-1])]),
     entry(2)),
    ("raw with a letter that is no hex digit", "letter.json",
     json.dumps([dict(GOOD, raw="g" + RAW[1:])]), "raw"),
    ("a mac that is not the one in raw", "othermac.json",
     json.dumps([dict(GOOD, mac="00:08:dc:01:02:33")]), entry(1)),
    # raw is what is restored: a field edited beside it is named, never dropped unseen.
    ("a name edited beside raw", "edited.json",
     json.dumps([GOOD, dict(GOOD, mac="00:08:dc:01:02:32", name="Edited")]),
     'entry 2: "name" is "Edited", but "raw" holds "Press-Line-1"'),
    ("a port edited beside raw", "port.json", json.dumps([dict(GOOD, port=4002)]),
     'entry 1: "port" is 4002, but "raw" holds 1021'),
    ("an unknown key", "colour.json", json.dumps([dict(GOOD, colour="red")]),
     'entry 1: unknown key "colour"'),
    ("a journal's reached without its address", "reached.json",
     json.dumps([dict(GOOD, reached={"by": "sweep"})]), 'entry 1: "reached" needs'),
    ("a missing file", "missing.json", None, "missing.json"),
    ("a folder", "backups", FOLDER, "backups: it is a folder"),
]


@harness.skip_unless_ready(FLEET_TOOL, harness.SIM)
class MalformedFilesTest(FilesCase):
    def setUp(self):
        self.m = self.layout.m

    def check_refused(self, command, cases):
        for what, name, text, named in cases:
            with self.subTest(what):
                path = self.plant.tmpdir / name
                if text is FOLDER:
                    path.mkdir(exist_ok=True)
                elif text is not None:
                    self.file(name, text)
                mark = self.plant.log_mark()
                done = self.fleet(command, self.plant.path(path), "--json")
                self.assertStatus(done, 2)
                if isinstance(named, re.Pattern):
                    self.assertRegex(done.err, named)
                else:
                    self.assertIn(named, done.err)
                self.assertNothingSent(done, mark)

    def test_malformed_plans(self):
        self.check_refused("apply", MALFORMED_PLANS)

    def test_malformed_backups(self):
        self.check_refused("restore", MALFORMED_BACKUPS)

    def test_set_and_restore_usage_errors(self):
        backup = self.file("good.json", backup_text([self.m["press"].raw]))
        for what, args, named in [
            ("--only with a bad MAC", ["restore", self.plant.path(backup), "--only",
                                       "00:08:dc:01:02"], "00:08:dc:01:02"),
            ("--to with a bad address", ["restore", self.plant.path(backup), "--to",
                                         "192.168.7.300"], "192.168.7.300"),
            ("set without a field", ["set", "192.168.7.50"], "FIELD=VALUE is required"),
            ("an unknown command", ["blink", "192.168.7.50"], "blink"),
            ("backup of named modules and a range", ["backup", "192.168.7.50", "--range",
                                                     "172.16.9.0/24"], "not both"),
        ]:
            with self.subTest(what):
                mark = self.plant.log_mark()
                done = self.fleet(*args)
                self.assertStatus(done, 2)
                self.assertIn(named, done.err)
                self.assertNothingSent(done, mark)


if __name__ == "__main__":
    unittest.main()
