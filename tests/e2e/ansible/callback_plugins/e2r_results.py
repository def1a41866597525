# The tests' stdout callback: the whole run as one JSON document on standard output, every
# task with each host's result, and the stats (ansible-core has no JSON callback of its own).
# {"plays": [{"play": {"name"}, "tasks": [{"task": {"name"}, "hosts": {host: result}}]}],
#  "stats": {host: {"ok", "changed", "failures", "unreachable", "skipped", "rescued", ...}}}

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = """
name: e2r_results
type: stdout
short_description: the run as one JSON document, for the e2r.fleet tests
description: Every task's result per host, and the stats, printed when the run ends.
"""

import json

from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "stdout"
    CALLBACK_NAME = "e2r_results"

    def __init__(self, *args, **kwargs):
        super(CallbackModule, self).__init__(*args, **kwargs)
        self.plays = []

    def v2_playbook_on_play_start(self, play):
        self.plays.append({"play": {"name": play.get_name()}, "tasks": []})

    def v2_playbook_on_task_start(self, task, is_conditional):
        self.plays[-1]["tasks"].append({"task": {"name": task.get_name()}, "hosts": {}})

    def v2_playbook_on_handler_task_start(self, task):
        self.v2_playbook_on_task_start(task, False)

    def _record(self, result, **extra):
        task = self.plays[-1]["tasks"][-1]
        task["hosts"][result._host.get_name()] = dict(result._result, **extra)

    def v2_runner_on_ok(self, result, **kwargs):
        self._record(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record(result, failed=True)

    def v2_runner_on_skipped(self, result):
        self._record(result, skipped=True)

    def v2_runner_on_unreachable(self, result):
        self._record(result, unreachable=True)

    def v2_playbook_on_stats(self, stats):
        hosts = sorted(stats.processed.keys())
        summary = {h: stats.summarize(h) for h in hosts}
        self._display.display(json.dumps({"plays": self.plays, "stats": summary},
                                         default=str), screen_only=True)
