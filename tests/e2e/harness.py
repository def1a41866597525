"""End-to-end harness: private network namespaces, a pseudo-terminal driver for e2r-config
and control of the module simulator e2r-sim. Python 3 standard library only. The tests
import this module alone; it gathers the parts, each in a file of its own:

    settings.py           where the programs are, the platform, the names and timeouts
    processes.py          what was started, and its cleanup on every way out; run()
    namespaces.py         Network, ModuleHost: the namespaces and what runs in them
    pty_terminal.py       Terminal: a program on a pseudo-terminal of its own
    wine.py               WineServer, WineConsole, WineTerminal: the Windows build
    simulator_control.py  Simulator, module_line, parse_log
    records.py, expected.py   the module record, the screen texts and shared steps
    wait_places.py        the steps from the menu into each kind of wait

Everything that sends a datagram runs inside namespaces made here (names start with
"e2r-<pid>-"); nothing is sent in the machine's own network namespace. Importing installs
nothing: the cleanup (at exit and on SIGTERM/SIGHUP) is installed when the first process
or network is made, or by NetworkCase.
"""

import sys
import types
import unittest

import settings
# Everything below is re-exported: the tests and the benchmark use harness.<name>.
from expected import search  # noqa: F401
from namespaces import (PORT_HOLDER, ModuleHost, Network, _delete_netns,  # noqa: F401
                        _list_netns, _pid_alive, binaries_missing, namespaces_unavailable,
                        parse_udp_counters, start_port_holder, sweep_stale_namespaces,
                        udp_counters)
from processes import (_cleanup_all, _kill_group, _track, _untrack,  # noqa: F401
                       install_cleanup, run)
from pty_terminal import Terminal, child_env, cooked_attrs, default_attrs  # noqa: F401
from records import Record, config_record, with_fields  # noqa: F401
from settings import (BUILD_DIR, COLS, DEFAULT_TIMEOUT, IP, NETNS_ETC, PREFIX,  # noqa: F401
                      REPO_ROOT, ROWS, SIM, TOOL, WINDOWS_EXE, WINE, WINE_LOADER,
                      WINE_PREFIX)
from simulator_control import LogRecord, Simulator, module_line, parse_log  # noqa: F401
from wine import (WineConsole, WineIsolationError, WineServer, WineTerminal,  # noqa: F401
                  not_under_wine, skip_under_wine, wine_child_env, wine_env)


def _child_env(console_traces=False):
    """The environment of the tool on this platform (with Wine's, under Wine)."""
    return wine_child_env(console_traces) if settings.WINE else child_env()


class _Harness(types.ModuleType):
    """Setting a setting through this module (harness.SIM = path, as a script that runs
    the installed programs does) sets it where the parts read it."""

    def __setattr__(self, name, value):
        if hasattr(settings, name):
            setattr(settings, name, value)
        super().__setattr__(name, value)


sys.modules[__name__].__class__ = _Harness


def skip_unless_ready(*binaries):
    """Class or method decorator: skip with the reason when root or a binary is missing."""
    reason = namespaces_unavailable() or binaries_missing(*binaries)
    return unittest.skipIf(reason is not None, reason or "")


# ---------------------------------------------------------------------------------------
# Test classes


class NetworkCase(unittest.TestCase):
    """Tests that share one Network, made once for the class from `network_options`
    (keyword arguments of Network). With `modules` (module lines) one simulator serves the
    whole class as `cls.sim`, started with `simulator_options`."""

    network_options = {}
    modules = None
    simulator_options = {}
    net = None
    sim = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        install_cleanup()
        cls.net = Network(**cls.network_options)
        if cls.modules is not None:
            try:
                cls.sim = cls.net.simulator(cls.modules, **cls.simulator_options)
            except BaseException:
                cls.net.close()
                raise

    @classmethod
    def tearDownClass(cls):
        if cls.sim is not None:
            cls.sim.stop()
        cls.net.close()
        super().tearDownClass()

    def start_simulator(self, modules, **options):
        """A simulator for this test alone, stopped when it ends, that has loaded every
        module line."""
        sim = self.net.simulator(modules, **options)
        self.addCleanup(sim.stop)
        self.assertEqual(sim.ready_count, len(modules))
        return sim

    def stdin_file(self, data):
        """A file holding `data`, for the tool's standard input in this test."""
        path = self.net.tmpdir / f"stdin-{self.id()}.bin"
        path.write_bytes(data)
        return path
