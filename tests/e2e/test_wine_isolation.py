"""The Windows executable under Wine stays inside the private network: the prefix's
wineserver, which makes every socket of a Wine program, and every other process of the
prefix run in the tool host's namespace, and a server found anywhere else keeps the tool
from being started at all."""

import os
import unittest
from pathlib import Path

import harness
from expected import quit_cleanly, start_at_menu


def prefix_processes():
    """The pids of the processes that run with the tests' Wine prefix."""
    wanted = b"WINEPREFIX=" + bytes(harness.WINE_PREFIX)
    pids = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            environment = (entry / "environ").read_bytes().split(b"\0")
        except OSError:
            continue
        if wanted in environment:
            pids.append(int(entry.name))
    return pids


def namespace_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/ns/net")
    except OSError:
        return None  # ended meanwhile


@unittest.skipUnless(harness.WINE, "checks of the runs under Wine (E2R_TOOL_PLATFORM=wine)")
@harness.skip_unless_ready(harness.TOOL)
class WineIsolationTest(harness.NetworkCase):
    def tool_namespace(self):
        return f"net:[{os.stat(Path('/run/netns') / self.net.tool_ns).st_ino}]"

    def test_every_process_of_the_prefix_runs_in_the_tool_host(self):
        term = start_at_menu(self)
        server = self.net.wine_server()
        pids = prefix_processes()
        # The server, the tool, its console host and Wine's own services at least.
        self.assertIn(server.proc.pid, pids)
        self.assertIn(term.pid, pids)
        self.assertGreaterEqual(len(pids), 4, pids)
        outside = {pid: namespace_of(pid) for pid in pids}
        outside = {pid: ns for pid, ns in outside.items()
                   if ns is not None and ns != self.tool_namespace()}
        self.assertEqual(outside, {}, "processes of the prefix outside the tool host")
        quit_cleanly(self, term)

    def test_a_server_elsewhere_keeps_the_tool_from_starting(self):
        own = self.net.wine_server()
        # A server of the prefix in another private namespace (a module host's): starting
        # it stops ours, as it would stop any server of the prefix.
        elsewhere = harness.WineServer(self.net.module_ns[0], self.net.tmpdir)
        self.addCleanup(elsewhere.stop)
        self.assertIsNotNone(own.proc.poll(), "the first server was stopped")
        # Processes of the first server's session may take a moment to end: only those
        # started from here on count.
        before = set(prefix_processes())
        with self.assertRaisesRegex(harness.WineIsolationError, "not running"):
            self.net.start_tool()
        # Taken for the tool host's server, it is found out by its namespace.
        elsewhere.ns = self.net.tool_ns
        self.net._wine_server = elsewhere
        try:
            with self.assertRaisesRegex(harness.WineIsolationError, "runs in net:"):
                self.net.start_tool()
            with self.assertRaisesRegex(harness.WineIsolationError, "runs in net:"):
                self.net.tool_argv()
        finally:
            self.net._wine_server = None
        # Nothing of the prefix was started in the tool host.
        self.assertEqual([pid for pid in prefix_processes() if pid not in before
                          and namespace_of(pid) == self.tool_namespace()], [])
        elsewhere.stop()
        # A fresh server in the tool host, and the tool runs again.
        quit_cleanly(self, start_at_menu(self))


if __name__ == "__main__":
    unittest.main()
