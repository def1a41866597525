"""e2r-fleet serve against the plant: the server in the tool host's namespace and the test's
HTTP client (serve_client.py) in the same namespace. The request checks, the rows of the
start scan, a set verified on the wire, refusals that send nothing, a plan's dry run, apply
and roll-back to the first bytes, the events resumed by id, and the clean stop."""

import concurrent.futures
import json
import re
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

import harness
from fleet_plant import (FETCH, FLEET_TOOL, LAN_INTERFACE, PLANT_INTERFACE, SANITIZER_REPORT,
                         STORE, WINE, Module, SmallPlantCase, SmallPlant, changed, normal_rows,
                         record, record_json)

CLIENT = Path(__file__).with_name("serve_client.py")
TOOL_LAN_ADDRESS = "192.168.7.33"  # the tool host's eth0
SECURITY_HEADERS = {
    "content-security-policy": "default-src 'self'; frame-ancestors 'none'; base-uri 'none'",
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
}


@harness.skip_unless_ready(FLEET_TOOL, harness.SIM)
class ServeTest(SmallPlantCase):
    def setUp(self):
        super().setUp()
        self.journals = self.plant.tmpdir / f"journals-{self.id().rsplit('.', 1)[-1]}"
        self.journals.mkdir(exist_ok=True)
        self.start_server()

    def start_server(self, *extra):
        """The server, with `extra` options, and its port and token."""
        self.server = self.plant.start_fleet("serve", "--listen", "127.0.0.1:0",
                                             "--journal-dir", self.plant.path(self.journals),
                                             *extra)
        self.addCleanup(self.server.kill)
        out = self.server.stem.with_suffix(".out")
        deadline = time.monotonic() + 60
        while not out.read_text().strip():
            self.assertIsNone(self.server.proc.poll(), self.server.stem.with_suffix(".err")
                              .read_text())
            self.assertLess(time.monotonic(), deadline, "no start line")
            time.sleep(0.05)
        line = out.read_text().strip()
        found = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{32})", line)
        self.assertIsNotNone(found, line)
        self.port, self.token = int(found.group(1)), found.group(2)

    # -- the client

    def call(self, method, path, body=None, headers=None, token=True, host=None, **extra):
        h = {"Host": host or f"127.0.0.1:{self.port}"}
        if token:
            h["Authorization"] = f"Bearer {self.token}"
        if body is not None and not isinstance(body, str):
            body = json.dumps(body)
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        ask = dict(port=self.port, method=method, path=path, headers=h, body=body, **extra)
        done = subprocess.run(self.plant.exec_argv(self.plant.tool_ns,
                                                   [sys.executable, str(CLIENT)]),
                              input=json.dumps(ask).encode(), capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, f"{done.stderr.decode()}; {self.server.state()}")
        return json.loads(done.stdout)

    def json_of(self, answer, status=200):
        self.assertEqual(answer["status"], status, answer)
        return json.loads(answer["body"])

    def scanned(self):
        deadline = time.monotonic() + 90
        while True:
            got = self.json_of(self.call("GET", "/api/v1/modules"))
            if got["scanned_at"] and not got["scanning"]:
                return got
            self.assertLess(time.monotonic(), deadline, "the start scan did not end")
            time.sleep(0.2)

    def stop(self, sig=signal.SIGINT):
        self.server.proc.send_signal(sig)
        done = self.server.finish(60)
        self.assertNotRegex(done.err, SANITIZER_REPORT, done.describe())
        # Every end says why, with its status.
        self.assertRegex(done.err, r"serve: stopped on SIG(INT|TERM); status 0\r?\n",
                         done.describe())
        return done

    # -- the tests

    def test_every_request_is_checked_first(self):
        p = self.port
        post = {"Content-Type": "application/json"}
        cases = [
            # (what, method, path, headers, token, host, status)
            ("no token", "GET", "/api/v1/modules", {}, False, None, 401),
            ("a wrong token", "GET", "/api/v1/modules", {"Authorization": "Bearer " + "0" * 32},
             False, None, 401),
            ("a rebinding host name", "GET", "/api/v1/modules", {}, True, f"evil.example:{p}", 403),
            ("another port in Host", "GET", "/api/v1/modules", {}, True, "127.0.0.1:1", 403),
            ("a Host ending in the server's", "GET", "/api/v1/modules", {}, True,
             f"evil.127.0.0.1:{p}", 403),
            ("a Host with a letter before the server's", "GET", "/api/v1/modules", {}, True,
             f"x127.0.0.1:{p}", 403),
            ("text with the right token (a cross-site form's type)", "POST", "/api/v1/scan",
             {"Content-Type": "text/plain"}, True, None, 403),
            ("an Origin ending in the server's", "POST", "/api/v1/scan",
             dict(post, Origin=f"http://evil.127.0.0.1:{p}"), True, None, 403),
            ("an Origin with a letter before the server's", "POST", "/api/v1/scan",
             dict(post, Origin=f"http://x127.0.0.1:{p}"), True, None, 403),
            ("localhost is the server", "GET", "/api/v1/modules", {}, True, f"localhost:{p}", 200),
            ("a POST as a form", "POST", "/api/v1/scan",
             {"Content-Type": "application/x-www-form-urlencoded"}, True, None, 403),
            ("a POST from another origin", "POST", "/api/v1/scan",
             dict(post, Origin="http://evil.example"), True, None, 403),
            ("the page needs no token", "GET", "/", {}, False, None, 200),
            ("the page needs the right Host", "GET", "/", {}, False, "evil.example", 403),
        ]
        mark = self.plant.log_mark()
        for what, method, path, headers, token, host, status in cases:
            with self.subTest(what):
                body = "{}" if method == "POST" else None
                got = self.call(method, path, body=body, headers=headers, token=token, host=host)
                self.assertEqual(got["status"], status, got)
                for name, value in SECURITY_HEADERS.items():
                    self.assertEqual(got["headers"].get(name), value)
                self.assertNotIn("access-control-allow-origin", got["headers"])
                if path.startswith("/api/"):
                    self.assertEqual(got["headers"].get("cache-control"), "no-store")
                if status == 401:
                    self.assertEqual(json.loads(got["body"]), {"error": "unauthorized"})
        # A body of 100 MB is refused at its bound: announced, or sent chunked.
        big = self.call("POST", "/api/v1/plans", headers={"Content-Type": "text/csv"},
                        content_length=100 * 1000 * 1000)
        self.assertEqual(self.json_of(big, 413), {"error": "body too large", "limit": 1048576})
        chunked = self.call("POST", "/api/v1/plans", headers={"Content-Type": "text/csv"},
                            chunked_bytes=100 * 1000 * 1000)
        self.assertEqual(chunked["status"], 413)
        self.scanned()
        # The refused requests sent nothing: only the start scan's search reached the plant.
        self.assertTrue(all(r.data == bytes([0x23]) or len(r.data) == 1
                            for r in self.plant.received_since(mark)))
        done = self.stop()
        self.assertStatus(done, 0)

    def test_rows_a_verified_set_and_refusals(self):
        got = self.scanned()
        self.assertRows(got["modules"], self.layout.search_rows())
        press, tcp = self.layout.m["press"], self.layout.m["tcp"]

        mark = self.plant.log_mark()
        bad = self.call("POST", f"/api/v1/modules/{press.mac}",
                        {"fields": {"name": "Press-2", "baud": 9601}})
        self.assertEqual(self.json_of(bad, 400)["field"], "baud")
        # Every field's refusal in one answer.
        bad = self.json_of(self.call("POST", f"/api/v1/modules/{press.mac}",
                                     {"fields": {"baud": 9601, "remote_port": 70000,
                                                 "gateway": "0.0.0.0", "name": "ok"}}), 400)
        self.assertEqual(sorted(e["field"] for e in bad["errors"]),
                         ["baud", "gateway", "remote_port"])
        self.assertTrue(all(v in e["error"] for e, v in zip(
            sorted(bad["errors"], key=lambda e: e["field"]), ("9601", "0.0.0.0", "70000"))))
        clash = self.call("POST", f"/api/v1/modules/{press.mac}", {"fields": {"ip": tcp.ip}})
        self.assertEqual(self.json_of(clash, 409),
                         {"error": f"{tcp.ip} is held by {tcp.mac}", "address": tcp.ip,
                          "holder": tcp.mac})
        self.assertEqual(self.plant.received_since(mark), [])

        fetched = self.json_of(self.call("GET", f"/api/v1/modules/{press.mac}"))
        self.assertEqual(fetched["raw"], press.raw.hex())
        mark = self.plant.log_mark()
        row = self.json_of(self.call("POST", f"/api/v1/modules/{press.mac}",
                                     {"fields": {"name": "Press-2", "baud": 19200}}))
        new = changed(press.raw, name="Press-2", baud="19200")
        self.assertEqual(row["result"], "changed", row)
        self.assertEqual(sorted(row["fields"]), ["baud", "name"])
        self.assertEqual(row["diff"]["name"], {"old": "Press-Line-1", "new": "Press-2"})
        self.assertEqual(self.exchanges(mark, press.ip),
                         [("rx", bytes([FETCH])), ("tx", press.raw),
                          ("rx", bytes([STORE]) + new), ("tx", b"\xab"),
                          ("rx", bytes([FETCH])), ("tx", new)])
        journal = json.loads((self.journals / row["journal"]).read_text())
        self.assertEqual([r["raw"] for r in journal], [press.raw.hex()])
        listed = self.json_of(self.call("GET", "/api/v1/journals"))
        self.assertEqual([(j["name"], j["modules"]) for j in listed],
                         [(row["journal"], [press.mac])])
        # SIGTERM is the service manager's stop; Windows has none (Wine ends the process on
        # it), so there Ctrl+C stands for it.
        self.assertStatus(self.stop(signal.SIGINT if WINE else signal.SIGTERM), 0)

    def test_doctor_tells_of_the_servers_own_socket(self):
        # The server holds UDP 1022: doctor's answer for the port is its own socket's, not
        # a second bind that the server's would refuse.
        mark = self.plant.log_mark()
        report = self.json_of(self.call("GET", "/api/v1/doctor"))
        self.assertEqual(report["port_1022"], {"bindable": True, "cause": None, "remedy": None})
        self.assertEqual(report["receive_buffer"]["requested"], 4 * 1024 * 1024)
        self.assertGreater(report["receive_buffer"]["granted"], 0)
        self.assertEqual(sorted(report["search_targets"]),
                         ["10.20.0.255", "10.20.3.255", "192.168.7.255"])
        self.assertEqual(sorted(i["name"] for i in report["interfaces"]
                                if i["name"] in (LAN_INTERFACE, PLANT_INTERFACE)),
                         [LAN_INTERFACE, PLANT_INTERFACE])
        self.assertEqual([r for r in self.plant.received_since(mark) if r.data != b"\x76"], [],
                         "doctor sends nothing (the start scan's searches aside)")
        self.assertStatus(self.stop(), 0)

    def test_plan_dry_run_apply_events_and_roll_back(self):
        rows = self.scanned()["modules"]
        m = self.layout.m
        plan = f"mac,name,remote-port\n{m['press'].mac},Line-A,5001\n{m['p50'].mac},Oven-A,\n"
        mark = self.plant.log_mark()
        checked = self.json_of(self.call("POST", "/api/v1/plans", plan,
                                         headers={"Content-Type": "text/csv"}))
        self.assertEqual(sorted((r["mac"], r["result"]) for r in checked["results"]),
                         sorted([(m["press"].mac, "would-change"), (m["p50"].mac, "would-change")]))
        self.assertFalse(any(r.data[0] == STORE for r in self.plant.received_since(mark)))

        last = self.call("GET", "/api/v1/events", events=1,
                         headers={"Last-Event-ID": "0"})["events"][0]
        self.assertEqual(last["event"], "scan-started")
        # It names the interfaces searched, although the scan asked for none by name.
        self.assertEqual(json.loads(last["data"])["interfaces"],
                         [LAN_INTERFACE, PLANT_INTERFACE])
        applied = self.call("POST", f"/api/v1/plans/{checked['id']}/apply", {})
        self.assertEqual(self.json_of(applied, 202), {"id": checked["id"], "state": "applying"})
        deadline = time.monotonic() + 90
        while (state := self.json_of(self.call("GET", f"/api/v1/plans/{checked['id']}")))[
                "state"] != "done":
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.2)
        self.assertEqual(sorted(r["result"] for r in state["results"]), ["changed", "changed"])
        # The events after the first, resumed by its id: the scan's rows as they arrived and
        # again where its end added findings, its end, then one job a module and the plan's
        # end, in that order.
        events = self.call("GET", "/api/v1/events", events=10000, until="plan-done", timeout=30,
                           headers={"Last-Event-ID": last["id"]})["events"]
        names = [e["event"] for e in events]
        self.assertEqual([int(e["id"]) for e in events],
                         list(range(int(last["id"]) + 1, int(last["id"]) + 1 + len(events))))
        self.assertEqual(names[-3:], ["job", "job", "plan-done"])
        self.assertEqual(names[:-3], ["module"] * (len(names) - 4) + ["scan-done"])
        latest = {}
        for e in events[:-4]:
            row = json.loads(e["data"])
            latest[(row["mac"], row["ip"])] = row
        self.assertEqual(normal_rows(list(latest.values())), normal_rows(rows))
        jobs = [json.loads(e["data"]) for e in events[-3:-1]]
        self.assertEqual(sorted(j["row"]["mac"] for j in jobs),
                         sorted([m["press"].mac, m["p50"].mac]))
        self.assertTrue(all(j["plan"] == checked["id"] for j in jobs))
        # Roll back with the plan's journal: the first bytes on the wire again.
        mark = self.plant.log_mark()
        back = self.json_of(self.call("POST", "/api/v1/restore", {"journal": state["journal"]}))
        self.assertEqual(sorted(r["result"] for r in back["results"]), ["changed", "changed"])
        stores = [r.data[1:] for r in self.plant.received_since(mark) if r.data[0] == STORE]
        self.assertEqual(sorted(stores), sorted([m["press"].raw, m["p50"].raw]))
        self.assertStatus(self.stop(), 0)

    def test_plans_and_restores_keep_the_write_rules(self):
        # What apply and restore refuse on the command line, the API refuses too: a move onto
        # an address another module holds, a value a plan may only keep. Nothing is stored.
        self.scanned()
        press, tcp = self.m["press"], self.m["tcp"]
        held = f"address clash: {tcp.ip} is held by {tcp.mac}"
        mark = self.plant.log_mark()
        checked = self.json_of(self.call("POST", "/api/v1/plans", f"mac,ip\n{press.mac},{tcp.ip}\n",
                                         headers={"Content-Type": "text/csv"}))
        self.assertEqual([(r["result"], r["reason"]) for r in checked["results"]],
                         [("failed", held)])
        self.json_of(self.call("POST", f"/api/v1/plans/{checked['id']}/apply", {}), 202)
        deadline = time.monotonic() + 90
        while (state := self.json_of(self.call("GET", f"/api/v1/plans/{checked['id']}")))[
                "state"] != "done":
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.2)
        self.assertEqual([(r["result"], r["reason"]) for r in state["results"]],
                         [("failed", held)])
        self.assertIsNone(state["journal"])
        gateway = self.json_of(self.call("POST", "/api/v1/plans",
                                         f"mac,gateway\n{press.mac},0.0.0.0\n",
                                         headers={"Content-Type": "text/csv"}))
        self.assertEqual(gateway["results"][0]["result"], "failed")
        backup = [record_json(changed(press.raw, ip=tcp.ip))]
        restored = self.json_of(self.call("POST", "/api/v1/restore", {"backup": backup}))
        self.assertEqual([(r["result"], r["reason"]) for r in restored["results"]],
                         [("failed", held)])
        self.assertIsNone(restored["journal"])
        self.assertEqual([r for r in self.plant.received_since(mark) if r.data[0] == STORE], [])
        self.assertEqual(list(self.journals.iterdir()), [])
        self.assertStatus(self.stop(), 0)

    def test_each_run_its_own_journal_listed_and_restorable(self):
        # Three sets at once: three journals, each answer naming its own; a restore's journal
        # goes to the folder too and is listed, so the page can take it back.
        self.scanned()
        m = self.m
        names = {m["press"].mac: "Press-J", m["p50"].mac: "Oven-J", m["odd"].mac: "Odd-J"}
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            answers = list(pool.map(
                lambda mac: self.call("POST", f"/api/v1/modules/{mac}",
                                      {"fields": {"name": names[mac]}}), names))
        rows = [self.json_of(a) for a in answers]
        self.assertEqual([r["result"] for r in rows], ["changed"] * 3, rows)
        journals = [r["journal"] for r in rows]
        self.assertEqual(len(set(journals)), 3, journals)
        for mac, journal in zip(names, journals):
            self.assertEqual([r["mac"] for r in json.loads((self.journals / journal).read_text())],
                             [mac])
        mark = self.plant.log_mark()
        back = self.json_of(self.call("POST", "/api/v1/restore", {"journal": journals[0]}))
        self.assertEqual([r["result"] for r in back["results"]], ["changed"])
        self.assertEqual([r.data[1:] for r in self.plant.received_since(mark) if r.data[0] == STORE],
                         [m["press"].raw])
        self.assertTrue(back["journal"])
        listed = self.json_of(self.call("GET", "/api/v1/journals"))
        self.assertEqual(sorted(j["name"] for j in listed), sorted(journals + [back["journal"]]))
        # The restore's own journal takes the restore back.
        again = self.json_of(self.call("POST", "/api/v1/restore", {"journal": back["journal"]}))
        self.assertEqual([r["result"] for r in again["results"]], ["changed"])
        self.assertStatus(self.stop(), 0)

    def test_each_job_goes_out_as_its_write_ends(self):
        # The plan's first module acknowledges its store 2 s late (within the store's limit),
        # the second at once: the second's job goes out first, while the first's store is
        # still waiting, and the plan's record keeps the plan's order once done.
        slow = Module("192.168.7.55", record("192.168.7.55", "Slow-Ack"),
                      {"store_delay_ms": 2000})
        fast = Module("192.168.7.56", record("192.168.7.56", "Fast-Ack"))
        self.scanned()
        self.plant.start_sim(SmallPlant.SPARE, [slow, fast])
        self.addCleanup(self.plant.stop_sim, SmallPlant.SPARE)
        self.json_of(self.call("POST", "/api/v1/scan", {}), 202)
        macs = {row["mac"] for row in self.scanned()["modules"]}
        self.assertLessEqual({slow.mac, fast.mac}, macs)
        plan = f"mac,baud\n{slow.mac},2400\n{fast.mac},2400\n"
        checked = self.json_of(self.call("POST", "/api/v1/plans", plan,
                                         headers={"Content-Type": "text/csv"}))
        mark = self.plant.log_mark()
        self.json_of(self.call("POST", f"/api/v1/plans/{checked['id']}/apply", {}), 202)
        events = self.call("GET", "/api/v1/events", events=10000, until="plan-done", timeout=60,
                           headers={"Last-Event-ID": "0"})["events"]
        mine = [(e["event"], json.loads(e["data"])) for e in events
                if e["event"] in ("job", "plan-done")]
        mine = [(name, data) for name, data in mine if data["plan"] == checked["id"]]
        self.assertEqual([(name, data.get("row", {}).get("mac")) for name, data in mine],
                         [("job", fast.mac), ("job", slow.mac), ("plan-done", None)])
        self.assertEqual([data["row"]["result"] for _, data in mine[:2]], ["changed"] * 2)
        # Both stores went out before either acknowledgement came back: the fast one's job
        # did not wait for the slow one's store to end.
        spare = self.plant.sims[SmallPlant.SPARE].log()[mark[SmallPlant.SPARE]:]
        kinds = [("store" if r.data[:1] == bytes([STORE]) else "ack")
                 for r in spare if r.data[:1] in (bytes([STORE]), b"\xab")]
        self.assertEqual(kinds, ["store", "store", "ack", "ack"])
        state = self.json_of(self.call("GET", f"/api/v1/plans/{checked['id']}"))
        self.assertEqual(state["state"], "done")
        self.assertEqual([(r["mac"], r["result"]) for r in state["results"]],
                         [(slow.mac, "changed"), (fast.mac, "changed")])
        self.assertStatus(self.stop(), 0)

    def test_a_stop_ends_the_store_in_flight_and_starts_no_more(self):
        # Three modules that acknowledge 2 s late, stored one at a time by a server started
        # so: the Stop comes while the first store waits for its acknowledgement.
        self.server.kill()
        self.start_server("--parallel", "1")
        slow = [Module(f"192.168.7.{55 + n}", record(f"192.168.7.{55 + n}", f"Slow-{n}",
                                                     mac=f"00:08:dc:4d:02:{n:02x}"),
                       {"store_delay_ms": 2000}) for n in range(3)]
        self.plant.start_sim(SmallPlant.SPARE, slow)
        self.addCleanup(self.plant.stop_sim, SmallPlant.SPARE)
        self.scanned()
        self.json_of(self.call("POST", "/api/v1/scan", {}), 202)
        self.assertLessEqual({m.mac for m in slow}, {r["mac"] for r in self.scanned()["modules"]})
        plan = "mac,name\n" + "".join(f"{m.mac},Stopped-{n}\n" for n, m in enumerate(slow))
        checked = self.json_of(self.call("POST", "/api/v1/plans", plan,
                                         headers={"Content-Type": "text/csv"}))
        plan_id = checked["id"]
        self.assertEqual(self.json_of(self.call("POST", f"/api/v1/plans/{plan_id}/stop", {}),
                                      409)["state"], "checked")
        mark = self.plant.log_mark()
        self.json_of(self.call("POST", f"/api/v1/plans/{plan_id}/apply", {}), 202)
        deadline = time.monotonic() + 60
        while not self.plant.stores_since(mark):
            self.assertLess(time.monotonic(), deadline, "no store sent")
            time.sleep(0.05)
        self.assertEqual(self.json_of(self.call("POST", f"/api/v1/plans/{plan_id}/stop", {}),
                                      202), {"id": plan_id, "state": "stopping"})
        events = self.call("GET", "/api/v1/events", events=10000, until="plan-done", timeout=60,
                           headers={"Last-Event-ID": "0"})["events"]
        done = [json.loads(e["data"]) for e in events if e["event"] == "plan-done"]
        self.assertEqual(len(done), 1)
        self.assertTrue(done[0]["stopped"])
        self.assertIn("plan-stopping", [e["event"] for e in events])
        state = self.json_of(self.call("GET", f"/api/v1/plans/{plan_id}"))
        # What was in flight ended and was read back (the first, unless the machine was too
        # slow to ask before its acknowledgement); nothing started after the Stop.
        results = [r["result"] for r in state["results"]]
        changed_ips = [m.ip for m, result in zip(slow, results) if result == "changed"]
        self.assertIn(len(changed_ips), (1, 2), results)
        self.assertEqual(set(results[len(changed_ips):]), {"not-attempted"}, results)
        self.assertEqual([r.dst[0] for r in self.plant.stores_since(mark)], changed_ips)
        self.assertEqual(done[0]["journal"], state["journal"])
        self.assertTrue((self.journals / state["journal"]).exists())
        self.assertIsNone(self.json_of(self.call("GET", "/api/v1/modules"))["applying"])
        self.assertEqual(self.json_of(self.call("POST", f"/api/v1/plans/{plan_id}/stop", {}),
                                      409)["state"], "done")
        # The server goes on: the next plan's run is not stopped.
        again = self.json_of(self.call("POST", "/api/v1/plans", f"mac,name\n{slow[2].mac},Next\n",
                                       headers={"Content-Type": "text/csv"}))
        self.json_of(self.call("POST", f"/api/v1/plans/{again['id']}/apply", {}), 202)
        self.call("GET", "/api/v1/events", events=10000, until="plan-done", timeout=60,
                  headers={"Last-Event-ID": str(int(events[-1]["id"]))})
        final = self.json_of(self.call("GET", f"/api/v1/plans/{again['id']}"))
        self.assertEqual([r["result"] for r in final["results"]], ["changed"])
        self.assertStatus(self.stop(), 0)

    def test_refused_starts_and_the_token_file(self):
        self.scanned()
        mark = self.plant.log_mark()
        cases = [
            # (what, arguments, words on standard error)
            ("the port in use", ["--listen", f"127.0.0.1:{self.port}"],
             f"cannot listen on 127.0.0.1:{self.port}: "),
            ("a name, not an address", ["--listen", "localhost:8021"], "--listen takes ADDRESS:PORT"),
            ("no port", ["--listen", "127.0.0.1"], "--listen takes ADDRESS:PORT"),
            ("a port too large", ["--listen", "127.0.0.1:65536"], "--listen takes ADDRESS:PORT"),
            ("a missing token file", ["--token-file", self.plant.path(self.journals / "none")],
             "cannot read the token file"),
        ]
        if not WINE:  # Windows has no mode bits to check
            open_file = self.file("open-token", "0123456789abcdef0123\n")
            open_file.chmod(0o644)
            cases.append(("a token file others may read",
                          ["--token-file", self.plant.path(open_file)], "is not private"))
        for what, arguments, words in cases:
            with self.subTest(what):
                done = self.fleet("serve", *arguments)
                self.assertStatus(done, 2)
                self.assertIn(words, done.err)
                self.assertEqual(done.out, "")
        self.assertEqual(self.plant.received_since(mark), [], "a refused start sends nothing")
        self.assertStatus(self.stop(), 0)

        token = self.file("token", "Site-7_token.0123456789\n")
        token.chmod(0o600)
        # On every address: a warning, loopback in the start line, and the machine's own
        # addresses taken as names of the server.
        self.server = self.plant.start_fleet("serve", "--listen", "0.0.0.0:0", "--token-file",
                                             self.plant.path(token))
        self.addCleanup(self.server.kill)
        out = self.server.stem.with_suffix(".out")
        deadline = time.monotonic() + 60
        while not out.read_text().strip():
            self.assertIsNone(self.server.proc.poll())
            self.assertLess(time.monotonic(), deadline, "no start line")
            time.sleep(0.05)
        found = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/#token=(.*)", out.read_text().strip())
        self.assertEqual(found.group(2), "Site-7_token.0123456789")
        self.port, self.token = int(found.group(1)), found.group(2)
        self.assertEqual(self.call("GET", "/api/v1/journals")["status"], 200)
        self.assertEqual(self.call("GET", "/api/v1/journals",
                                   host=f"{TOOL_LAN_ADDRESS}:{self.port}")["status"], 200)
        self.assertEqual(self.call("GET", "/api/v1/journals",
                                   host=f"192.168.7.34:{self.port}")["status"], 403)
        done = self.stop()
        self.assertStatus(done, 0)
        self.assertIn("warning: listening on 0.0.0.0, which is not loopback", done.err)

    def test_ctrl_c_lets_the_store_in_flight_finish(self):
        self.scanned()
        noack = self.layout.m["noack"]
        mark = self.plant.log_mark()
        # The module never acknowledges: the store is re-sent until its retries are spent.
        writer = subprocess.Popen(
            self.plant.exec_argv(self.plant.tool_ns, [sys.executable, str(CLIENT)]),
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        writer.stdin.write(json.dumps(dict(
            port=self.port, method="POST", path=f"/api/v1/modules/{noack.mac}",
            headers={"Host": f"127.0.0.1:{self.port}", "Authorization": f"Bearer {self.token}",
                     "Content-Type": "application/json"},
            body=json.dumps({"fields": {"name": "Late-Stop"}}))).encode())
        writer.stdin.close()
        deadline = time.monotonic() + 30
        while not any(r.data[0] == STORE for r in self.plant.received_since(mark)):
            self.assertLess(time.monotonic(), deadline, "no store sent")
            time.sleep(0.05)
        done = self.stop()
        writer.wait(timeout=30)
        self.assertStatus(done, 0)
        stores = [r for r in self.plant.received_since(mark) if r.data[0] == STORE]
        self.assertEqual(len(stores), 3, "the store and its two re-sends, none cut off")


if __name__ == "__main__":
    unittest.main()
