"""e2r-fleet scan: the search on both interfaces, the unicast sweep through the router, the
findings, the output forms, --expect, --rounds, --max-wait, --interface, and 1,000 modules."""

import re
import unittest

import harness
from fleet_plant import (FLEET_TOOL, LAN_INTERFACE, PLANT_INTERFACE, SEARCH, FETCH, Module,
                         PlantCase, SmallPlant, big_plant_hosts, record)

TOOL_LAN_ADDRESS, TOOL_PLANT_ADDRESS = "192.168.7.33", "10.20.0.33"


@harness.skip_unless_ready(FLEET_TOOL, harness.SIM)
class ScanTest(PlantCase):
    @classmethod
    def make_hosts(cls):
        cls.layout = SmallPlant()
        return cls.layout.hosts

    def test_search_lists_every_module_once_with_its_findings(self):
        mark = self.plant.log_mark()
        done = self.fleet("scan", "--json")
        self.assertStatus(done, 0)
        self.assertRows(done.json(), self.layout.search_rows())
        # One search request per target and try: a.b.c.255 on each interface, and the real
        # broadcast of the /22 as well; nothing reaches the routed subnet.
        got = sorted((r.src, r.dst, r.data) for r in self.plant.received_since(mark))
        lan_search = ((TOOL_LAN_ADDRESS, 1022), ("192.168.7.255", 1021), bytes([SEARCH]))
        # Each sent three times (the tries), the lan's heard by its three hosts.
        want = sorted(([lan_search] * 3 + [
            ((TOOL_PLANT_ADDRESS, 1022), ("10.20.0.255", 1021), bytes([SEARCH])),
            ((TOOL_PLANT_ADDRESS, 1022), ("10.20.3.255", 1021), bytes([SEARCH]))]) * 3)
        self.assertEqual(got, want)

    def test_sweep_reaches_the_routed_subnet(self):
        # --parallel and --retries do not bound a sweep: with one exchange at a time and
        # retries, 250 silent addresses would take minutes (the run's limit is 90 s).
        for options in ([], ["--parallel", "1", "--retries", "5"]):
            with self.subTest(options=options):
                mark = self.plant.log_mark()
                done = self.fleet("scan", "--json", "--range", "172.16.9.0/24", *options)
                self.assertStatus(done, 0)
                self.assertRows(done.json(),
                                self.layout.search_rows() + self.layout.sweep_rows())
                # One fetch to each address, none repeated: a silent address is the normal
                # case.
                routed = [r for r in
                          self.plant.sims[SmallPlant.ROUTED].log()[mark[SmallPlant.ROUTED]:]
                          if r.direction == "rx"]
                self.assertEqual(sorted((r.src, r.dst, r.data) for r in routed),
                                 [((TOOL_PLANT_ADDRESS, 1022), (ip, 1021), bytes([FETCH]))
                                  for ip in ("172.16.9.10", "172.16.9.11")])

    def test_hosts_file_and_range_merge_with_the_search(self):
        # As an editor on Windows may save it: CRLF line ends, a comment after an address.
        hosts = self.file("hosts.txt", "# sweep list\r\n172.16.9.11  # routed\r\n\r\n"
                          "  # the press, also found by the search\r\n192.168.7.50\r\n")
        done = self.fleet("scan", "--json", "--hosts", self.plant.path(hosts))
        self.assertStatus(done, 0)
        self.assertRows(done.json(),
                        self.layout.search_rows() + self.layout.sweep_rows()[1:])

    def test_rounds_merge_by_mac(self):
        mark = self.plant.log_mark()
        done = self.fleet("scan", "--json", "--rounds", "2", "--range", "172.16.9.8/30")
        self.assertStatus(done, 0)
        self.assertRows(done.json(), self.layout.search_rows() + self.layout.sweep_rows())

        def received(host):
            return [r.data for r in self.plant.sims[host].log()[mark[host]:]
                    if r.direction == "rx"]
        # Each round searches again (three tries) and sweeps again.
        self.assertEqual(received(SmallPlant.LAN), [bytes([SEARCH])] * 2 * 3)
        self.assertEqual(received(SmallPlant.ROUTED), [bytes([FETCH])] * 4)

    def test_interfaces_chosen(self):
        with self.subTest("both named: as the default"):
            done = self.fleet("scan", "--json", "--interface", LAN_INTERFACE,
                              "--interface", PLANT_INTERFACE)
            self.assertStatus(done, 0)
            self.assertRows(done.json(), self.layout.search_rows())
        report = self.fleet("doctor", "--json")
        index = next(i["index"] for i in report.json()[0]["interfaces"]
                     if i["name"] == PLANT_INTERFACE)
        m = self.layout.m
        for chosen in (PLANT_INTERFACE, str(index)):
            with self.subTest("one interface", chosen=chosen):
                mark = self.plant.log_mark()
                done = self.fleet("scan", "--json", "--interface", chosen)
                self.assertStatus(done, 0)
                # Twin-A is not seen, so Twin-B's MAC is at one address only.
                self.assertRows(done.json(), [m[k].scan_row(PLANT_INTERFACE)
                                              for k in ("p50", "p120", "twin_b", "p3200")])
                for host in (SmallPlant.LAN, SmallPlant.DUP1, SmallPlant.DUP2):
                    self.assertEqual(self.plant.sims[host].log()[mark[host]:], [])

    def test_expect(self):
        with self.subTest("more than answer: status 1, every row still printed"):
            done = self.fleet("scan", "--json", "--expect", "100")
            self.assertStatus(done, 1)
            self.assertRows(done.json(), self.layout.search_rows())
            self.assertIn("100", done.err)
        with self.subTest("fewer than answer: status 0"):
            done = self.fleet("scan", "--json", "--expect", "3")
            self.assertStatus(done, 0)
            rows = done.json()
            wanted = self.layout.search_rows()
            self.assertGreaterEqual(len({row["mac"] for row in rows}), 3)
            for row in rows:
                # Findings need every reply; the rows found are the plant's modules.
                self.assertIn((row["ip"], row["mac"], row["name_hex"]),
                              [(w["ip"], w["mac"], w["name_hex"]) for w in wanted])

    def test_late_reply_and_max_wait(self):
        spare = [Module("192.168.7.55", record("192.168.7.55", "Slow-Search"),
                        {"search_delay_ms": 2000})]
        self.plant.start_sim(SmallPlant.SPARE, spare)
        self.addCleanup(self.plant.stop_sim, SmallPlant.SPARE)
        with self.subTest("a reply 2 s late is listed"):
            done = self.fleet("scan", "--json")
            self.assertStatus(done, 0)
            self.assertRows(done.json(), self.layout.search_rows()
                            + [spare[0].scan_row(LAN_INTERFACE)])
        with self.subTest("--max-wait 1 ends the search before it"):
            done = self.fleet("scan", "--json", "--max-wait", "1")
            self.assertStatus(done, 0)
            self.assertRows(done.json(), self.layout.search_rows())

    def test_sweep_paced_by_rate(self):
        spare = [Module(f"192.168.7.{n}", record(f"192.168.7.{n}", f"Paced-{n}"))
                 for n in (55, 56, 57)]
        self.plant.start_sim(SmallPlant.SPARE, spare)
        self.addCleanup(self.plant.stop_sim, SmallPlant.SPARE)
        hosts = self.file("paced.txt", "".join(f"{x.ip}\n" for x in spare))
        done = self.fleet("scan", "--json", "--hosts", self.plant.path(hosts), "--rate", "2")
        self.assertStatus(done, 0)
        self.assertRows(done.json(), self.layout.search_rows()
                        + [x.scan_row(LAN_INTERFACE) for x in spare])
        fetches = [r.time for r in self.plant.sims[SmallPlant.SPARE].received()
                   if r.data == bytes([FETCH])]
        self.assertEqual(len(fetches), 3)
        # Three requests at 2 a second span 1 s; a loaded machine only spreads them more.
        self.assertGreater(max(fetches) - min(fetches), 0.6)

    def test_csv_and_table(self):
        want = {(r["ip"], r["mac"]): r for r in self.layout.search_rows()}
        with self.subTest("csv"):
            done = self.fleet("scan", "--csv")
            self.assertStatus(done, 0)
            rows = done.csv()
            header = done.out.splitlines()[0].split(",")
            for column in ("name", "name_hex", "ip", "mac", "interface", "source", "problems"):
                self.assertIn(column, header)
            self.assertEqual(sorted((r["ip"], r["mac"]) for r in rows), sorted(want))
            for row in rows:
                expected = want[(row["ip"], row["mac"])]
                for column in ("name", "name_hex", "interface", "source"):
                    self.assertEqual(row[column], expected[column], row)
                self.assertEqual(row["from"], expected.get("from", ""), row)
                for problem in expected["problems"]:
                    self.assertIn(problem, row["problems"], row)
        with self.subTest("table: rows on standard output, findings as sentences"):
            done = self.fleet("scan")
            self.assertStatus(done, 0)
            for ip, mac in want:
                self.assertIn(ip, done.out)
                self.assertIn(mac, done.out)
            sentences = done.err.splitlines()
            findings = [("192.168.7.90", "00:08:dc:00:00:91", "00:08:dc:00:00:92"),
                        ("00:08:dc:aa:bb:cc", "192.168.7.53", "10.20.1.21"),
                        ("192.168.8.77", "subnet"),
                        ("192.168.7.60", "192.168.7.61")]
            for words in findings:
                self.assertTrue(any(all(w in line for w in words) for line in sentences),
                                f"no sentence on standard error names {words}: {done.err!r}")
            # Sentences for people, not bare codes.
            self.assertFalse(re.search(r"^\s*(duplicate-ip|outside-subnet)\s*$", done.err,
                                       re.M), done.err)

    def test_refused_sweeps_send_nothing(self):
        bad_hosts = self.file("bad-hosts.txt", "172.16.9.10\n172.16.9.300\n")
        cases = [
            ("a range larger than a /16 without --force", ["--range", "10.0.0.0/15"],
             "--force"),
            ("a range that is no CIDR", ["--range", "172.16.9.0/33"], "172.16.9.0/33"),
            ("a hosts file with a bad address", ["--hosts", self.plant.path(bad_hosts)],
             "172.16.9.300"),
            ("a hosts file that is missing",
             ["--hosts", self.plant.path(self.plant.tmpdir / "missing.txt")], "missing.txt"),
            ("a folder for a hosts file", ["--hosts", self.plant.path(self.plant.tmpdir)],
             ": it is a folder"),
            ("an interface that does not exist", ["--interface", "eth9"], "eth9"),
            ("--json and --csv", ["--json", "--csv"], ""),
            ("an unknown option", ["--colour"], "--colour"),
        ]
        for what, args, named in cases:
            with self.subTest(what):
                mark = self.plant.log_mark()
                done = self.fleet("scan", *args)
                self.assertStatus(done, 2)
                self.assertIn(named, done.err)
                self.assertEqual(done.stdout, b"", "no result on a usage error")
                self.assertNothingSent(done, mark)


