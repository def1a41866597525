"""e2r-fleet's file arguments in every form a platform writes a path: `apply`'s plan and
journal, `restore`'s backup and `backup --out` named with '/', and under Wine also with '\\'
and with a drive letter. Each file must be read or written where it names, and nowhere else:
on Windows a word that begins with '/' is a file on the current drive, not an option."""

import json
import unittest

import harness
from fleet_plant import FLEET_TOOL, Module, PlantCase, PlantHost, changed, record

MODULE = Module("192.168.7.50", record("192.168.7.50", "Path-Module", mac="00:08:dc:01:02:50"))
RENAMED = changed(MODULE.raw, name="Renamed")


def raws(path):
    """The records (`raw`) of a backup or journal file."""
    return [entry["raw"] for entry in json.loads(path.read_text())]


def path_forms(path):
    """(what, how the tool is given `path`): an absolute path with '/' everywhere; under Wine,
    where the current folder is on drive Z:, also with '\\' and with the drive letter."""
    forms = [("'/' separators", str(path))]
    if harness.WINE:
        forms += [("'\\' separators", str(path).replace("/", "\\")),
                  ("a drive letter", "Z:" + str(path).replace("/", "\\"))]
    return forms


@harness.skip_unless_ready(FLEET_TOOL, harness.SIM)
class FilePathTest(PlantCase):
    @classmethod
    def make_hosts(cls):
        return [PlantHost("lan", ("192.168.7.50/24",), [MODULE])]

    def setUp(self):
        self.plant.reset()

    def folder(self, name):
        path = self.plant.tmpdir / name
        path.mkdir()
        return path

    def stores(self, mark):
        return [r.data[1:] for r in self.plant.stores_since(mark)]

    def test_plan_journal_backup_and_restore_by_every_path_form(self):
        for index, (what, _) in enumerate(path_forms(self.plant.tmpdir)):
            with self.subTest(what):
                self.plant.reset()
                # The current folder is another one: a name taken for something else (an
                # option, a relative name) would leave a file there or none where it names.
                cwd = self.folder(f"cwd-{index}")
                files = self.folder(f"files-{index}")
                plan = files / "plan.csv"
                plan.write_text(f"mac,name\n{MODULE.mac},Renamed\n")
                journal, backup = files / "journal.json", files / "backup.json"
                # restore keeps a journal of its own too
                undo = files / "restore-journal.json"

                def given(path):
                    return dict(path_forms(path))[what]

                mark = self.plant.log_mark()
                done = self.fleet("apply", given(plan), "--journal", given(journal), "--json",
                                  "--expect", "1", cwd=cwd)
                self.assertStatus(done, 0)
                self.assertEqual([(r["mac"], r["result"]) for r in done.json()],
                                 [(MODULE.mac, "changed")])
                self.assertEqual(self.stores(mark), [RENAMED], "the plan was read")
                self.assertEqual(raws(journal), [MODULE.raw.hex()], "the journal was written")

                done = self.fleet("backup", MODULE.ip, "--out", given(backup), cwd=cwd)
                self.assertStatus(done, 0)
                self.assertEqual(raws(backup), [RENAMED.hex()], "the backup was written")

                mark = self.plant.log_mark()
                done = self.fleet("restore", given(journal), "--journal", given(undo), "--json",
                                  "--expect", "1", cwd=cwd)
                self.assertStatus(done, 0)
                self.assertEqual([(r["mac"], r["result"]) for r in done.json()],
                                 [(MODULE.mac, "changed")])
                self.assertEqual(self.stores(mark), [MODULE.raw], "the journal was read")
                self.assertEqual(raws(undo), [RENAMED.hex()], "restore's journal was written")

                self.assertEqual(sorted(p.name for p in files.iterdir()),
                                 ["backup.json", "journal.json", "plan.csv", "restore-journal.json"])
                self.assertEqual(list(cwd.iterdir()), [])

    def test_a_folder_named_beyond_ascii_and_a_path_past_260_characters(self):
        # Windows' old file calls take neither: the code page's text, at most 260 characters.
        deep = self.folder("Zürich-Łódź-東京")
        for n in range(6):
            deep = deep / f"{n}-{'long-folder-name-' * 3}"
        deep.mkdir(parents=True)
        self.assertGreater(len(str(deep)), 300)
        plan, journal, backup = deep / "plan-ü.csv", deep / "journal-ü.json", deep / "backup.json"
        plan.write_text(f"mac,name\n{MODULE.mac},Renamed\n")
        mark = self.plant.log_mark()
        done = self.fleet("apply", self.plant.path(plan), "--journal", self.plant.path(journal),
                          "--json", "--expect", "1")
        self.assertStatus(done, 0)
        self.assertEqual(self.stores(mark), [RENAMED], "the plan was read")
        self.assertEqual(raws(journal), [MODULE.raw.hex()], "the journal was written")
        done = self.fleet("backup", MODULE.ip, "--out", self.plant.path(backup))
        self.assertStatus(done, 0)
        self.assertEqual(raws(backup), [RENAMED.hex()])
        self.assertEqual(sorted(p.name for p in deep.iterdir()),
                         ["backup.json", "journal-ü.json", "plan-ü.csv"])


if __name__ == "__main__":
    unittest.main()
