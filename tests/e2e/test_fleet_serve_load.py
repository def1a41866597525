"""e2r-fleet serve under load and faults, in the plant's namespaces: a flood of connections
that never finish their request under a desktop's open-file limit of 1,024 while a real
request is answered; a slow header, a slow body and an idle connection each ended with the
answer docs/api.md names; the event streams' bound (429) and the header's (431); bodies
nested 100,000 deep and a journal so nested in the folder; a kill -9 in the middle of an
apply, the journal on disk and the port bound again at once; 200 applies in a loop with
readers beside; an accept that fails, paused and not spun; --open's launcher, which gets no
token and no socket and does not hold the start up; an end by a signal that says which;
and port 80, whose Host comes without the port. Linux only: the limit, the signals, the
launcher and the port's states are the system's."""

import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

import harness
from fault_support import SHIM, fault_env
from fleet_plant import FLEET_TOOL, SANITIZER_REPORT, SmallPlantCase

CLIENT = Path(__file__).with_name("serve_client.py")
FLOOD = Path(__file__).with_name("serve_flood.py")
DEEP = 100_000


@harness.skip_unless_ready(FLEET_TOOL, harness.SIM)
@harness.not_under_wine("the open-file limit, kill -9 and the port's states are Linux's")
class ServeLoadTest(SmallPlantCase):
    def start_server(self, listen="127.0.0.1:0", before=(), extra=()):
        journals = self.plant.tmpdir / f"journals-{self.id().rsplit('.', 1)[-1]}"
        journals.mkdir(exist_ok=True)
        server = self.plant.start_fleet("serve", "--listen", listen, "--journal-dir",
                                        self.plant.path(journals), *extra, before=before)
        self.addCleanup(server.kill)
        out = server.stem.with_suffix(".out")
        deadline = time.monotonic() + 60
        while not out.read_text().strip():
            self.assertIsNone(server.proc.poll(), server.state())
            self.assertLess(time.monotonic(), deadline, "no start line")
            time.sleep(0.05)
        found = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{32})",
                             out.read_text().strip())
        self.assertIsNotNone(found, out.read_text())
        self.server, self.journals = server, journals
        self.port, self.token = int(found.group(1)), found.group(2)
        return server

    def run_client(self, script, ask, timeout=600):
        done = subprocess.run(self.plant.exec_argv(self.plant.tool_ns,
                                                   [sys.executable, str(script)]),
                              input=json.dumps(ask).encode(), capture_output=True,
                              timeout=timeout)
        self.assertEqual(done.returncode, 0, f"{done.stderr.decode()}; {self.server.state()}")
        return json.loads(done.stdout)

    def call(self, method, path, body=None, headers=None, **extra):
        h = {"Host": f"127.0.0.1:{self.port}", "Authorization": f"Bearer {self.token}"}
        if body is not None:
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        return self.run_client(CLIENT, dict(port=self.port, method=method, path=path,
                                            headers=h, body=body, **extra))

    def scanned(self):
        deadline = time.monotonic() + 90
        while True:
            got = self.call("GET", "/api/v1/modules")
            self.assertEqual(got["status"], 200, got)
            if json.loads(got["body"])["scanned_at"]:
                return
            self.assertLess(time.monotonic(), deadline, "the start scan did not end")
            time.sleep(0.2)

    def stop_cleanly(self):
        self.server.proc.send_signal(signal.SIGTERM)
        done = self.server.finish(60)
        self.assertNotRegex(done.err, SANITIZER_REPORT, done.describe())
        self.assertEqual(done.status, 0, done.describe())
        self.assertIn("serve: stopped on SIGTERM; status 0", done.err)
        return done

    def test_an_idle_flood_under_1024_open_files_leaves_room_for_a_real_request(self):
        self.start_server(before=["prlimit", "--nofile=1024:1024"])
        self.scanned()
        # More connections than the process may have files, each a request line begun.
        got = self.run_client(FLOOD, dict(port=self.port, token=self.token, flood=1100,
                                          requests=20))
        self.assertEqual(got["flood"], 1100)
        self.assertEqual([status for status, _ in got["answers"]], [200] * 20,
                         self.server.state())
        # The server made its room by closing the connections waiting longest.
        self.assertGreaterEqual(got["closed_by_server"], 1100 - 512)
        self.stop_cleanly()

    @unittest.skipUnless(SHIM.is_file(), f"not built: {SHIM}")
    def test_accept_waits_after_a_failure_instead_of_spinning(self):
        # Every accept fails with EMFILE (no descriptor left) while a client waits in the
        # backlog: the server tries again every 100 ms, not as fast as the CPU goes.
        env, log = fault_env(self.plant, "accept:1+:EMFILE", FLEET_TOOL)
        self.start_server(before=["env", *env])
        waiting = subprocess.Popen(
            self.plant.exec_argv(self.plant.tool_ns, [sys.executable, str(CLIENT)]),
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(waiting.wait)
        self.addCleanup(waiting.kill)
        waiting.stdin.write(json.dumps(dict(
            port=self.port, method="GET", path="/", timeout=600,
            headers={"Host": f"127.0.0.1:{self.port}"})).encode())
        waiting.stdin.close()
        started = time.monotonic()
        time.sleep(2)
        self.stop_cleanly()
        elapsed = time.monotonic() - started
        accepts = log.counts()["accept"]
        self.assertGreater(accepts, 0)
        # At most one try in 100 ms (load only makes fewer); a spinning accept makes
        # hundreds of thousands.
        self.assertLessEqual(accepts, 10 * elapsed + 20, log.injected()[-3:])

    def test_slow_header_slow_body_and_idle_connection_are_ended(self):
        self.start_server()
        got = self.run_client(FLOOD, dict(port=self.port, token=self.token, slow=True))["slow"]
        self.assertEqual(got["header"], 408, got)  # 10 s for the header
        self.assertEqual(got["body"], 408, got)    # 30 s for the body
        self.assertEqual(got["idle_bytes"], 0, got)  # closed without a word after 30 s idle
        # Ended no sooner than the limits say (a lower bound only: load only delays it).
        self.assertGreaterEqual(got["header_s"], 9.5)
        self.assertGreaterEqual(got["body_s"], 29.5)
        self.assertGreaterEqual(got["idle_s"], 29.5)
        self.assertEqual(self.call("GET", "/api/v1/modules")["status"], 200)
        self.stop_cleanly()

    def test_event_streams_and_a_header_past_their_bounds(self):
        self.start_server()
        got = self.run_client(FLOOD, dict(port=self.port, token=self.token, streams=34,
                                          header_bytes=20000))
        self.assertEqual(got["streams"], [200] * 32 + [429] * 2)  # 32 streams at most
        self.assertEqual(got["header"], 431)                       # 16 KiB of header at most
        self.assertEqual(self.call("GET", "/api/v1/modules")["status"], 200)
        self.stop_cleanly()

    def test_deep_and_huge_bodies_are_refused_and_a_bad_journal_is_left_out(self):
        self.start_server()
        self.scanned()
        deep = "[" * DEEP + "]" * DEEP
        for path, body in [("/api/v1/restore", '{"backup": ' + deep + "}"),
                           ("/api/v1/plans", deep),
                           ("/api/v1/scan", '{"ranges": ' + deep + "}")]:
            with self.subTest(path):
                got = self.call("POST", path, body)
                self.assertEqual(got["status"], 400, got)
                self.assertIn("deeper than 64 levels", json.loads(got["body"])["error"])
        huge = self.call("POST", "/api/v1/restore", headers={"Content-Type": "application/json"},
                         content_length=2 << 20)
        self.assertEqual(huge["status"], 413, huge)
        # A journal of the folder nested as deep: the list leaves it out, its read says why.
        (self.journals / "e2r-fleet-journal-20270101T000000Z.json").write_text(deep)
        (self.journals / "e2r-fleet-journal-20270101T000001Z.json").write_text("[]")
        # A link to nothing named like a journal is left out too, the list whole.
        (self.journals / "e2r-fleet-journal-20270101T000002Z.json").symlink_to(
            self.journals / "gone.json")
        listed = self.call("GET", "/api/v1/journals")
        self.assertEqual(listed["status"], 200, listed)
        self.assertEqual([j["name"] for j in json.loads(listed["body"])],
                         ["e2r-fleet-journal-20270101T000001Z.json"])
        read = self.call("GET", "/api/v1/journals/e2r-fleet-journal-20270101T000000Z.json")
        self.assertEqual(read["status"], 500, read)
        self.stop_cleanly()

    def test_kill_9_mid_apply_then_a_restart_at_once_on_the_same_port(self):
        self.start_server()
        self.scanned()
        m = self.layout.m
        plan = "mac,name\n" + "".join(f"{m[k].mac},Killed-{i}\n"
                                      for i, k in enumerate(["press", "p50", "tcp"]))
        checked = self.call("POST", "/api/v1/plans", plan, headers={"Content-Type": "text/csv"})
        self.assertEqual(checked["status"], 200, checked)
        plan_id = json.loads(checked["body"])["id"]
        # An event stream held open across the kill: the server's end of it lingers in the
        # kernel, which a bind without SO_REUSEADDR would stumble on.
        stream = subprocess.Popen(
            self.plant.exec_argv(self.plant.tool_ns, [sys.executable, str(CLIENT)]),
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stream.wait)
        self.addCleanup(stream.kill)
        stream.stdin.write(json.dumps(dict(
            port=self.port, method="GET", path="/api/v1/events", events=100000, until="never",
            timeout=600, headers={"Host": f"127.0.0.1:{self.port}",
                                  "Authorization": f"Bearer {self.token}"})).encode())
        stream.stdin.close()
        applied = self.call("POST", f"/api/v1/plans/{plan_id}/apply", "{}")
        self.assertEqual(applied["status"], 202, applied)
        # The first store's journal comes before it: once a journal is there, kill.
        deadline = time.monotonic() + 60
        while not list(self.journals.glob("e2r-fleet-journal-*.json")):
            self.assertLess(time.monotonic(), deadline, self.server.state())
            time.sleep(0.01)
        self.server.proc.send_signal(signal.SIGKILL)
        self.server.proc.wait(timeout=30)
        port = self.port
        [journal] = list(self.journals.glob("e2r-fleet-journal-*.json"))
        records = json.loads(journal.read_text())  # whole: written before the first store
        self.assertEqual(sorted(r["mac"] for r in records),
                         sorted(m[k].mac for k in ["press", "p50", "tcp"]))
        # At once, on the same port.
        self.start_server(listen=f"127.0.0.1:{port}")
        self.assertEqual(self.port, port)
        listed = self.call("GET", "/api/v1/journals")
        self.assertEqual([j["name"] for j in json.loads(listed["body"])], [journal.name])
        self.stop_cleanly()

    def test_200_applies_in_a_loop_with_readers_beside(self):
        self.start_server()
        self.scanned()
        press = self.layout.m["press"]
        got = self.run_client(FLOOD, dict(port=self.port, token=self.token, applies=200,
                                          mac=press.mac, readers=2))
        self.assertEqual(got["results"], ["changed"] * 200, self.server.state())
        self.assertTrue(got["reads"] and set(got["reads"]) == {200}, set(got["reads"]))
        self.assertEqual(len(list(self.journals.glob("e2r-fleet-journal-*.json"))), 200)
        self.stop_cleanly()

    def test_open_gives_the_launcher_no_token_and_no_socket_and_does_not_wait(self):
        bin_dir = self.plant.tmpdir / "launcher-bin"
        bin_dir.mkdir(exist_ok=True)
        seen = self.plant.tmpdir / "launcher"
        # The launcher notes what it got, then never ends by itself.
        (bin_dir / "xdg-open").write_text(
            "#!/bin/sh\n"
            f"ls -l /proc/$$/fd > {seen}.fds\n"
            f"cat \"${{1#file://}}\" > {seen}.page\n"
            f"printf '%s\\n' \"$@\" > {seen}.args\n"
            "exec sleep 600\n")
        (bin_dir / "xdg-open").chmod(0o755)
        path = f"PATH={bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}"
        self.start_server(before=["env", path], extra=["--open"])
        deadline = time.monotonic() + 60
        args = Path(f"{seen}.args")
        while not args.exists() or not args.read_text():
            self.assertLess(time.monotonic(), deadline, self.server.state())
            time.sleep(0.05)
        # The launcher still runs (sleep 600) and the server answers.
        self.assertEqual(self.call("GET", "/api/v1/modules")["status"], 200)
        [given] = args.read_text().split()
        self.assertNotIn(self.token, given)
        self.assertRegex(given, r"^file:///.*/e2r-fleet-open-\w+/open\.html$")
        page_file = Path(given[len("file://"):])
        self.assertEqual(page_file.stat().st_mode & 0o777, 0o600)
        self.assertEqual(page_file.parent.stat().st_mode & 0o777, 0o700)
        self.assertIn(f"http://127.0.0.1:{self.port}/#token={self.token}",
                      Path(f"{seen}.page").read_text())
        self.assertNotIn("socket:", Path(f"{seen}.fds").read_text())
        self.stop_cleanly()
        self.assertFalse(page_file.parent.exists(), "the page goes with the server")

    def test_an_end_by_a_signal_says_which(self):
        # Signals sent by another process: the words, then the signal's own end (its status).
        for sig in (signal.SIGHUP, signal.SIGUSR1, signal.SIGQUIT):
            with self.subTest(sig.name):
                server = self.start_server()
                self.assertEqual(self.call("GET", "/api/v1/journals")["status"], 200)
                server.proc.send_signal(sig)
                done = server.finish(60)
                self.assertEqual(done.status, -sig, done.describe())
                self.assertIn(f"e2r-fleet: ended by {sig.name}", done.err)
                self.assertNotRegex(done.err, SANITIZER_REPORT, done.describe())

    def test_port_80_takes_a_host_without_the_port(self):
        self.start_server(listen="127.0.0.1:80")
        for host in ["127.0.0.1", "127.0.0.1:80", "localhost"]:
            with self.subTest(host):
                got = self.call("GET", "/api/v1/journals", headers={"Host": host})
                self.assertEqual(got["status"], 200, got)
        self.assertEqual(self.call("GET", "/api/v1/journals",
                                   headers={"Host": "127.0.0.1:8080"})["status"], 403)
        self.stop_cleanly()


if __name__ == "__main__":
    unittest.main()
