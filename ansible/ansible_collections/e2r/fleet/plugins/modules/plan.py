#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 e2r-config maintainers
# License: not yet chosen, as for the whole repository (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: plan
short_description: Configures many modules of a site at once
version_added: 1.0.0
description:
  - Runs C(e2r-fleet apply --json) on the site host with a plan, one entry per module
    keyed by MAC, given as C(entries) or as a plan file C(src) on the site host. The tool
    stores only where a field differs, in parallel, each store read back, after writing
    the journal that takes the run back.
  - C(changed) when any module changed. A module that failed, or was not found, fails
    the task, with the rows of the modules that did change and the journal that rolls
    them back (see the rollout playbook of this collection).
  - A refused plan (a clash, a bad value, a malformed file) fails the task with the tool's
    words in C(msg); nothing is stored.
extends_documentation_fragment:
  - e2r.fleet.fleet
  - e2r.fleet.fleet.write
options:
  entries:
    description:
      - The plan, a list of dicts, each a C(mac) and the fields of M(e2r.fleet.config)'s
        C(settings).
      - Exactly one of C(entries) and C(src).
    type: list
    elements: dict
  src:
    description:
      - A plan file on the site host, CSV or JSON as C(e2r-fleet apply) reads it.
    type: path
  max_failures:
    description:
      - Start no store after this many failed (C(--max-failures)); the modules left are
        C(not-attempted).
    type: int
author:
  - e2r-config maintainers
"""

EXAMPLES = r"""
- name: The site's plan, its journal kept on the site host
  e2r.fleet.plan:
    entries:
      - {mac: "00:08:dc:01:02:32", name: Press-Line-1}
      - {mac: "00:08:dc:01:02:34", baud: 115200}
    journal_dir: /var/lib/e2r-fleet/journals
    max_failures: 3
  register: applied

- name: A plan file made from a spreadsheet
  e2r.fleet.plan:
    src: /srv/plans/line-3.csv
"""

RETURN = r"""
results:
  description: The rows of C(e2r-fleet apply --json), one per entry, with C(mac), C(ip),
    C(result), C(fields), C(diff) and, where the tool gives one, C(reason).
  returned: always
  type: list
  elements: dict
journal:
  description: The journal written on the site host, the records as they were; null when
    nothing was stored.
  returned: always
  type: str
diff:
  description: In diff mode, C(before) and C(after) by MAC, each changed field's old and
    new value.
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
    options.update(entries=dict(type="list", elements="dict"), src=dict(type="path"),
                max_failures=dict(type="int"))
    module = AnsibleModule(argument_spec=options, supports_check_mode=True,
                           mutually_exclusive=[("entries", "src")],
                           required_one_of=[("entries", "src")])
    cli = FleetCli(module)
    plan = module.params["src"] or cli.plan_file(module.params["entries"])
    argv = [plan]
    if module.params["max_failures"] is not None:
        argv += ["--max-failures", str(module.params["max_failures"])]
    cli.finish(cli.write("apply", argv, module.params["journal_dir"]))


if __name__ == "__main__":
    main()
