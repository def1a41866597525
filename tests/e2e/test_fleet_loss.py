"""e2r-fleet on a network that loses and delays datagrams: nftables in the tool host (replies
lost one by one) and in a module host (a segment's broadcast lost), first deterministically
(the first datagram of its kind from each sender), then at random (`numgen random`) with
assertions that hold with overwhelming probability; modules that answer 200 to 800 ms late.
Every result is compared with what the modules hold (their simulators' logs)."""

import json
import re
import shutil
import unittest
from contextlib import contextmanager

import harness
from fleet_plant import (FLEET_TOOL, LAN_INTERFACE, PLANT_INTERFACE, STORE, Module, PlantCase,
                         PlantHost, changed, plant_module, record, record_json)

LAN, PLANT, SEGMENT = 0, 1, 2  # the module hosts
SIZE = 100                     # modules on each of the two big hosts
NFT = shutil.which("nft") or "/usr/sbin/nft"

# The search request by its one byte (a fetch request is one byte too); its reply and a
# record by their UDP lengths (8 bytes of header).
SEARCH_REQUEST = "udp dport 1021 @th,64,8 0x76"
SEARCH_REPLY, RECORD_REPLY = 34, 56

# Each sender's first datagram of one length is lost, the rest pass: a set of the senders
# seen so far, as deterministic as loss gets.
FIRST_OF_EACH = """
table inet loss {{
  set seen {{ type ipv4_addr; flags dynamic; }}
  chain input {{ type filter hook input priority 0; policy accept;
    {match} ip saddr @seen accept
    {match} add @seen {{ ip saddr }} drop
  }}
}}
"""
RULES = """
table inet loss {{
  chain input {{ type filter hook input priority 0; policy accept;
    {rules}
  }}
}}
"""


def random_loss(match, percent):
    return RULES.format(rules=f"{match} numgen random mod 100 < {percent} drop")


def hosts():
    lan = [Module(f"192.168.7.{100 + i}", record(f"192.168.7.{100 + i}", f"L-{i}"))
           for i in range(SIZE)]
    plant = [Module(f"10.20.1.{i}", plant_module(f"10.20.1.{i}", f"P-{i}"))
             for i in range(SIZE)]
    segment = [Module(f"192.168.7.{200 + i}", record(f"192.168.7.{200 + i}", f"S-{i}"))
               for i in range(6)]
    return [PlantHost("lan", tuple(f"{m.ip}/24" for m in lan), lan),
            PlantHost("plant", tuple(f"{m.ip}/22" for m in plant), plant),
            PlantHost("lan", tuple(f"{m.ip}/24" for m in segment), segment)]


@harness.skip_unless_ready(FLEET_TOOL, harness.SIM)
@unittest.skipUnless(shutil.which("nft") or shutil.which("/usr/sbin/nft"),
                     "needs nftables (nft): scripts/ensure-packages installs it")
