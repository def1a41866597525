#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: 2026 e2r-config maintainers
# License: not yet chosen, as for the whole repository (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: scan
short_description: Lists the modules a site host reaches
version_added: 1.0.0
description:
  - Runs C(e2r-fleet scan --json) on the site host, a search on every interface (and a
    sweep of the C(ranges)), and returns its rows.
  - Sets the fact C(e2r_fleet_modules) to the same rows. Never C(changed).
extends_documentation_fragment:
  - e2r.fleet.fleet
attributes:
  check_mode:
    support: full
    description: A scan stores nothing; it runs as it does without check mode.
  diff_mode:
    support: none
    description: Nothing changes, so there is no diff.
author:
  - e2r-config maintainers
"""

EXAMPLES = r"""
- name: Every module at the site, also those behind the router
  e2r.fleet.scan:
    ranges: [172.16.9.0/24]
  register: found

- name: Name the modules that share an address
  ansible.builtin.debug:
    msg: "{{ e2r_fleet_modules | selectattr('problems', 'contains', 'duplicate-ip') | map(attribute='mac') }}"
"""

RETURN = r"""
modules:
  description: The rows of C(e2r-fleet scan --json), one per module and address, sorted
    by address.
  returned: always
  type: list
  elements: dict
  sample:
    - name: Press-Line-1
      name_hex: 50726573732d4c696e652d3120202020
      ip: 192.168.7.50
      mac: "00:08:dc:01:02:32"
      interface: eth0
      source: search
      problems: []
ansible_facts:
  description: C(e2r_fleet_modules), the same rows.
  returned: always
  type: dict
rc:
  description: The exit status of e2r-fleet.
  returned: always
  type: int
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.e2r.fleet.plugins.module_utils.fleet_cli import (
    SCAN_ARGS, FleetCli, common_argv)


def main():
    module = AnsibleModule(argument_spec=dict(SCAN_ARGS), supports_check_mode=True)
    cli = FleetCli(module)
    rows, failed, msg, status = cli.run_rows(["scan"] + common_argv(module.params),
                                             "e2r-fleet scan")
    result = dict(changed=False, modules=rows, rc=status,
                  ansible_facts=dict(e2r_fleet_modules=rows))
    if failed:
        result.update(failed=True, msg=msg)
    cli.finish(result)


if __name__ == "__main__":
    main()
