"""The fleet's runner and socket seam against e2r-sim, through a probe program: the interface
list with masks, the broadcast targets, the interface each reply arrived on, the bind failures
named, the receive buffer granted, and the engine's exchanges over a real socket."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import harness
from harness import ModuleHost, module_line

PROBE = Path(os.environ.get("E2R_FLEET_PROBE") or harness.BUILD_DIR / "tests/e2e/e2r_fleet_runner_probe")
REQUESTED_BUFFER = 4 * 1024 * 1024

FIRST = (("192.168.7.50", "ALPHA", "0.8.220.1.2.50"),
         ("192.168.7.51", "BRAVO", "0.8.220.1.2.51"))
SECOND = (("10.20.5.10", "CHARLIE", "0.8.220.1.3.10"),
          ("10.20.6.20", "DELTA", "0.8.220.1.3.20"))
STUBBORN = ("10.20.6.30", "ECHO", "0.8.220.1.3.30")  # acknowledges, keeps nothing
MUTE = ("10.20.6.31", "FOXTROT", "0.8.220.1.3.31")   # never acknowledges, keeps nothing


def mac_text(dotted):
    return ":".join(f"{int(b):02x}" for b in dotted.split("."))


def restore_sigpipe():
    import signal
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)


@harness.skip_unless_ready(harness.SIM, PROBE)
class FleetRunnerTest(harness.NetworkCase):
    network_options = dict(
        tool_address="192.168.7.33/24",
        module_hosts=(ModuleHost(tuple(a + "/24" for a, _, _ in FIRST)),
                      ModuleHost(tuple(a + "/22" for a, _, _ in SECOND + (STUBBORN, MUTE)))))

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls._second_interface()
            cls.sims = [
                cls.net.simulator([module_line(a, name=n, mac=m) for a, n, m in FIRST], host=0,
                                  duration=300),
                cls.net.simulator([module_line(a, name=n, mac=m) for a, n, m in SECOND]
                                  + [module_line(STUBBORN[0], name=STUBBORN[1], mac=STUBBORN[2],
                                                 store="ignore"),
                                     module_line(MUTE[0], name=MUTE[1], mac=MUTE[2], ack="none",
                                                 store="ignore")],
                                  host=1, duration=300)]
        except BaseException:
            cls.net.close()
            raise

    @classmethod
    def tearDownClass(cls):
        for sim in getattr(cls, "sims", []):
            sim.stop()
        super().tearDownClass()

    @classmethod
    def _second_interface(cls):
        """The tool host's eth1 on a bridge of its own, a /22, with the second module host."""
        net = cls.net
        batch = ["link add br1 type bridge", "link set br1 up",
                 f"link add p9 type veth peer name eth1 netns {net.tool_ns}",
                 "link set p9 master br1 up", "link set p2 master br1"]
        harness.run([harness.IP, "-n", net.bridge_ns, "-batch", "-"],
                    input="\n".join(batch).encode() + b"\n")
        harness.run([harness.IP, "-n", net.tool_ns, "-batch", "-"],
                    input=b"address add 10.20.4.1/22 dev eth1\nlink set eth1 up\n")

    def probe(self, *args):
        argv, env = [PROBE, *args], None
        if harness.WINE:
            # The prefix's wineserver runs in the tool host, checked before every start.
            self.net.wine_server().check()
            argv, env = [harness.WINE_LOADER, *argv], harness._child_env()
            env["WINEDEBUG"] = "-all"
        # Output to files, not pipes: Wine's services, started by the first program, keep
        # what they inherit open long after the program has ended.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            done = subprocess.run(self.net.exec_argv(self.net.tool_ns, argv), stdout=out,
                                  stderr=err, stdin=subprocess.DEVNULL, timeout=120, env=env,
                                  preexec_fn=restore_sigpipe)
            out.seek(0)
            err.seek(0)
            # Text written by the Windows build ends its lines with CR LF.
            return (done.returncode, out.read().decode().replace("\r\n", "\n"),
                    err.read().decode().replace("\r\n", "\n"))

    def test_facts_name_interfaces_targets_and_the_buffer_granted(self):
        status, out, _ = self.probe("facts")
        self.assertEqual(status, 0)
        rmem_max = int(self.net.run_in(self.net.tool_ns, ["cat", "/proc/sys/net/core/rmem_max"])
                       .stdout)
        # Linux reports twice what it allows, for its own bookkeeping; Wine reports the size
        # itself, as Windows does.
        granted = min(REQUESTED_BUFFER, rmem_max) * (1 if harness.WINE else 2)
        # Windows has no privileged ports.
        capability = ("capability applies=0 known=0 effective=0 file=0 root=0" if harness.WINE
                      else "capability applies=1 known=1 effective=1 file=0 root=1")
        self.assertEqual(out.splitlines(), [
            "interface lo 127.0.0.1/255.0.0.0 up loopback",
            "interface eth0 192.168.7.33/255.255.255.0 up",
            "interface eth1 10.20.4.1/255.255.252.0 up",
            "target 192.168.7.255:1021",
            "target 10.20.4.255:1021",
            "target 10.20.7.255:1021",
            "bind ok",
            f"receive-buffer {REQUESTED_BUFFER} {granted}",
            "arrival-interface known",
            capability,
        ])

    def test_scan_hears_both_interfaces_and_names_where_each_reply_arrived(self):
        status, out, err = self.probe("scan", "10.20.5.10", "10.20.4.77", "192.168.7.51")
        self.assertEqual(status, 0, err)
        expected = sorted(
            [f"search {a} {mac_text(m)} {n} from {a} on eth0" for a, n, m in FIRST]
            + [f"search {a} {mac_text(m)} {n} from {a} on eth1"
               for a, n, m in SECOND + (STUBBORN, MUTE)]
            + [f"sweep 10.20.5.10 {mac_text(SECOND[0][2])} on eth1",
               f"sweep 192.168.7.51 {mac_text(FIRST[1][2])} on eth0"])
        self.assertEqual(out.splitlines(), expected)
        quiet = int(err.split("search-ended-after-last-reply-ms ")[1].split()[0])
        self.assertGreaterEqual(quiet, 3000, "the search never ends before its quiet time")

    def test_get_and_a_verified_rename(self):
        status, out, _ = self.probe("get", "192.168.7.51", "192.168.7.99")
        self.assertEqual(status, 0)
        self.assertEqual(out.splitlines(), [
            f"fetched 192.168.7.51 BRAVO {mac_text(FIRST[1][2])} on eth0",
            "failed 192.168.7.99 no reply to the fetch"])
        try:
            self.assertEqual(self.probe("rename", "10.20.6.20", "DELTA-2")[1],
                             "written 10.20.6.20 DELTA-2\n")
            self.assertEqual(self.probe("get", "10.20.6.20")[1],
                             f"fetched 10.20.6.20 DELTA-2 {mac_text(SECOND[1][2])} on eth1\n")
        finally:  # the other tests list the module by its first name
            self.assertEqual(self.probe("rename", "10.20.6.20", "DELTA")[1],
                             "written 10.20.6.20 DELTA\n")

    def test_a_write_the_module_ignores_or_never_acknowledges_fails_in_words(self):
        self.assertEqual(self.probe("rename", STUBBORN[0], "CHANGED")[1],
                         f"failed {STUBBORN[0]} read-back differs\n")
        self.assertEqual(self.probe("rename", MUTE[0], "CHANGED")[1],
                         f"failed {MUTE[0]} not acknowledged\n")

    def test_bind_failures_are_named(self):
        self.assertEqual(self.probe("bind-twice")[1], "second bind address-in-use\n")
        if harness.WINE:
            return  # no privileged ports on Windows
        # An unprivileged user may not bind below 1024 in this namespace.
        self.net.run_in(self.net.tool_ns,
                        ["sysctl", "-q", "-w", "net.ipv4.ip_unprivileged_port_start=1024"])
        folder = Path(tempfile.mkdtemp(prefix="e2r-probe-"))
        try:
            os.chmod(folder, 0o755)
            copy = folder / "probe"
            shutil.copy2(PROBE, copy)
            os.chmod(copy, 0o755)

            def facts_as_nobody():
                # The bounding set is kept: a file capability takes effect only within it.
                argv = [harness.IP, "netns", "exec", self.net.tool_ns, "setpriv",
                        "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--inh-caps=-all",
                        copy, "facts"]
                done = subprocess.run(argv, capture_output=True, timeout=60,
                                      preexec_fn=restore_sigpipe)
                return done.stdout.decode().splitlines()

            lines = facts_as_nobody()
            self.assertIn("bind permission-denied", lines)
            self.assertIn("capability applies=1 known=1 effective=0 file=0 root=0", lines)
            # What the package's postinst gives the binary.
            harness.run(["setcap", "cap_net_bind_service=+ep", str(copy)])
            lines = facts_as_nobody()
            self.assertIn("bind ok", lines)
            self.assertIn("capability applies=1 known=1 effective=1 file=1 root=0", lines)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
