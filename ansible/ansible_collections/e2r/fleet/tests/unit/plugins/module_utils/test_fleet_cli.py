# -*- coding: utf-8 -*-
# Copyright: 2026 e2r-config maintainers
# License: not yet chosen, as for the whole repository (see LICENSE)
"""The shared runner of the e2r.fleet modules: the argument lists it gives e2r-fleet, the
outcome of each exit status, journal names, diffs, and a write run driven through a stand-in
for AnsibleModule whose run_command plays the tool."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import datetime
import json
import os

import pytest

from ansible_collections.e2r.fleet.plugins.module_utils import fleet_cli
from ansible_collections.e2r.fleet.plugins.module_utils.fleet_cli import (
    FleetCli, FleetError, backup_differs, common_argv, journal_name, outcome, plan_entry,
    rows_changed, rows_diff)


@pytest.mark.parametrize("params, scans, writes, argv", [
    ({}, True, True, []),
    ({"interfaces": ["eth0", "eth1"], "ranges": ["172.16.9.0/24"], "expect": 4,
      "retries": 0, "settle": 2.0}, True, True,
     ["--interface", "eth0", "--interface", "eth1", "--range", "172.16.9.0/24",
      "--expect", "4", "--retries", "0", "--settle", "2"]),
    # A command that does not scan takes no --range or --expect; settle only for writes.
    ({"ranges": ["10.0.0.0/24"], "expect": 3, "settle": 0.5}, False, False, []),
    ({"settle": 0.5}, True, True, ["--settle", "0.5"]),
])
def test_common_argv(params, scans, writes, argv):
    assert common_argv(params, scans=scans, writes=writes) == argv


def test_journal_name_as_the_tool_names_its_own():
    now = datetime.datetime(2027, 1, 3, 9, 5, 7, 123456)
    taken = {"/j/e2r-fleet-journal-20270103T090507.123Z.json",
             "/j/e2r-fleet-journal-20270103T090507.123Z_2.json"}
    assert journal_name("/j", now, exists=lambda p: False) == \
        "/j/e2r-fleet-journal-20270103T090507.123Z.json"
    assert journal_name("/j", now, exists=taken.__contains__) == \
        "/j/e2r-fleet-journal-20270103T090507.123Z_3.json"


@pytest.mark.parametrize("status, stderr, failed, msg", [
    (0, "", False, ""),
    (1, "e2r-fleet: 00:08:dc:00:00:01: failed: not acknowledged\n", True,
     "e2r-fleet: 00:08:dc:00:00:01: failed: not acknowledged"),
    (2, "e2r-fleet: 10.0.0.9 is held by 00:08:dc:00:00:02\n", True,
     "e2r-fleet: 10.0.0.9 is held by 00:08:dc:00:00:02"),
    # Silent failures still say what the status means.
    (2, "", True, "e2r-fleet refused: nothing was stored (status 2)"),
    (1, "", True, "e2r-fleet a module failed, was not found or not yet seen (status 1)"),
    (130, "e2r-fleet: stopped", True, "e2r-fleet: stopped (stopped by SIGINT)"),
    (143, "", True, "e2r-fleet stopped by SIGTERM (status 143)"),
    (-9, "", True, "e2r-fleet ended with an unexpected status (status -9)"),
])
def test_outcome_of_each_status(status, stderr, failed, msg):
    assert outcome(status, stderr) == (failed, msg)


ROWS = [
    {"mac": "00:08:dc:00:00:01", "result": "unchanged", "fields": []},
    {"mac": "00:08:dc:00:00:02", "result": "changed", "fields": ["name", "baud"],
     "diff": {"name": {"old": "A", "new": "B"}, "baud": {"old": "9600", "new": "115200"}}},
]


@pytest.mark.parametrize("results, check_mode, changed", [
    (["unchanged", "unchanged"], False, False),
    (["unchanged", "changed"], False, True),
    (["failed", "not-yet-seen"], False, True),   # stored and acknowledged
    (["failed", "not-found"], False, False),
    (["would-change"], True, True),
    (["unchanged", "failed"], True, False),
    # A dry run's rows never say changed; a real run's never would-change.
    (["would-change"], False, False),
    (["changed"], True, False),
])
def test_rows_changed(results, check_mode, changed):
    assert rows_changed([{"result": r} for r in results], check_mode) is changed


def test_rows_diff_by_mac_and_for_one_module():
    assert rows_diff(ROWS) == {
        "before": {"00:08:dc:00:00:02": {"name": "A", "baud": "9600"}},
        "after": {"00:08:dc:00:00:02": {"name": "B", "baud": "115200"}}}
    assert rows_diff(ROWS, by_mac=False) == {"before": {"name": "A", "baud": "9600"},
                                             "after": {"name": "B", "baud": "115200"}}


def test_plan_entry():
    assert plan_entry("00:08:dc:00:00:02", {"name": "B", "port": 4001, "dhcp": False}) == \
        {"mac": "00:08:dc:00:00:02", "name": "B", "port": 4001, "dhcp": False}
    # Restating the key in any spelling is no change; another MAC is refused.
    assert plan_entry("00:08:DC:00:00:02", {"mac": "00-08-dc-00-00-02"}) == \
        {"mac": "00:08:DC:00:00:02"}
    with pytest.raises(FleetError, match="does not change it"):
        plan_entry("00:08:dc:00:00:02", {"mac": "00:08:dc:00:00:03"})


def test_backup_differs_by_records_not_by_bytes():
    one = json.dumps([{"mac": "a", "raw": "01"}, {"mac": "b", "raw": "02"}])
    same_reordered = json.dumps([{"mac": "b", "raw": "02"}, {"mac": "a", "raw": "01"}],
                                indent=2)
    assert not backup_differs(one, same_reordered)
    assert backup_differs(one, json.dumps([{"mac": "a", "raw": "01"}]))
    assert backup_differs(one, json.dumps([{"mac": "a", "raw": "01"}, {"mac": "b",
                                                                     "raw": "03"}]))
    assert backup_differs(None, one)
    assert backup_differs("not json", one)


class Exited(Exception):
    pass


class FakeModule:
    """What FleetCli uses of AnsibleModule; run_command plays e2r-fleet with `tool`."""

    def __init__(self, tmp_path, tool, check_mode=False, diff=False, **params):
        self.params = dict(binary="/opt/e2r/e2r-fleet", interfaces=[], ranges=[],
                           retries=None, expect=None, settle=None)
        self.params.update(params)
        self.check_mode, self._diff = check_mode, diff
        self.tmpdir = str(tmp_path)
        self.tool, self.calls, self.cleanup = tool, [], []

    def run_command(self, argv, cwd=None, environ_update=None):
        self.calls.append(argv)
        return self.tool(argv)

    def add_cleanup_file(self, path):
        self.cleanup.append(path)

    def fail_json(self, **result):
        raise Exited(dict(result, failed=True))

    def exit_json(self, **result):
        raise Exited(result)


def journaled(rows, status=0, stderr=""):
    """A tool that writes the journal it is given when a row changed, and prints `rows`."""
    def tool(argv):
        if "--journal" in argv and any(r["result"] == "changed" for r in rows):
            with open(argv[argv.index("--journal") + 1], "w") as f:
                f.write("[]")
        return status, json.dumps(rows), stderr
    return tool


def test_write_stores_with_a_journal_and_diff(tmp_path):
    module = FakeModule(tmp_path, journaled(ROWS), diff=True, ranges=["10.1.0.0/24"])
    result = FleetCli(module).write("apply", ["plan.json"], str(tmp_path / "journals"))
    argv = module.calls[0]
    assert argv[:3] == ["/opt/e2r/e2r-fleet", "apply", "plan.json"]
    assert argv[3:5] == ["--range", "10.1.0.0/24"]
    journal = argv[argv.index("--journal") + 1]
    assert os.path.dirname(journal) == str(tmp_path / "journals")
    assert argv[-2:] == ["--diff", "--json"] and "--dry-run" not in argv
    assert result["changed"] and result["journal"] == journal and os.path.isfile(journal)
    assert result["diff"]["after"] == {"00:08:dc:00:00:02": {"name": "B", "baud": "115200"}}
    assert "failed" not in result


def test_write_in_check_mode_is_a_dry_run_without_journal(tmp_path):
    rows = [dict(ROWS[1], result="would-change")]
    module = FakeModule(tmp_path, journaled(rows), check_mode=True)
    result = FleetCli(module).write("apply", ["plan.json"], str(tmp_path / "journals"))
    assert "--dry-run" in module.calls[0] and "--journal" not in module.calls[0]
    assert result["changed"] and result["journal"] is None
    assert not (tmp_path / "journals").exists(), "check mode makes no folder"


def test_write_that_stores_nothing_names_no_journal(tmp_path):
    module = FakeModule(tmp_path, journaled([ROWS[0]]))
    result = FleetCli(module).write("restore", ["j.json"], str(tmp_path))
    assert not result["changed"] and result["journal"] is None


def test_refusal_fails_with_the_tools_words(tmp_path):
    rows = [dict(ROWS[1], result="failed", reason="clash")]
    words = "e2r-fleet: 10.20.0.60 is held by 00:08:dc:00:00:09; nothing was stored\n"
    module = FakeModule(tmp_path, journaled(rows, status=2, stderr=words))
    result = FleetCli(module).write("apply", ["plan.json"], str(tmp_path))
    assert result["failed"] and result["msg"] == words.strip()
    assert result["rc"] == 2 and not result["changed"] and result["journal"] is None


def test_partly_stored_run_fails_changed_with_its_journal(tmp_path):
    rows = [ROWS[1], {"mac": "00:08:dc:00:00:03", "result": "failed",
                      "reason": "read-back differs"}]
    module = FakeModule(tmp_path, journaled(rows, status=1, stderr="e2r-fleet: failed"))
    result = FleetCli(module).write("apply", ["plan.json"], str(tmp_path))
    assert result["failed"] and result["changed"] and os.path.isfile(result["journal"])


def test_output_that_is_no_json(tmp_path):
    module = FakeModule(tmp_path, lambda argv: (0, "MAC  IP\n", ""))
    with pytest.raises(Exited) as done:
        FleetCli(module).run_rows(["scan"], "e2r-fleet scan")
    assert done.value.args[0]["failed"]
    assert "not JSON" in done.value.args[0]["msg"]


def test_binary_looked_up_on_path_unless_it_names_a_folder(tmp_path):
    module = FakeModule(tmp_path, journaled([]), binary="e2r-fleet")
    looked = []
    module.get_bin_path = lambda name, required: looked.append((name, required)) or \
        "/usr/bin/" + name
    assert FleetCli(module).binary == "/usr/bin/e2r-fleet"
    assert looked == [("e2r-fleet", True)]


def test_replace_file_keeps_nothing_beside(tmp_path):
    path = tmp_path / "site.json"
    path.write_bytes(b"old")
    fleet_cli.replace_file(str(path), b"new")
    assert path.read_bytes() == b"new"
    assert sorted(os.listdir(str(tmp_path))) == ["site.json"]


def test_restore_in_diff_mode_takes_the_values_from_a_dry_run_first(tmp_path):
    planned = [dict(ROWS[1], result="would-change"),
               {"mac": "00:08:dc:00:00:03", "result": "would-change",
                "diff": {"name": {"old": "C", "new": "D"}}}]
    # The real run stores one of the two (the other failed): only its values are the diff.
    stored = [dict(ROWS[1], diff=None), {"mac": "00:08:dc:00:00:03", "result": "failed"}]

    def tool(argv):
        if "--dry-run" in argv:
            # A module the dry run did not find: the real run still decides the result.
            return 1, json.dumps(planned), "e2r-fleet: 00:08:dc:00:00:04: not-found"
        return journaled(stored, status=1, stderr="e2r-fleet: failed")(argv)

    module = FakeModule(tmp_path, tool, diff=True)
    result = FleetCli(module).write("restore", ["j.json"], str(tmp_path), shows_diff=False)
    assert [("--dry-run" in argv, "--diff" in argv) for argv in module.calls] == \
        [(True, False), (False, False)]
    assert result["diff"] == {"before": {"00:08:dc:00:00:02": {"name": "A", "baud": "9600"}},
                              "after": {"00:08:dc:00:00:02": {"name": "B", "baud": "115200"}}}
    assert result["failed"] and result["changed"]


@pytest.mark.parametrize("before, left", [
    (b"[old]", b"[new, half]"),   # the old file back
    (None, b"[new, half]"),       # none there before: none after
    (b"[old]", b"[old]"),         # the tool kept it: untouched
    (b"[old]", None),             # the tool removed it: back
])
def test_keep_as_it_was(tmp_path, before, left):
    path = tmp_path / "site.json"
    if left is not None:
        path.write_bytes(left)
    fleet_cli.keep_as_it_was(str(path), before)
    assert fleet_cli.read_bytes(str(path)) == before
    assert sorted(os.listdir(str(tmp_path))) == ([] if before is None else ["site.json"])
