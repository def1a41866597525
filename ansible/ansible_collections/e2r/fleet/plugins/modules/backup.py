#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 e2r-config maintainers
# License: not yet chosen, as for the whole repository (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: backup
short_description: Keeps a backup of every module of a site
version_added: 1.0.0
description:
  - Runs C(e2r-fleet backup --out) on the site host, the records of every module a scan
    finds written to C(dest) through a temporary file renamed over it.
  - C(changed) only when the records differ from those of the file that was there, so a
    nightly backup of an unchanged site is C(ok).
  - A backup the tool reports as incomplete (status 1, such as a module that gave no
    record) fails the task and keeps the file that was there.
extends_documentation_fragment:
  - e2r.fleet.fleet
options:
  dest:
    description:
      - The backup file on the site host.
    type: path
    required: true
attributes:
  check_mode:
    support: full
    description: The backup is taken and compared with C(dest), which is left as it is.
  diff_mode:
    support: none
    description: A backup changes no module.
author:
  - e2r-config maintainers
"""

EXAMPLES = r"""
- name: Last night's records of the site
  e2r.fleet.backup:
    dest: /var/backups/e2r-fleet/site.json
    ranges: [172.16.9.0/24]
"""

RETURN = r"""
records:
  description: How many records the backup holds.
  returned: success
  type: int
dest:
  description: The backup file.
  returned: always
  type: str
rc:
  description: The exit status of e2r-fleet.
  returned: always
  type: int
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.e2r.fleet.plugins.module_utils.fleet_cli import (
    SCAN_ARGS, FleetCli, FleetError, backup_differs, common_argv, keep_as_it_was, outcome,
    parse_document, read_bytes)


def main():
    options = dict(SCAN_ARGS)
    options.update(dest=dict(type="path", required=True))
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)
    cli = FleetCli(module)
    dest = module.params["dest"]
    before = read_bytes(dest)
    argv = ["backup"] + common_argv(module.params)
    if not module.check_mode:
        argv += ["--out", dest]
    status, stdout, stderr = cli.run(argv)
    failed, msg = outcome(status, stderr)
    if failed:
        if not module.check_mode:
            keep_as_it_was(dest, before)
        module.fail_json(msg=msg, rc=status, dest=dest, changed=False)
    new = stdout if module.check_mode else read_bytes(dest)
    if new is None:
        module.fail_json(msg="e2r-fleet backup wrote no %s" % dest, rc=status, dest=dest)
    if isinstance(new, bytes):
        new = new.decode("utf-8")
    try:
        records = len(parse_document(new, "e2r-fleet backup"))
    except FleetError as error:
        module.fail_json(msg=str(error), rc=status, dest=dest)
    old = None if before is None else before.decode("utf-8", "replace")
    module.exit_json(changed=backup_differs(old, new), records=records, dest=dest, rc=status)


if __name__ == "__main__":
    main()
