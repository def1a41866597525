"""scripts/demo, one of the project's two commands: it builds its private network, runs the
tool on the terminal against the simulated modules, and removes everything afterwards; and
`scripts/demo fleet`, the plant for e2r-fleet with a shell in the tool's host."""

import json
import re
import shutil
import subprocess
import time
import unittest
import urllib.request
from pathlib import Path

import harness
from expected import LIST_HEADER, MENU, SEARCHING, echo, padded_name

REPO = Path(__file__).resolve().parents[2]
DEMO = REPO / "scripts" / "demo"
DEMO_BUILD = REPO / "build"  # the demo always runs the plain build


def demo_namespaces(tag):
    """The namespaces of the demo run tagged `tag` (its names are "<tag>-lan" and so on):
    other demos may run on the machine at the same time."""
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=30)
    return sorted(line.split()[0] for line in out.stdout.splitlines()
                  if line.startswith(tag + "-"))


def demo_files(tag):
    return sorted(p.name for p in Path("/etc/netns").glob(tag + "-*"))


def remove_demo_leftovers(tag):
    """What a demo run that failed or was killed left behind: its namespaces (and what
    still runs in them) and their files."""
    for name in demo_namespaces(tag):
        harness._delete_netns(name)
    for name in demo_files(tag):
        shutil.rmtree(Path("/etc/netns") / name, ignore_errors=True)


@harness.skip_unless_ready(DEMO_BUILD / "e2r-config", DEMO_BUILD / "e2r-sim")
class DemoTest(unittest.TestCase):
    def test_demo_lists_its_modules_opens_the_editor_and_cleans_up(self):
        term = harness.Terminal(["bash", str(DEMO)])
        # The demo tags its namespaces with its shell's pid, which is the Terminal's: setsid
        # execs in place. Its leftovers go also when the test fails (cleanups run last
        # registered first: the demo ends before they are removed).
        tag = f"e2rdemo{term.pid}"
        self.addCleanup(remove_demo_leftovers, tag)
        self.addCleanup(term.close)
        term.expect(MENU, timeout=120)  # the demo may have to build first
        self.assertEqual(demo_namespaces(tag), [f"{tag}-{n}" for n in ("lan", "mods", "tool")],
                         "the run's own namespaces, found by its tag")
        term.press(b"1")
        out = term.expect(MENU, timeout=10)
        rows = [
            (b"Line-1-Press", b"192.168.7.50", b"0.8.220.1.2.50"),
            (b"Line-2-Scale", b"192.168.7.51", b"0.8.220.1.2.51"),
            (b"Dock-Printer", b"192.168.7.52", b"0.8.220.1.2.52"),
            (b"Slow-Gate", b"192.168.7.60", b"0.8.220.1.2.60"),
        ]
        listed = b"".join(b"%d\t%s\t%s\t\t%s\r\n" % (n, padded_name(name.decode()), ip, mac)
                          for n, (name, ip, mac) in enumerate(rows, 1))
        self.assertEqual(out, echo(b"1") + SEARCHING
                         + b"There are 4 Ethernet to RS232 modules in all.\r\n\r\n"
                         + LIST_HEADER + listed + MENU)
        term.press(b"2")
        term.expect(b"Input the module IP address: ")
        term.send(b"192.168.7.51\n")
        screen = term.expect(b"Enter your choice: ")
        self.assertIn(b"TCP Server Mode\r\n", screen)
        self.assertIn(b"\t 7: Change Port Address: 4001\r\n", screen)
        term.press(b"q")
        term.expect(MENU)
        term.press(b"q")
        self.assertEqual(term.wait(30), 0)
        self.assertEqual(demo_namespaces(tag), [], "the demo's namespaces are removed")
        self.assertEqual(demo_files(tag), [])


SHELL_PROMPT = b"e2r-fleet demo plant# "
STATUS = re.compile(rb"@@status (\d+)@@")
# What the shell's python prints about a JSON result: the rows, the findings or results.
SUMMARY = re.compile(rb"@@rows (\d+) (.*?)@@")
SUMMARIZE_ROWS = ("python3 -c 'import json, sys; rows = json.load(open(sys.argv[1])); "
                  "print(\"@@rows\", len(rows), sorted(set((r[\"ip\"], p) for r in rows "
                  "for p in r.get(\"problems\", []))), end=\"@@\\n\")'")
SUMMARIZE_RESULTS = ("python3 -c 'import json, sys; rows = json.load(open(sys.argv[1])); "
                     "print(\"@@rows\", len(rows), sorted((r[\"mac\"], r[\"result\"]) "
                     "for r in rows), end=\"@@\\n\")'")


