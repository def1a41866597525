# -*- coding: utf-8 -*-
# Copyright: 2026 e2r-config maintainers
# License: not yet chosen, as for the whole repository (see LICENSE)
"""The one way the e2r.fleet modules reach modules: the e2r-fleet command line on the site
host, run with --json. Every rule of a write (verified, journaled, no clash) stays in the
tool; here its output becomes a module's result and its exit status a task's outcome, as
its manual page documents them:

    0         everything asked for succeeded
    1         a module failed, was not found or not yet seen, fewer than --expect answered,
              or the kernel dropped replies of a scan
    2         a usage error, a bad file, a refused write (a clash, an invalid value) or a
              system failure; nothing was stored
    130, 143  stopped by SIGINT or SIGTERM

The functions below are pure (argument lists, outcomes, journal names, diffs) so that they
are tested without a site; FleetCli runs the tool through AnsibleModule.run_command.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import datetime
import json
import os
import tempfile

EXIT_OK = 0
EXIT_MODULE_PROBLEM = 1
EXIT_USAGE = 2
EXIT_STOPPED = (130, 143)

STATUS_MEANINGS = {
    EXIT_OK: "succeeded",
    EXIT_MODULE_PROBLEM: "a module failed, was not found or not yet seen",
    EXIT_USAGE: "refused: nothing was stored",
    130: "stopped by SIGINT",
    143: "stopped by SIGTERM",
}

# Results of a write's rows that mean the module holds a new record (not-yet-seen: stored
# and acknowledged, not yet read back at its new address), and the dry run's word.
STORED_RESULTS = ("changed", "not-yet-seen")
WOULD_CHANGE = "would-change"

# The fields a plan entry names besides its key, the MAC (the plan's own spelling).
PLAN_FIELDS = ("name", "ip", "mask", "gateway", "dhcp", "mode", "port", "remote_ip",
               "remote_port", "baud")

# The options every module takes where they apply, as Ansible argument specs.
SCAN_ARGS = dict(
    binary=dict(type="str", default="e2r-fleet"),
    interfaces=dict(type="list", elements="str", default=[]),
    ranges=dict(type="list", elements="str", default=[]),
    retries=dict(type="int"),
    expect=dict(type="int"),
)
WRITE_ARGS = dict(
    settle=dict(type="float"),
    journal_dir=dict(type="path", default="~/e2r-fleet-journals"),
)

JOURNAL_PREFIX = "e2r-fleet-journal-"


class FleetError(Exception):
    """A run whose output cannot be read: the tool's words, or why its output is unusable."""


def common_argv(params, scans=True, writes=False):
    """The options of `params` as e2r-fleet takes them, in a fixed order."""
    argv = []
    for name in params.get("interfaces") or []:
        argv += ["--interface", name]
    if scans:
        for block in params.get("ranges") or []:
            argv += ["--range", block]
        if params.get("expect") is not None:
            argv += ["--expect", str(params["expect"])]
    if params.get("retries") is not None:
        argv += ["--retries", str(params["retries"])]
    if writes and params.get("settle") is not None:
        argv += ["--settle", _number_text(params["settle"])]
    return argv


def _number_text(value):
    return str(int(value)) if float(value).is_integer() else str(value)


