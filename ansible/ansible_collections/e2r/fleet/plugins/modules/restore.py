#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 e2r-config maintainers
# License: not yet chosen, as for the whole repository (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: restore
short_description: Puts modules back as a journal or a backup holds them
version_added: 1.0.0
description:
  - Runs C(e2r-fleet restore --json) on the site host with the journals or backups that
    C(src) names. Every record goes back to the module with its MAC, byte for byte, each store
    read back. A MAC in more than one file is restored from the first that holds it.
  - A module that already holds its record gets no store; C(changed) when any module was
    stored.
  - A restore writes a journal of its own first, in C(journal_dir).
  - In diff mode (without check mode) a dry run comes first, for the old and new values
    (C(e2r-fleet restore) shows them in its dry run only); the diff names the modules the
    real run then stored.
extends_documentation_fragment:
  - e2r.fleet.fleet
  - e2r.fleet.fleet.write
options:
  src:
    description:
      - Journals or backups on the site host, in the order the tool takes them.
    type: list
    elements: path
    required: true
  max_failures:
    description:
      - Start no store after this many failed (C(--max-failures)).
    type: int
author:
  - e2r-config maintainers
"""

EXAMPLES = r"""
- name: Roll the site back from the journal its plan returned
  e2r.fleet.restore:
    src:
      - "{{ applied.journal }}"
  when: applied.journal

- name: The site as last night's backup holds it
  e2r.fleet.restore:
    src: [/var/backups/e2r-fleet/site.json]
"""

RETURN = r"""
results:
  description: The rows of C(e2r-fleet restore --json), one per record restored or left
    as it was.
  returned: always
  type: list
  elements: dict
journal:
  description: The journal this restore wrote, null when nothing was stored.
  returned: always
  type: str
diff:
  description: In diff mode, C(before) and C(after) by MAC.
  returned: diff mode
  type: dict
rc:
  description: The exit status of e2r-fleet.
  returned: always
  type: int
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.e2r.fleet.plugins.module_utils.fleet_cli import (
    SCAN_ARGS, WRITE_ARGS, FleetCli)


def main():
    options = dict(SCAN_ARGS, **WRITE_ARGS)
    options.update(src=dict(type="list", elements="path", required=True),
                max_failures=dict(type="int"))
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)
    cli = FleetCli(module)
    argv = list(module.params["src"])
    if not argv:
        module.fail_json(msg="src names no journal or backup")
    if module.params["max_failures"] is not None:
        argv += ["--max-failures", str(module.params["max_failures"])]
    cli.finish(cli.write("restore", argv, module.params["journal_dir"],
                         shows_diff=False))


if __name__ == "__main__":
    main()