@harness.skip_unless_ready(FLEET_TOOL, harness.SIM)
class BigScanTest(PlantCase):
    """1,000 modules: 200 on the /24, 700 across the /22, 100 behind the router."""

    @classmethod
    def make_hosts(cls):
        cls.big = big_plant_hosts()
        return cls.big

    def test_thousand_modules(self):
        dropped_before = self.dropped()
        done = self.fleet("scan", "--json", "--range", "172.16.9.0/24", timeout=120)
        dropped = self.dropped() - dropped_before
        # Drops the program saw (Linux tells them with the datagrams that follow) make the
        # listing incomplete: status 1, and no more than the kernel counted.
        said = done.err.split("the kernel dropped ")[1].split()[0] \
            if "the kernel dropped " in done.err else "0"
        self.assertLessEqual(int(said), dropped, done.err)
        self.assertStatus(done, 1 if int(said) else 0)
        lan, plant, routed = (host.modules for host in self.big)
        want = ([m.scan_row(LAN_INTERFACE) for m in lan]
                + [m.scan_row(PLANT_INTERFACE) for m in plant]
                + [m.scan_row(PLANT_INTERFACE, "sweep") for m in routed])
        self.assertEqual(len(want), 1000)
        got = done.json()
        if dropped == 0:
            self.assertRows(got, want)
            return
        # The kernel dropped replies of the burst for a full receive buffer: the Linux build
        # forces its 4 MiB as root, but under Wine the request is capped by the machine's
        # net.core.rmem_max. What was delivered is listed exactly; no more is missing than
        # was dropped.
        listed = {row["ip"] for row in got}
        self.assertRows(got, [row for row in want if row["ip"] in listed])
        self.assertLessEqual(len(want) - len(got), dropped)
        print(f"\n  {dropped} replies dropped by the tool host's kernel, "
              f"{len(got)} of 1000 listed", flush=True)

    def dropped(self):
        counters = harness.udp_counters(self.plant)
        return counters["RcvbufErrors"]


if __name__ == "__main__":
    unittest.main()
