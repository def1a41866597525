"""e2r-fleet's files under faults and its journals: every output checked to its close (a write
past the file size limit ends with status 2 and the system's reason, a reader that went away
ends it quietly), a file replaced only by a rename (the old one whole until then), journals
for set, restore and apply that never replace a file, take new names, record how a routed
module was reached, and restore from several journals at once (the first given wins)."""

import json
import os
import signal
import subprocess
import sys
import unittest

import harness
from fleet_plant import FLEET_TOOL, SmallPlantCase, changed, fleet_env, record_json

def limited(size):
    """A command that runs the tool with files limited to `size` bytes (RLIMIT_FSIZE): a
    write past it fails with EFBIG. e2r-fleet ignores SIGXFSZ itself on Linux; Wine does
    not, so under Wine the signal is ignored before the loader starts."""
    command = ["prlimit", f"--fsize={size}", "--"]
    if harness.WINE:
        command += [sys.executable, "-c", "import os, signal, sys; "
                    "signal.signal(signal.SIGXFSZ, signal.SIG_IGN); "
                    "os.execvp(sys.argv[1], sys.argv[1:])"]
    return command


# The system's words for a write past the limit: EFBIG on Linux; Wine turns EFBIG into
# ERROR_GEN_FAILURE, which the C library's write gives as EINVAL.
TOO_LARGE = "Invalid argument" if harness.WINE else "File too large"
TOO_LARGE_FILE = "General failure" if harness.WINE else "File too large"


@harness.skip_unless_ready(FLEET_TOOL, harness.SIM)
class JournalCase(SmallPlantCase):
    def folder(self, name):
        path = self.plant.tmpdir / name
        path.mkdir()
        return path

    def stored(self, mark):
        got = {}
        for r in self.plant.stores_since(mark):
            got.setdefault(r.dst[0], []).append(r.data[1:])
        return got

    def journals(self, folder):
        return sorted(p for p in folder.iterdir() if p.name.startswith("e2r-fleet-journal-"))


