"""scripts/demo, one of the project's two commands: it builds its private network, runs the
tool on the terminal against the simulated modules, and removes everything afterwards."""

import shutil
import subprocess
import unittest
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


if __name__ == "__main__":
    unittest.main()
