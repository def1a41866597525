#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 e2r-config maintainers
# License: not yet chosen, as for the whole repository (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: config
short_description: Gives one module the settings it should have
version_added: 1.0.0
description:
  - Applies a plan of one entry, the module named by C(mac) with C(settings), through
    C(e2r-fleet apply --json) on the site host. The tool finds the module by a scan,
    stores only when a field differs, reads the record back and keeps every rule of a
    write (no two modules on one address, values checked, the journal first).
  - A second run with the same settings stores nothing and is C(ok).
  - A refusal (a clash, a bad value, the module not found) fails the task with the tool's
    words in C(msg); nothing is stored.
extends_documentation_fragment:
  - e2r.fleet.fleet
  - e2r.fleet.fleet.write
options:
  mac:
    description:
      - The module's MAC, as the tool takes it (colons or dashes, or the last three bytes).
    type: str
    required: true
  settings:
    description:
      - The fields to set, by the plan's field names (C(name), C(ip), C(mask),
        C(gateway), C(dhcp), C(mode), C(port), C(remote_ip), C(remote_port), C(baud) as
        a rate in bit/s). A field left out, or null, stays as it is. The tool judges each
        value (see FIELDS in C(man e2r-fleet)).
      - C(mac) may restate the module's MAC; a plan does not change it.
    type: dict
    default: {}
author:
  - e2r-config maintainers
"""

EXAMPLES = r"""
- name: The press controller's name, rate and peer
  e2r.fleet.config:
    mac: "00:08:dc:01:02:32"
    settings:
      name: Press-Line-1
      baud: 115200
      mode: tcp-client
      remote_ip: 192.168.7.10
      remote_port: 4001
    journal_dir: /var/lib/e2r-fleet/journals
  register: press

- name: Show where the records as they were went
  ansible.builtin.debug:
    var: press.journal
"""

RETURN = r"""
result:
  description: The tool's word for the module, C(changed), C(unchanged), C(failed),
    C(not-found), C(not-yet-seen), or in check mode C(would-change).
  returned: always
  type: str
  sample: changed
fields:
  description: The fields that change (or would change).
  returned: always
  type: list
  elements: str
  sample: [name, baud]
journal:
  description: The journal written on the site host, the record as it was; null when
    nothing was stored.
  returned: always
  type: str
  sample: /root/e2r-fleet-journals/e2r-fleet-journal-20270103T101500.123Z.json
row:
  description: The row of C(e2r-fleet apply --json), with C(reason) where the tool gives
    one.
  returned: always
  type: dict
diff:
  description: In diff mode, C(before) and C(after), each field that changes with its old
    and its new value as the tool shows them.
  returned: diff mode
  type: dict
  sample:
    before: {name: Press-1, baud: "9600"}
    after: {name: Press-Line-1, baud: "115200"}
rc:
  description: The exit status of e2r-fleet.
  returned: always
  type: int
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.e2r.fleet.plugins.module_utils.fleet_cli import (
    SCAN_ARGS, WRITE_ARGS, FleetCli, FleetError, plan_entry)


def main():
    options = dict(SCAN_ARGS, **WRITE_ARGS)
    options.update(mac=dict(type="str", required=True), settings=dict(type="dict", default={}))
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)
    cli = FleetCli(module)
    try:
        entry = plan_entry(module.params["mac"], module.params["settings"])
    except FleetError as error:
        module.fail_json(msg=str(error), changed=False)
    result = cli.write("apply", [cli.plan_file([entry])], module.params["journal_dir"],
                       by_mac=False)
    rows = result.pop("results")
    row = rows[0] if len(rows) == 1 else {}
    result.update(row=row, result=row.get("result"), fields=row.get("fields") or [])
    if not result.get("failed") and len(rows) != 1:
        result.update(failed=True, msg="e2r-fleet apply wrote %d rows for one module"
                      % len(rows))
    cli.finish(result)


if __name__ == "__main__":
    main()
