# -*- coding: utf-8 -*-
# Copyright: 2026 e2r-config maintainers
# License: not yet chosen, as for the whole repository (see LICENSE)

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # The options of every module: the tool, where it looks, and how it asks.
    DOCUMENTATION = r"""
options:
  binary:
    description:
      - The e2r-fleet program on the site host, looked up on its C(PATH) when it names no
        folder.
    type: str
    default: e2r-fleet
  interfaces:
    description:
      - The site host's interfaces to use (C(--interface)); by default every IPv4
        interface that is up and not loopback.
    type: list
    elements: str
    default: []
  ranges:
    description:
      - Blocks in CIDR form (or single addresses) to sweep by unicast (C(--range)), for
        modules behind routers that no search reaches.
    type: list
    elements: str
    default: []
  retries:
    description:
      - How often a fetch or store that gets no answer is sent again (C(--retries));
        the tool's default is 2.
    type: int
  expect:
    description:
      - End the scan as soon as this many modules have answered (C(--expect)); fewer
        make the task fail.
    type: int
requirements:
  - e2r-fleet on the site host (the e2r-config package), able to bind UDP port 1022
notes:
  - The modules run on the site host and drive the e2r-fleet command line with
    C(--json); they never speak the modules' protocol themselves.
  - Exit statuses of e2r-fleet are results as its manual page documents them; 0 is
    success, 1 (a module failed, not found, not yet seen) and 2 (a usage error, a refused
    write, nothing stored) fail the task with the tool's words in C(msg), 130 and 143 (a
    stopped run) fail it too.
"""

    # The options of the modules that store.
    WRITE = r"""
options:
  settle:
    description:
      - Seconds the read-back of a module that moved to another address retries there
        (C(--settle)); the tool's default is 10.
    type: float
  journal_dir:
    description:
      - The folder on the site host for the journal, the records as they were before the
        first store, which M(e2r.fleet.restore) takes to roll the change back. Made when
        missing.
    type: path
    default: ~/e2r-fleet-journals
attributes:
  check_mode:
    support: full
    description: A dry run (C(--dry-run)) that stores nothing and reports C(changed) exactly
      where the real run would store.
  diff_mode:
    support: full
    description: The old and new value of every field that changes.
"""