def journal_name(folder, now, exists=os.path.exists):
    """A new journal's path in `folder`, named as e2r-fleet names its own (UTC to the
    millisecond, "_2", "_3" where one is taken), so that journals of module runs and of
    hand runs sort together."""
    stamp = now.strftime("%Y%m%dT%H%M%S.") + "%03dZ" % (now.microsecond // 1000)
    base = os.path.join(folder, JOURNAL_PREFIX + stamp)
    path, n = base + ".json", 1
    while exists(path):
        n += 1
        path = "%s_%d.json" % (base, n)
    return path


def utc_now():
    return datetime.datetime.utcnow()


def outcome(status, stderr):
    """(failed, msg) of a run that ended with `status`, the tool's own words in msg."""
    words = (stderr or "").strip()
    if status == EXIT_OK:
        return False, words
    meaning = STATUS_MEANINGS.get(status, "ended with an unexpected status")
    msg = words or "e2r-fleet %s (status %d)" % (meaning, status)
    if status in EXIT_STOPPED and words:
        msg = "%s (%s)" % (words, meaning)
    return True, msg


def parse_document(stdout, what):
    """The one JSON document a --json run writes (an array)."""
    try:
        document = json.loads(stdout)
    except ValueError as error:
        raise FleetError("%s: the output is not JSON (%s): %s" % (what, error, stdout[:400]))
    if not isinstance(document, list):
        raise FleetError("%s: the output is not a JSON array" % what)
    return document


def rows_changed(rows, check_mode):
    """Whether the run changed (or, as a dry run, would change) any module: the same
    answer a real run gives, as a dry run reports would-change exactly where a store
    would follow."""
    wanted = (WOULD_CHANGE,) if check_mode else STORED_RESULTS
    return any(row.get("result") in wanted for row in rows)


def row_diff(row):
    """({field: old}, {field: new}) of one result row with its diff."""
    before, after = {}, {}
    for field, change in sorted((row.get("diff") or {}).items()):
        before[field] = change.get("old")
        after[field] = change.get("new")
    return before, after


def rows_diff(rows, by_mac=True):
    """Ansible's diff of a run: per MAC (by_mac) or for one module, old and new values of
    the fields that change."""
    before, after = {}, {}
    for row in rows:
        old, new = row_diff(row)
        if not old:
            continue
        if by_mac:
            before[row.get("mac")] = old
            after[row.get("mac")] = new
        else:
            before.update(old)
            after.update(new)
    return {"before": before, "after": after}


def stored_diffs(planned, rows):
    """The dry run's rows (with their diff) of the modules that the real run then stored."""
    stored = set(row.get("mac") for row in rows if row.get("result") in STORED_RESULTS)
    return [row for row in planned if row.get("mac") in stored]


def plan_entry(mac, settings):
    """One plan entry: the key, then the fields as given (the tool judges every value and
    names what it refuses). A `mac` in the settings equal to the key restates it."""
    entry = {"mac": mac}
    for key, value in (settings or {}).items():
        if key == "mac":
            if _mac_key(value) != _mac_key(mac):
                raise FleetError("settings.mac %s: a plan is keyed by the module's MAC and "
                                 "does not change it (e2r-fleet set ADDR mac=... does)"
                                 % value)
            continue
        entry[key] = value
    return entry


def _mac_key(text):
    return str(text).strip().lower().replace("-", ":")


def records_by_mac(document):
    """{mac: raw} of a backup's records, for comparing two backups by what they hold."""
    held = {}
    for item in document:
        if isinstance(item, dict):
            held[str(item.get("mac"))] = item.get("raw")
    return held


def backup_differs(old_text, new_text):
    """Whether a new backup holds other records than the file that was there (none, or an
    unreadable one, differs from any)."""
    if old_text is None:
        return True
    try:
        old = records_by_mac(json.loads(old_text))
        new = records_by_mac(json.loads(new_text))
    except ValueError:
        return True
    return old != new


def replace_file(path, data):
    """`data` as the file `path`, through a temporary file beside it, flushed and renamed."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(prefix=".e2r-fleet-", dir=folder)
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


def keep_as_it_was(path, before):
    """The file `path` as it was before a failed backup (`before`: its bytes, or None when
    there was none), whatever the run left there."""
    if read_bytes(path) == before:
        return
    if before is None:
        os.unlink(path)
    else:
        replace_file(path, before)


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except (IOError, OSError):
        return None


class FleetCli:
    """e2r-fleet on this host, found on PATH (or named by the `binary` option), run through
    an AnsibleModule."""

    def __init__(self, module):
        self.module = module
        binary = module.params.get("binary") or "e2r-fleet"
        if os.sep in binary:
            self.binary = binary
        else:
            self.binary = module.get_bin_path(binary, required=True)

    def run(self, argv, cwd=None):
        """(status, stdout, stderr) of e2r-fleet with `argv`, standard input empty."""
        return self.module.run_command([self.binary] + argv, cwd=cwd,
                                       environ_update={"LC_ALL": "C"})

    def run_rows(self, argv, what, cwd=None):
        """A --json run's rows with (failed, msg); exits the task when the output cannot be
        read."""
        status, stdout, stderr = self.run(argv + ["--json"], cwd)
        failed, msg = outcome(status, stderr)
        rows = []
        if stdout.strip():
            try:
                rows = parse_document(stdout, what)
            except FleetError as error:
                self.module.fail_json(msg=msg if failed else str(error), rc=status,
                                      stderr=stderr)
        elif not failed:
            self.module.fail_json(msg="%s wrote no output" % what, rc=status, stderr=stderr)
        return rows, failed, msg, status

    def journal_path(self, folder):
        """A new journal's name in `folder` (made when missing, for the site user alone)."""
        folder = os.path.expanduser(folder)
        if not os.path.isdir(folder):
            try:
                os.makedirs(folder, 0o700)
            except OSError as error:
                self.module.fail_json(msg="cannot make the journal folder %s: %s"
                                      % (folder, error))
        return journal_name(folder, utc_now())

    def write(self, command, argv, journal_dir, by_mac=True, shows_diff=True):
        """A write run (apply, restore): --dry-run in check mode, else with a journal in
        `journal_dir`; the result of the task, not yet returned. A command without --diff
        (`shows_diff` False: restore shows old and new values in its dry run only) gets a
        dry run first in diff mode, whose values are those of the modules then changed."""
        check = self.module.check_mode
        journal = None
        argv = [command] + argv + common_argv(self.module.params, writes=True)
        planned = None
        if check:
            argv.append("--dry-run")
        else:
            if self.module._diff and not shows_diff:
                # Only for the values: the real run, whatever the dry run said, gives the
                # result, as it does without diff mode.
                planned = self.run_rows(argv + ["--dry-run"], "e2r-fleet " + command)[0]
            journal = self.journal_path(journal_dir)
            argv += ["--journal", journal] + (["--diff"] if shows_diff else [])
        rows, failed, msg, status = self.run_rows(argv, "e2r-fleet " + command)
        if journal is not None and not os.path.exists(journal):
            journal = None  # nothing was stored, so none was written
        result = dict(changed=rows_changed(rows, check), results=rows, journal=journal,
                      rc=status)
        if self.module._diff:
            result["diff"] = rows_diff(rows if planned is None
                                       else stored_diffs(planned, rows), by_mac)
        if failed:
            result.update(failed=True, msg=msg)
        return result

    def finish(self, result):
        if result.get("failed"):
            self.module.fail_json(**result)
        self.module.exit_json(**result)

    def plan_file(self, entries):
        """A JSON plan of `entries` in a private temporary file, removed as the task ends."""
        fd, path = tempfile.mkstemp(prefix="e2r-fleet-plan-", suffix=".json",
                                    dir=self.module.tmpdir)
        with os.fdopen(fd, "w") as out:
            json.dump(entries, out)
        self.module.add_cleanup_file(path)
        return path