class OutputCheckedTest(JournalCase):
    def test_standard_output_past_the_file_size_limit(self):
        keys = ("press", "odd", "tcp", "p50")
        for what, args in [("get --json", ["get", "--json"]), ("get --csv", ["get", "--csv"]),
                           ("backup to standard output", ["backup"])]:
            with self.subTest(what):
                done = self.fleet(*args, *(self.m[k].ip for k in keys), before=limited(1000))
                self.assertStatus(done, 2)
                self.assertEqual(done.err.replace("\r\n", "\n"),
                                 f"e2r-fleet: standard output: {TOO_LARGE}\n")

    @harness.not_under_wine("Windows has no SIGPIPE, and under Wine a pipe's reader waits "
                            "for Wine's services too")
    def test_a_reader_that_went_away_ends_the_output_quietly(self):
        # SIGPIPE ignored, as a shell or service may leave it: the write fails with EPIPE,
        # which is the reader's choice and no failure of the run.
        reader, writer = os.pipe()
        os.close(reader)
        argv = self.plant.fleet_argv(["get", "--csv", self.m["press"].ip, self.m["tcp"].ip])
        err = self.plant.tmpdir / "pipe.err"
        try:
            with open(err, "wb") as err_file:
                proc = subprocess.run(
                    argv, stdin=subprocess.DEVNULL, stdout=writer, stderr=err_file,
                    env=fleet_env(), timeout=60,
                    preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
        finally:
            os.close(writer)
        self.assertEqual((proc.returncode, err.read_text()), (0, ""))

    def test_a_replaced_file_stays_whole_until_the_rename(self):
        folder = self.folder("replace")
        out = folder / "plant.json"
        old = json.dumps([record_json(self.m["press"].raw)], indent=2) + "\n"
        out.write_text(old)
        link = folder / "old-link.json"
        os.link(out, link)
        keys = ("press", "odd", "tcp", "p50")
        with self.subTest("a write cut by the file size limit: the old file kept"):
            done = self.fleet("backup", *(self.m[k].ip for k in keys), "--out",
                              self.plant.path(out), before=limited(len(old) + 100))
            self.assertStatus(done, 2)
            self.assertIn(f"cannot write {self.plant.path(out)}: {TOO_LARGE_FILE}", done.err)
            self.assertEqual(out.read_text(), old)
            self.assertEqual(sorted(p.name for p in folder.iterdir()),
                             ["old-link.json", "plant.json"])
        with self.subTest("replaced: a new file under the name, the old one whole"):
            done = self.fleet("backup", *(self.m[k].ip for k in keys), "--out",
                              self.plant.path(out))
            self.assertStatus(done, 0)
            self.assertEqual(sorted(r["raw"] for r in json.loads(out.read_text())),
                             sorted(self.m[k].raw.hex() for k in keys))
            self.assertEqual(link.read_text(), old)

    def test_a_journal_that_cannot_be_written_stores_nothing(self):
        folder = self.folder("cut")
        journal = folder / "journal.json"
        mark = self.plant.log_mark()
        done = self.fleet("set", self.m["press"].ip, "name=Cut", "--journal",
                          self.plant.path(journal), before=limited(400))
        self.assertStatus(done, 2)
        self.assertIn(f"cannot write the journal {self.plant.path(journal)}: {TOO_LARGE_FILE}; "
                      "nothing was stored", done.err)
        self.assertEqual(self.stored(mark), {})
        self.assertEqual(list(folder.iterdir()), [])


class JournalTest(JournalCase):
    def test_a_journal_never_replaces_a_file(self):
        folder = self.folder("taken")
        journal = folder / "journal.json"
        journal.write_text("the first run's roll-back\n")
        plan = self.file("plan.csv", f"mac,name\n{self.m['press'].mac},Planned\n")
        backup = self.file("backup.json", json.dumps(
            [record_json(changed(self.m["press"].raw, name="Restored"))]))
        for what, args in [("apply", ["apply", self.plant.path(plan)]),
                           ("restore", ["restore", self.plant.path(backup)]),
                           ("set", ["set", self.m["press"].ip, "name=Set"])]:
            with self.subTest(what):
                mark = self.plant.log_mark()
                done = self.fleet(*args, "--journal", self.plant.path(journal))
                self.assertStatus(done, 2)
                self.assertIn(f"the journal {self.plant.path(journal)} exists already", done.err)
                self.assertNothingSent(done, mark)
                self.assertEqual(journal.read_text(), "the first run's roll-back\n")

    def test_files_read_whole_hold_at_most_64_mib(self):
        # A sparse file: 64 MiB and one byte of zeros, made without writing them.
        big = self.plant.tmpdir / "big.file"
        with open(big, "wb") as f:
            f.truncate(64 * 1024 * 1024 + 1)
        for what, args in [("a plan", ["apply", self.plant.path(big)]),
                           ("a backup", ["restore", self.plant.path(big)]),
                           ("a hosts file", ["scan", "--hosts", self.plant.path(big)])]:
            with self.subTest(what):
                mark = self.plant.log_mark()
                done = self.fleet(*args)
                self.assertStatus(done, 2)
                self.assertIn(f"{self.plant.path(big)}: it holds more than 64 MiB", done.err)
                self.assertNothingSent(done, mark)

    def test_set_journals_each_run_and_restore_takes_the_first_given(self):
        press = self.m["press"]
        folder = self.folder("runs")
        first = changed(press.raw, name="First")
        for name in ("First", "Second"):
            done = self.fleet("set", press.ip, f"name={name}", "--json", cwd=folder)
            self.assertStatus(done, 0)
        journals = self.journals(folder)
        self.assertEqual(len(journals), 2, journals)
        reached = {"by": "address", "at": press.ip, "sweep": [press.ip + "/32"]}
        # In the names' order, the older first: the record before each run.
        self.assertEqual([json.loads(j.read_text()) for j in journals],
                         [[dict(record_json(press.raw), reached=reached)],
                          [dict(record_json(first), reached=reached)]])

        mark = self.plant.log_mark()
        done = self.fleet("restore", *(self.plant.path(j) for j in journals), "--json",
                          cwd=folder)
        self.assertStatus(done, 0)
        self.assertEqual([(r["mac"], r["result"]) for r in done.json()],
                         [(press.mac, "changed")])
        self.assertEqual(self.stored(mark), {press.ip: [press.raw]})
        self.assertIn(f"{press.mac}: restored from {self.plant.path(journals[0])}, the first "
                      f"file given that holds it; its record in {self.plant.path(journals[1])} "
                      "is left out.", done.err)
        # The restore kept its own journal: the record it replaced.
        third = [j for j in self.journals(folder) if j not in journals]
        self.assertEqual(len(third), 1)
        self.assertEqual([r["raw"] for r in json.loads(third[0].read_text())],
                         [changed(press.raw, name="Second").hex()])

    def test_a_routed_module_is_rolled_back_without_its_range(self):
        r10 = self.m["r10"]
        plan = self.file("routed.csv", f"mac,name\n{r10.mac},Routed-New\n")
        journal = self.plant.tmpdir / "routed-journal.json"
        done = self.fleet("apply", self.plant.path(plan), "--json", "--range", "172.16.9.0/24",
                          "--journal", self.plant.path(journal))
        self.assertStatus(done, 0)
        self.assertEqual(json.loads(journal.read_text()), [dict(
            record_json(r10.raw),
            reached={"by": "sweep", "at": r10.ip, "sweep": ["172.16.9.0/24"]})])
        mark = self.plant.log_mark()
        back = self.fleet("restore", self.plant.path(journal), "--json",
                          "--journal", self.plant.path(self.plant.tmpdir / "routed-back.json"))
        self.assertStatus(back, 0)
        self.assertEqual([(r["mac"], r["result"]) for r in back.json()], [(r10.mac, "changed")])
        self.assertEqual(self.stored(mark), {r10.ip: [r10.raw]})


if __name__ == "__main__":
    unittest.main()