class LossTest(PlantCase):
    @classmethod
    def make_hosts(cls):
        return hosts()

    def setUp(self):
        super().setUp()
        self.plant.reset()
        self.modules = [m for h in self.plant.hosts for m in h.modules]
        self.host_of = {m.mac: i for i, h in enumerate(self.plant.hosts) for m in h.modules}

    @staticmethod
    def err(done):
        """Standard error with its lines ended by "\\n" (the Windows build writes CRLF)."""
        return done.err.replace("\r\n", "\n")

    def interface(self, module):
        return PLANT_INTERFACE if self.host_of[module.mac] == PLANT else LAN_INTERFACE

    def rows(self, modules):
        return [m.scan_row(self.interface(m)) for m in modules]

    @contextmanager
    def nft(self, ns, ruleset):
        """The ruleset in namespace `ns` for the block's time, then none."""
        self.plant.run_in(ns, [NFT, "-f", "-"], input=ruleset.encode())
        try:
            yield
        finally:
            self.plant.run_in(ns, [NFT, "flush", "ruleset"])

    def segment_ns(self):
        return self.plant.module_ns[SEGMENT]

    def held(self, mark):
        """{MAC: the record each module holds now}: its plant record, or the last it stored."""
        held = {m.mac: m.raw for m in self.modules}
        for r in self.plant.stores_since(mark):
            raw = bytes(r.data[1:49])
            held[raw[30:36].hex(":")] = raw
        return held

    def found(self, done):
        """The scan's rows, each checked against the module it names."""
        want = {m.mac: m.scan_row(self.interface(m)) for m in self.modules}
        rows = done.json()
        for row in rows:
            self.assertEqual(row, want.get(row["mac"]), "a row as its module holds it")
        self.assertEqual(len({r["mac"] for r in rows}), len(rows), "each module once")
        return rows

    # -- the search

    def test_a_lost_reply_or_broadcast_is_sent_again(self):
        everything = self.rows(self.modules)
        cases = [("each module's first reply lost in the tool host", self.plant.tool_ns,
                  f"udp sport 1021 udp length {SEARCH_REPLY}", []),
                 ("the segment's first broadcast lost in its host", self.segment_ns(),
                  SEARCH_REQUEST,
                  self.rows(self.plant.hosts[LAN].modules + self.plant.hosts[PLANT].modules))]
        for case, ns, match, one_try in cases:
            with self.subTest(case):
                with self.nft(ns, FIRST_OF_EACH.format(match=match)):
                    done = self.fleet("scan", "--json")
                self.assertStatus(done, 0)
                self.assertRows(done.json(), everything)
                # One request a round, as the search sent before: what the loss takes is
                # missed (the rule works).
                with self.nft(ns, FIRST_OF_EACH.format(match=match)):
                    done = self.fleet("scan", "--json", "--tries", "1")
                self.assertStatus(done, 0)
                self.assertRows(done.json(), one_try)

    def test_random_loss_of_search_replies(self):
        # Bounds a run exceeds with a probability below one in a million (the search's tries
        # and extra tries against independent losses); one request would miss about 20 and
        # 40 of the 206.
        for percent, most_missed in ((10, 6), (20, 9)):
            with self.subTest(percent=percent):
                match = f"udp sport 1021 udp length {SEARCH_REPLY}"
                with self.nft(self.plant.tool_ns, random_loss(match, percent)):
                    done = self.fleet("scan", "--json")
                self.assertStatus(done, 0)
                rows = self.found(done)
                self.assertGreaterEqual(len(rows), len(self.modules) - most_missed,
                                        done.describe())

    # -- backup

    def backup_records(self, path):
        return sorted(json.loads(path.read_text()), key=lambda r: r["mac"])

    def all_records(self):
        return sorted((record_json(m.raw) for m in self.modules), key=lambda r: r["mac"])

    def partial_named(self, done, out):
        found = re.search(rf"{re.escape(str(out))} is kept as it was; the (\d+) records read "
                          rf"are in ({re.escape(str(out))}\.partial-\S+)\n", self.err(done))
        self.assertIsNotNone(found, done.describe())
        return int(found.group(1)), found.group(2)

    def test_a_backup_that_lacks_a_module_keeps_the_old_file(self):
        out = self.plant.tmpdir / "plant-backup.json"
        victim = self.plant.hosts[LAN].modules[7]
        others = [record_json(m.raw) for m in self.modules if m is not victim]
        cases = [
            ("a module whose records are lost", f"ip saddr {victim.ip} udp length "
             f"{RECORD_REPLY} drop", [f"e2r-fleet: {victim.ip}: no reply to the fetch"]),
            ("a module lost whole", f"ip saddr {victim.ip} udp sport 1021 drop", []),
            ("--expect more than answer", "", ["e2r-fleet: 206 modules answered, 207 were "
                                               "expected"]),
        ]
        first = self.fleet("backup", "--out", self.plant.path(out))
        self.assertStatus(first, 0)
        self.assertEqual(self.backup_records(out), self.all_records())
        whole = out.read_bytes()
        for case, rule, said in cases:
            with self.subTest(case):
                for old in out.parent.glob(out.name + ".partial-*"):
                    old.unlink()
                with self.nft(self.plant.tool_ns, RULES.format(rules=rule)):
                    args = ["--expect", "207"] if case.startswith("--expect") else []
                    done = self.fleet("backup", "--out", self.plant.path(out), *args)
                self.assertStatus(done, 1)
                self.assertEqual(out.read_bytes(), whole, "the old file whole")
                for line in said:
                    self.assertIn(line + "\n", self.err(done))
                count, beside = self.partial_named(done, self.plant.path(out))
                partial = sorted(json.loads(
                    (out.parent / beside.rsplit("/", 1)[-1]).read_text()),
                    key=lambda r: r["mac"])
                if case.startswith("--expect"):
                    self.assertNotIn("not in this one", self.err(done))
                    self.assertEqual((count, partial), (206, self.all_records()))
                else:
                    self.assertIn(f"1 module the last backup in {self.plant.path(out)} named is "
                                  f"not in this one: {victim.mac}\n", self.err(done))
                    self.assertEqual((count, partial),
                                     (205, sorted(others, key=lambda r: r["mac"])))
        with self.subTest("a backup with more modules replaces one with fewer"):
            out.write_text(json.dumps(others))
            done = self.fleet("backup", "--out", self.plant.path(out))
            self.assertStatus(done, 0)
            self.assertEqual(self.err(done),
                             f"206 records written to {self.plant.path(out)}.\n")
            self.assertEqual(self.backup_records(out), self.all_records())

    def test_a_backup_under_random_loss_never_claims_more_than_it_has(self):
        # Every reply of every module lost one in ten: whatever the run found, the file is
        # either the whole plant (status 0) or the old one whole, with the rest beside it.
        out = self.plant.tmpdir / "lossy-backup.json"
        first = self.fleet("backup", "--out", self.plant.path(out))
        self.assertStatus(first, 0)
        whole = out.read_bytes()
        with self.nft(self.plant.tool_ns, random_loss("udp sport 1021", 10)):
            done = self.fleet("backup", "--out", self.plant.path(out))
        if done.status == 0:
            self.assertEqual(self.backup_records(out), self.all_records(), done.describe())
            return
        self.assertStatus(done, 1)
        self.assertEqual(out.read_bytes(), whole, "the old file whole")
        count, beside = self.partial_named(done, self.plant.path(out))
        partial = json.loads((out.parent / beside.rsplit("/", 1)[-1]).read_text())
        self.assertEqual(len(partial), count)
        everything = {r["mac"]: r for r in self.all_records()}
        for r in partial:
            self.assertEqual(r, everything[r["mac"]], "a record as its module holds it")
        if count < len(everything):
            missing = len(everything) - count
            self.assertIn(f"{missing} module{'s' * (missing > 1)} the last backup",
                          self.err(done))

    # -- write runs

    def test_write_runs_ask_where_their_files_say_before_not_found(self):
        # The segment hears no search at all; its modules answer a fetch.
        segment = self.plant.hosts[SEGMENT].modules
        backup = self.file("segment-backup.json", json.dumps(
            [record_json(changed(m.raw, name=f"Restored-{i}")) for i, m in enumerate(segment)]))
        plan = self.file("segment-plan.json", json.dumps(
            [{"mac": m.mac, "ip": m.ip, "name": f"Applied-{i}"} for i, m in enumerate(segment)]))
        runs = [("restore", ["restore", self.plant.path(backup)], "Restored"),
                ("apply", ["apply", self.plant.path(plan)], "Applied")]
        with self.nft(self.segment_ns(), RULES.format(
                rules=f"{SEARCH_REQUEST} drop")):
            for command, args, name in runs:
                with self.subTest(command):
                    mark = self.plant.log_mark()
                    done = self.fleet(*args, "--json",
                                      "--journal", self.plant.path(self.plant.tmpdir /
                                                                   f"{command}-journal.json"))
                    self.assertStatus(done, 0)
                    self.assertEqual([(r["mac"], r["result"]) for r in done.json()],
                                     [(m.mac, "changed") for m in segment])
                    self.assertIn("6 of the modules named did not answer the search: 0 "
                                  "answered a second search, 6 a fetch at the address given.\n",
                                  self.err(done))
                    held = self.held(mark)
                    for i, m in enumerate(segment):
                        self.assertEqual(held[m.mac], changed(m.raw, name=f"{name}-{i}"))

    def test_apply_under_random_loss_agrees_with_the_modules(self):
        # One reply in ten lost in the tool host, one broadcast in ten in the segment: the
        # plan keeps each address, so a module both searches missed is still asked there.
        entries = [{"mac": m.mac, "ip": m.ip, "name": f"N-{i}"}
                   for i, m in enumerate(self.modules)]
        plan = self.file("lossy-plan.json", json.dumps(entries))
        mark = self.plant.log_mark()
        with self.nft(self.plant.tool_ns, random_loss("udp sport 1021", 10)), \
                self.nft(self.segment_ns(),
                         random_loss(SEARCH_REQUEST, 10)):
            done = self.fleet("apply", self.plant.path(plan), "--json", "--journal",
                              self.plant.path(self.plant.tmpdir / "lossy-journal.json"),
                              timeout=300)
        rows = done.json()
        self.assertEqual(sorted(r["mac"] for r in rows), sorted(m.mac for m in self.modules))
        results = {r["mac"]: r["result"] for r in rows}
        self.assertNotIn("not-found", results.values(), done.describe())
        held = self.held(mark)
        for i, m in enumerate(self.modules):
            wanted = changed(m.raw, name=f"N-{i}")
            if results[m.mac] == "changed":
                self.assertEqual(held[m.mac], wanted, f"{m.mac} changed as reported")
            else:
                self.assertEqual(results[m.mac], "failed", done.describe())
                self.assertIn(held[m.mac], (m.raw, wanted))
        self.assertStatus(done, 0 if set(results.values()) == {"changed"} else 1)

    # -- delay

    def test_late_modules_are_waited_for_and_listed_once(self):
        # Every reply of the lan's modules 200 to 795 ms late: replies to the first try
        # arrive after the second has gone, and the read-back's after the store's.
        lan = self.plant.hosts[LAN].modules
        late = [Module(m.ip, m.raw, {"delay_ms": 200 + 6 * i}) for i, m in enumerate(lan)]
        self.plant.start_sim(LAN, late)
        done = self.fleet("scan", "--json")
        self.assertStatus(done, 0)
        self.assertRows(done.json(), self.rows(self.modules))
        done = self.fleet("backup")
        self.assertStatus(done, 0)
        self.assertEqual(sorted(done.json(), key=lambda r: r["mac"]), self.all_records())
        plan = self.file("late-plan.json", json.dumps(
            [{"mac": m.mac, "name": f"Late-{i}"} for i, m in enumerate(lan)]))
        mark = self.plant.log_mark()
        done = self.fleet("apply", self.plant.path(plan), "--json", "--journal",
                          self.plant.path(self.plant.tmpdir / "late-journal.json"))
        self.assertStatus(done, 0)
        self.assertEqual(sorted((r["mac"], r["result"]) for r in done.json()),
                         sorted((m.mac, "changed") for m in lan))
        held = self.held(mark)
        for i, m in enumerate(lan):
            self.assertEqual(held[m.mac], changed(m.raw, name=f"Late-{i}"))


if __name__ == "__main__":
    unittest.main()
