"""The e2r.fleet Ansible collection as operators run it: ansible-playbook in a controller
namespace reaches two sites over SSH, each a tool host with its own plant of simulated
modules at the same addresses (other MACs) and sshd on a link of its own (ansible_sites.py).
Judged by the plays' results (the json callback), the simulators' logs and the modules'
records fetched at each site afterwards.

Linux build only: the sites run e2r-fleet natively (the collection drives the command line
of the site host, which under Wine would be a wineserver per SSH session).
"""

import json
import unittest

import fleet_plant
from ansible_sites import PLAYBOOKS, Sites, ansible_unavailable
from fleet_plant import Module, PlantHost, changed, record
from harness import REPO_ROOT

PLAYS = REPO_ROOT / "tests" / "e2e" / "ansible"
ADDRESSES = ("192.168.7.50", "192.168.7.51", "192.168.7.52")
# Where the clash plan moves the oven: free at site-a, held by another module at site-b.
HELD = "192.168.7.60"
DEAF = "192.168.7.53"


def site_modules(letter):
    """Three modules at the site's same addresses, the MACs the site's own, that answer at
    the address a store gives them; site b also has
    a module at HELD and one that acknowledges stores and keeps nothing (DEAF)."""
    names = ("Press", "Oven", "Packer")
    modules = [Module(ip, record(ip, f"{name}-{letter.upper()}",
                                 mac=f"00:08:dc:{0xa0 + ord(letter) - ord('a'):02x}:00:"
                                     f"{int(ip.split('.')[3]):02x}"),
                      {"store": "move"})
               for ip, name in zip(ADDRESSES, names)]
    if letter == "b":
        modules.append(Module(HELD, record(HELD, "Holder", mac="00:08:dc:b1:00:60")))
        modules.append(Module(DEAF, record(DEAF, "Deaf", mac="00:08:dc:b1:00:53"),
                              {"store": "ignore"}))
    return modules


def hosts_of(modules):
    """One module host; at a site where HELD is free it is an address of that host too, so
    that a module moved there answers at it."""
    spare = () if any(m.ip == HELD for m in modules) else (f"{HELD}/24",)
    return [PlantHost("lan", tuple(f"{m.ip}/24" for m in modules) + spare, modules)]


def journal_text(path):
    with open(path) as f:
        return json.load(f)