@harness.skip_unless_ready(DEMO_BUILD / "e2r-fleet", DEMO_BUILD / "e2r-sim")
class FleetDemoTest(unittest.TestCase):
    def run_in_shell(self, term, command, timeout=60):
        """Types `command` at the demo's shell; returns its exit status and what it wrote."""
        term.send(command.encode() + b'; echo "@@status $?@@"\n')
        out = term.expect(STATUS, timeout=timeout)
        term.expect(SHELL_PROMPT)
        return int(STATUS.search(out).group(1)), out

    def summary(self, term, summarize, path):
        status, out = self.run_in_shell(term, f"{summarize} {path}")
        self.assertEqual(status, 0, out)
        count, rest = SUMMARY.search(out).groups()
        return int(count), rest.decode()

    def check_page_through_the_relay(self, banner):
        """The address printed leads through the relay on this machine's loopback (TCP
        only) to the server in the plant, whose scan finds all 125 modules: its host has an
        address on the new units' factory subnet, as a plant's tool host has, so their
        replies reach it and the page can commission them."""
        taken = re.search(rb"\(127\.0\.0\.1:8021 is taken on this machine", banner)
        if taken:
            return  # another program holds the port here: the demo said so and went on
        match = re.search(rb"http://127\.0\.0\.1:8021/#token=([0-9A-Za-z_-]+)", banner)
        self.assertIsNotNone(match, banner)
        request = urllib.request.Request("http://127.0.0.1:8021/api/v1/modules",
                                         headers={"Authorization": f"Bearer {match[1].decode()}"})
        deadline = time.monotonic() + 60
        while True:
            with urllib.request.urlopen(request, timeout=10) as answer:
                document = json.load(answer)
            if not document["scanning"] and document["scanned_at"] or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.assertEqual(len(document["modules"]), 125)
        with urllib.request.urlopen("http://127.0.0.1:8021/", timeout=10) as answer:
            self.assertIn(b'<script type="module" src="app.js">', answer.read())

    def test_fleet_demo_holds_its_plant_tries_the_plan_and_removes_it_on_exit(self):
        # The shell writes its prompt to standard error: on the terminal with the rest.
        term = harness.Terminal(["sh", "-c", 'exec bash "$0" fleet 2>&1', str(DEMO)])
        tag = f"e2rdemo{term.pid}"  # sh execs bash, which execs the plant's script
        self.addCleanup(remove_demo_leftovers, tag)
        self.addCleanup(term.close)
        banner = term.expect(SHELL_PROMPT, timeout=120)  # the demo may have to build first
        self.assertEqual(demo_namespaces(tag), [f"{tag}-{n}" for n in (
            "dup", "hall", "lan", "mods", "new1", "new2", "new3", "new4", "router", "tool",
            "web", "yard")])
        self.check_page_through_the_relay(banner)

        # Both subnets and the routed third: 125 modules, two of them at one address and
        # four new units at their factory address.
        status, out = self.run_in_shell(
            term, "e2r-fleet scan --range 172.16.9.0/24 --json > rows.json")
        count, findings = self.summary(term, SUMMARIZE_ROWS, "rows.json")
        self.assertEqual(count, 125, out)
        self.assertEqual(findings, "[('192.168.1.254', 'duplicate-ip'), "
                                   "('192.168.7.60', 'duplicate-ip')]")

        # The sample plan changes three modules, and its journal takes them back, as the
        # demo's text says: by the default journal name.
        status, out = self.run_in_shell(term, "e2r-fleet apply plan.csv --json > applied.json")
        self.assertEqual(status, 0, out)
        changed = ("[('00:08:dc:01:07:32', '{0}'), ('00:08:dc:01:07:33', '{0}'), "
                   "('00:08:dc:02:01:0a', '{0}')]")
        self.assertEqual(self.summary(term, SUMMARIZE_RESULTS, "applied.json"),
                         (3, changed.format("changed")))
        status, out = self.run_in_shell(
            term, "e2r-fleet restore e2r-fleet-journal-*.json --json > restored.json")
        self.assertEqual(status, 0, out)
        self.assertEqual(self.summary(term, SUMMARIZE_RESULTS, "restored.json"),
                         (3, changed.format("changed")))
        # The restore kept a journal too; of the two, the oldest (the apply's) wins, and
        # the modules already hold its records.
        status, out = self.run_in_shell(
            term, "e2r-fleet restore e2r-fleet-journal-*.json --json > again.json")
        self.assertEqual(status, 0, out)
        self.assertEqual(self.summary(term, SUMMARIZE_RESULTS, "again.json"),
                         (3, changed.format("unchanged")))

        # The sample batch gives the four new units addresses of their own, and its
        # journal puts them back at the factory address.
        status, out = self.run_in_shell(
            term, "e2r-fleet commission batch.csv --json --journal new.json > batch.json")
        self.assertEqual(status, 0, out)
        new = ", ".join(f"('00:08:dc:10:00:0{n}', '{{0}}')" for n in (1, 2, 3, 4))
        self.assertEqual(self.summary(term, SUMMARIZE_RESULTS, "batch.json"),
                         (4, "[" + new.format("changed") + "]"))
        status, out = self.run_in_shell(
            term, "e2r-fleet commission new.json --json > back.json")
        self.assertEqual(status, 0, out)
        self.assertEqual(self.summary(term, SUMMARIZE_RESULTS, "back.json"),
                         (4, "[" + new.format("changed") + "]"))

        term.send(b"exit\n")
        self.assertEqual(term.wait(30), 0)
        self.assertEqual(demo_namespaces(tag), [], "the plant's namespaces are removed")


if __name__ == "__main__":
    unittest.main()