@unittest.skipIf(ansible_unavailable() is not None, ansible_unavailable() or "")
class AnsibleSites(unittest.TestCase):
    sites = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.modules = {"site-a": site_modules("a"), "site-b": site_modules("b")}
        cls.sites = Sites({name: hosts_of(mods) for name, mods in cls.modules.items()})

    @classmethod
    def tearDownClass(cls):
        if cls.sites is not None:
            cls.sites.close()
        super().tearDownClass()

    def setUp(self):
        self.sites.reset()

    def module(self, site, ip):
        return next(m for m in self.modules[site] if m.ip == ip)

    def play(self, name, *args, status=0, **kwargs):
        playbook = name if "/" in str(name) else PLAYS / f"{name}.yml"
        done = self.sites.playbook(playbook, *args, **kwargs)
        self.assertEqual(done.status, status, done.describe())
        return done

    def assertRecords(self, site, want):
        """The modules at `site` hold exactly the bytes of `want` ({ip: raw})."""
        self.assertEqual(self.sites.sites[site].records(*want), want, site)

    def originals(self, site, ips=ADDRESSES):
        return {ip: self.module(site, ip).raw for ip in ips}

    def test_scan_facts_by_site(self):
        done = self.play("scan")
        scans, facts = done.task("scan"), done.task("facts")
        for site in ("site-a", "site-b"):
            rows = scans[site]["modules"]
            self.assertFalse(scans[site]["changed"])
            self.assertEqual(sorted((r["ip"], r["mac"], r["name"]) for r in rows),
                             sorted((m.ip, m.mac, fleet_plant.display_name(m.raw[:16]))
                                    for m in self.modules[site]), site)
            self.assertEqual(facts[site]["e2r_fleet_modules"], rows)
        # The same addresses, each site's own MACs.
        macs = {site: {r["ip"]: r["mac"] for r in scans[site]["modules"]} for site in scans}
        for ip in ADDRESSES:
            self.assertNotEqual(macs["site-a"][ip], macs["site-b"][ip])

    def targets(self, **settings):
        return {"targets": {site: {"mac": self.module(site, ADDRESSES[0]).mac,
                                   "settings": settings} for site in ("site-a", "site-b")}}

    def test_config_check_diff_and_second_run(self):
        wanted = {"name": "Press-Line-1", "baud": 115200, "remote_port": 4002}
        target = self.targets(**wanted)
        new = {site: changed(self.module(site, ADDRESSES[0]).raw, name="Press-Line-1",
                             baud="115200", remote_port="4002") for site in target["targets"]}
        journals = {site: s.folder / "journals" for site, s in self.sites.sites.items()}
        listed = {site: sorted(folder.glob("*")) for site, folder in journals.items()}

        with self.subTest("check mode with diff: would change, nothing stored"):
            marks = self.sites.log_marks()
            done = self.play("config", "--check", "--diff", extra_vars=target)
            for site, result in done.task("config").items():
                self.assertTrue(result["changed"], site)
                self.assertEqual(result["result"], "would-change")
                self.assertEqual(sorted(result["fields"]), ["baud", "name", "remote_port"])
                self.assertIsNone(result["journal"])
                self.assertEqual(result["diff"], {
                    "before": {"name": f"Press-{site[-1].upper()}", "baud": "9600",
                               "remote_port": "4001"},
                    "after": {"name": "Press-Line-1", "baud": "115200",
                              "remote_port": "4002"}})
            self.assertEqual(self.sites.stores_since(marks), {"site-a": [], "site-b": []})
            self.assertEqual({site: sorted(folder.glob("*"))
                              for site, folder in journals.items()}, listed, "no journal")

        with self.subTest("the real run in diff mode: changed, journaled, read back"):
            done = self.play("config", "--diff", extra_vars=target)
            for site, result in done.task("config").items():
                self.assertTrue(result["changed"], site)
                self.assertEqual(result["result"], "changed")
                self.assertEqual(result["diff"]["after"]["name"], "Press-Line-1")
                journal = journal_text(result["journal"])
                self.assertEqual([e["raw"] for e in journal],
                                 [self.module(site, ADDRESSES[0]).raw.hex()])
                self.assertEqual(self.sites.sites[site].records(ADDRESSES[0]),
                                 {ADDRESSES[0]: new[site]})

        with self.subTest("the second run, and check mode after it: ok, nothing stored"):
            for args in ((), ("--check",)):
                marks = self.sites.log_marks()
                done = self.play("config", *args, extra_vars=target)
                for site, result in done.task("config").items():
                    self.assertFalse(result["changed"], (site, args))
                    self.assertEqual(result["result"], "unchanged")
                    self.assertIsNone(result["journal"])
                self.assertEqual(self.sites.stores_since(marks), {"site-a": [], "site-b": []})
            self.assertEqual(done.stats()["site-a"]["changed"], 0)

    def test_refusals_fail_with_the_tools_words(self):
        target = self.targets()
        target["targets"]["site-a"]["settings"] = {"baud": 12345}
        target["targets"]["site-b"]["mac"] = "00:08:dc:99:99:99"
        marks = self.sites.log_marks()
        done = self.play("config", extra_vars=target, status=2)
        results = done.task("config")
        self.assertTrue(results["site-a"]["failed"])
        self.assertIn("12345", results["site-a"]["msg"])
        self.assertEqual(results["site-a"]["rc"], 2)
        self.assertTrue(results["site-b"]["failed"])
        self.assertEqual(results["site-b"]["result"], "not-found")
        self.assertIn("00:08:dc:99:99:99", results["site-b"]["msg"])
        self.assertEqual(self.sites.stores_since(marks), {"site-a": [], "site-b": []})

    def test_clash_fails_at_one_site_while_the_other_changes(self):
        oven = ADDRESSES[1]
        plans = {"plans": {site: [{"mac": self.module(site, oven).mac, "ip": HELD}]
                           for site in ("site-a", "site-b")}}
        for args in (("--check",), ()):
            marks = self.sites.log_marks()
            done = self.play("plan", *args, extra_vars=plans, status=2)
            results = done.task("plan")
            self.assertTrue(results["site-a"]["changed"], args)
            self.assertNotIn("failed", results["site-a"])
            self.assertTrue(results["site-b"]["failed"], args)
            self.assertFalse(results["site-b"]["changed"])
            self.assertEqual(results["site-b"]["rc"], 2)
            self.assertIsNone(results["site-b"]["journal"])
            # The tool's words: the address and the MAC that holds it.
            self.assertIn(HELD, results["site-b"]["msg"])
            self.assertIn("00:08:dc:b1:00:60", results["site-b"]["msg"])
            stores = self.sites.stores_since(marks)
            self.assertEqual(stores["site-b"], [], "nothing stored at the clashing site")
            self.assertEqual(len(stores["site-a"]), 0 if args else 1, args)
        moved = changed(self.module("site-a", oven).raw, ip=HELD)
        self.assertRecords("site-a", {HELD: moved})
        self.assertRecords("site-b", self.originals("site-b", (oven, HELD)) | {
            HELD: self.module("site-b", HELD).raw})

    def test_plan_with_its_journal_and_restore(self):
        plans, new = {}, {}
        for site in ("site-a", "site-b"):
            press, oven, packer = (self.module(site, ip) for ip in ADDRESSES)
            plans[site] = [{"mac": press.mac, "name": f"P-{site}"},
                           {"mac": oven.mac, "baud": 19200, "mode": "tcp-server"},
                           {"mac": packer.mac}]
            new[site] = {press.ip: changed(press.raw, name=f"P-{site}"),
                         oven.ip: changed(oven.raw, baud="19200", mode="tcp-server"),
                         packer.ip: packer.raw}
        done = self.play("plan", "--diff", extra_vars={"plans": plans})
        journals = {}
        for site, result in done.task("plan").items():
            self.assertTrue(result["changed"])
            self.assertEqual({r["mac"]: r["result"] for r in result["results"]},
                             {plans[site][0]["mac"]: "changed",
                              plans[site][1]["mac"]: "changed",
                              plans[site][2]["mac"]: "unchanged"})
            self.assertEqual(result["diff"]["after"][plans[site][1]["mac"]],
                             {"baud": "19200", "mode": "tcp-server"})
            # The journal on the site host holds the two records as they were.
            kept = journal_text(result["journal"])
            self.assertEqual(sorted(e["raw"] for e in kept),
                             sorted(self.module(site, ip).raw.hex() for ip in ADDRESSES[:2]))
            journals[site] = [result["journal"]]
            self.assertRecords(site, new[site])

        done = self.play("restore", "--diff", extra_vars={"journals": journals})
        for site, result in done.task("restore").items():
            self.assertTrue(result["changed"])
            self.assertEqual(sorted(r["result"] for r in result["results"]),
                             ["changed", "changed"])
            self.assertEqual(result["diff"]["before"][plans[site][0]["mac"]],
                             {"name": f"P-{site}"})
            self.assertRecords(site, self.originals(site))
        # Restoring again stores nothing: every module holds its record.
        marks = self.sites.log_marks()
        done = self.play("restore", extra_vars={"journals": journals})
        self.assertFalse(any(r["changed"] for r in done.task("restore").values()))
        self.assertEqual(self.sites.stores_since(marks), {"site-a": [], "site-b": []})

    def test_backup_ok_when_unchanged_failed_and_kept_when_incomplete(self):
        backups = {site: s.folder / "backup.json" for site, s in self.sites.sites.items()}
        for path in backups.values():
            path.unlink(missing_ok=True)
        done = self.play("backup")
        for site, result in done.task("backup").items():
            self.assertTrue(result["changed"], site)
            self.assertEqual(sorted(r["raw"] for r in json.loads(backups[site].read_text())),
                             sorted(m.raw.hex() for m in self.modules[site]))
        done = self.play("backup")
        self.assertFalse(any(r["changed"] for r in done.task("backup").values()),
                         "an unchanged site's backup is ok")

        # site-a: a module renamed; site-b: a module that answers the search and gives no
        # record.
        sims = {name: s for name, s in self.sites.sites.items()}
        renamed = [Module(m.ip, changed(m.raw, name="Renamed")) if m.ip == ADDRESSES[2]
                   else m for m in self.modules["site-a"]]
        sims["site-a"].plant.start_sim(0, renamed)
        mute = [Module(m.ip, m.raw, {"fetch": "none"}) if m.ip == ADDRESSES[2] else m
                for m in self.modules["site-b"]]
        sims["site-b"].plant.start_sim(0, mute)
        kept = backups["site-b"].read_bytes()
        before_a = backups["site-a"].read_bytes()
        for args in (("--check",), ()):
            done = self.play("backup", *args, status=2)
            results = done.task("backup")
            self.assertTrue(results["site-a"]["changed"], args)
            if args:
                self.assertEqual(backups["site-a"].read_bytes(), before_a, "check mode")
            self.assertTrue(results["site-b"]["failed"], args)
            self.assertEqual(results["site-b"]["rc"], 1)
            self.assertIn(ADDRESSES[2], results["site-b"]["msg"])
            self.assertEqual(backups["site-b"].read_bytes(), kept, "the old file is kept")
        self.assertIn(changed(self.module("site-a", ADDRESSES[2]).raw, name="Renamed").hex(),
                      backups["site-a"].read_text())

    def test_rollout_rolls_a_failed_site_back(self):
        plans, new = {}, {}
        for site in ("site-a", "site-b"):
            press, oven = (self.module(site, ip) for ip in ADDRESSES[:2])
            plans[site] = [{"mac": press.mac, "name": "Rolled-Out"},
                           {"mac": oven.mac, "remote_ip": "192.168.7.9"}]
            new[site] = {press.ip: changed(press.raw, name="Rolled-Out"),
                         oven.ip: changed(oven.raw, remote_ip="192.168.7.9")}
        # At site-b the deaf module acknowledges and keeps nothing: its read-back differs.
        plans["site-b"].append({"mac": self.module("site-b", DEAF).mac, "name": "Never"})
        inventory_vars = {site: {"e2r_plan_entries": plans[site]} for site in plans}
        inventory = self.sites.tmpdir / "rollout-inventory"
        inventory.mkdir(exist_ok=True)
        (inventory / "sites.json").write_text(self.sites.inventory.read_text())
        (inventory / "host_vars").mkdir(exist_ok=True)
        for site, values in inventory_vars.items():
            (inventory / "host_vars" / f"{site}.json").write_text(json.dumps(values))

        # Check mode: what would change at both sites (a module that keeps nothing cannot
        # be told from the others before a store), nothing stored, nothing to roll back.
        marks = self.sites.log_marks()
        done = self.play(PLAYBOOKS / "rollout.yml", "-i", inventory, "--check", "--diff")
        applied = done.task("Apply the site's plan")
        self.assertEqual({site: (r["changed"], r["journal"]) for site, r in applied.items()},
                         {"site-a": (True, None), "site-b": (True, None)})
        self.assertEqual(applied["site-b"]["diff"]["after"][plans["site-b"][0]["mac"]],
                         {"name": "Rolled-Out"})
        self.assertEqual(self.sites.stores_since(marks), {"site-a": [], "site-b": []})

        marks = self.sites.log_marks()
        done = self.play(PLAYBOOKS / "rollout.yml", "-i", inventory, status=2)
        applied = done.task("Apply the site's plan")
        self.assertTrue(applied["site-a"]["changed"])
        self.assertNotIn("failed", applied["site-a"])
        self.assertTrue(applied["site-b"]["failed"])
        self.assertTrue(applied["site-b"]["changed"], "part of site-b was stored")
        self.assertIsNotNone(applied["site-b"]["journal"])
        restored = done.task("Roll the site back from the journal its run returned")
        self.assertEqual(list(restored), ["site-b"])
        self.assertTrue(restored["site-b"]["changed"])
        stats = done.stats()
        self.assertEqual((stats["site-a"]["failures"], stats["site-a"]["rescued"]), (0, 0))
        self.assertEqual((stats["site-b"]["failures"], stats["site-b"]["rescued"]), (1, 1))
        # Waves: site-a's alone, then site-b's.
        self.assertEqual([list(t["hosts"]) for play in done.document()["plays"]
                          for t in play["tasks"] if t["task"]["name"] ==
                          "Apply the site's plan"], [["site-a"], ["site-b"]])
        # site-a keeps its change; site-b is as it was, byte for byte.
        self.assertRecords("site-a", new["site-a"])
        self.assertRecords("site-b", self.originals("site-b", (*ADDRESSES, DEAF)))
        self.assertTrue(self.sites.stores_since(marks)["site-b"], "site-b was stored to")


if __name__ == "__main__":
    unittest.main()
