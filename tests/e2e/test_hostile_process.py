"""e2r-config under process faults: no controlling terminal, fatal signals in every kind of
wait, and port 1022 held by another process (a second copy of the tool, or a socket). The
terminal's settings are compared through the pseudo-terminal's slave side before the start
and after the end."""

import os
import signal
import termios
import unittest

import harness
from expected import (BIND_ERROR, assert_clean_end, assert_one_line_after_menu, quit_cleanly,
                      start_at_menu)
from harness import ModuleHost, module_line
from hostile_support import run_detached
from wait_places import KEY_READS, PLACES, WaitPlaces, settle

# Generous: the tool writes three texts and ends; a spinning key loop uses a whole core.
CPU_LIMIT = 0.5


@harness.skip_unless_ready(harness.TOOL, harness.SIM)
class NoTerminalTest(harness.NetworkCase):
    def assert_one_line_end(self, run):
        self.assertEqual(run.status, 0, f"stderr {run.stderr!r}")
        self.assertEqual(run.stderr, b"")
        before = assert_one_line_after_menu(self, run.output)
        self.assertTrue(before.startswith(b"\n") and b"Ethernet to RS232" in before)
        self.assertLess(run.cpu_seconds, CPU_LIMIT, "CPU time without a terminal")

    def test_without_controlling_terminal_one_line_and_no_spinning(self):
        cases = [
            ("standard input a pipe kept open and silent", {"stdin_open": True}),
            ("standard input a pipe that has ended", {"stdin_data": b""}),
            # Words are no keys: "q" on standard input must not quit, nor "1" search.
            ("standard input holding words", {"stdin_data": b"1\n2\n192.168.7.50\nq\nQ\n"}),
        ]
        for case, options in cases:
            with self.subTest(case):
                self.assert_one_line_end(run_detached(self.net, **options))

    @harness.not_under_wine("on a terminal that is not its controlling one Wine's console waits "
                            "for keys that never come; Windows has no such terminal")
    def test_terminal_on_standard_input_that_is_not_the_controlling_one(self):
        master, slave = os.openpty()
        try:
            # Output post-processing off, so the bytes read are the bytes written.
            termios.tcsetattr(slave, termios.TCSANOW, harness.default_attrs())
            before = termios.tcgetattr(slave)
            run = run_detached(self.net, terminal=(master, slave))
            after = termios.tcgetattr(slave)
        finally:
            os.close(master)
            os.close(slave)
        self.assert_one_line_end(run)
        self.assertEqual(after, before, "terminal settings")


SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
ACKLESS_MODULE = "192.168.7.50"   # answers a fetch, never acknowledges a store
FETCHLESS_MODULE = "192.168.7.51"  # answers no fetch
# The cases that hold under Wine too: SIGTERM and SIGHUP at the menu, SIGTERM in the search.
UNDER_WINE = {("at_menu_key", signal.SIGTERM), ("at_menu_key", signal.SIGHUP),
              ("in_search_wait", signal.SIGTERM)}
NOT_UNDER_WINE = ("POSIX signals: under Wine the program gets no console event for them, "
                  "Wine's server puts the terminal back, and SIGQUIT ends the program with "
                  "status 0; a word read leaves the terminal raw")


@harness.skip_unless_ready(harness.TOOL, harness.SIM)
class FatalSignalTest(harness.NetworkCase):
    """Ended by SIGTERM, SIGHUP or SIGQUIT, the tool dies of that signal and leaves the
    terminal's settings as they were before it started, wherever it was waiting."""

    network_options = dict(module_hosts=(ModuleHost((ACKLESS_MODULE + "/24",
                                                     FETCHLESS_MODULE + "/24")),))
    modules = [
        module_line(ACKLESS_MODULE, ack="none", search_copies=0),
        module_line(FETCHLESS_MODULE, fetch="none", search_copies=0),
    ]
    simulator_options = dict(duration=600)

    def test_fatal_signals_in_every_wait_restore_the_terminal(self):
        places = WaitPlaces(ACKLESS_MODULE, FETCHLESS_MODULE)
        for place in PLACES:
            for signum in SIGNALS:
                with self.subTest(place=place, signal=signum.name):
                    if (place, signum) not in UNDER_WINE:
                        harness.skip_under_wine(self, NOT_UNDER_WINE)
                    # Output post-processing on, as a shell leaves the terminal.
                    term = self.net.start_tool(attrs=harness.cooked_attrs())
                    try:
                        term.expect(b"Please input your choice: ")
                        places.enter(place, term.expect, term.press, term.send)
                        settle(term, place)
                        if place in KEY_READS:
                            self.assertNotEqual(term.attrs(), term.attrs_before,
                                                "the key read's own settings")
                        term.signal(signum)
                        self.assertEqual(term.wait(), -signum, "ended by the signal itself")
                        self.assertEqual(term.attrs(), term.attrs_before)
                    finally:
                        term.close()


# Port 1022 held by another process in the tool's host, in ways the tool's own bind to
# 0.0.0.0:1022 must not get round: a second copy of the tool, a plain socket on any
# address or on a specific one, and address or port reuse asked for by the holder alone (a
# tool that asked for reuse too would share it).
@harness.skip_unless_ready(harness.TOOL)
class PortTakenTest(harness.NetworkCase):
    def test_port_1022_held_gives_only_the_bind_message(self):
        cases = [("a second copy of the tool", None, False),
                 ("any address", "0.0.0.0", False),
                 ("the tool host's own address", "192.168.7.33", False),
                 ("the loopback address", "127.0.0.1", False),
                 ("any address, with address and port reuse", "0.0.0.0", True)]
        for case, address, reuse in cases:
            with self.subTest(case):
                if address is None:
                    holder = start_at_menu(self)
                else:
                    holder = harness.start_port_holder(self.net, address, reuse)
                    self.addCleanup(holder.stdout.close)
                    self.addCleanup(holder.wait, 5)
                    self.addCleanup(holder.stdin.close)
                    self.assertEqual(holder.stdout.readline(), b"bound\n")
                term = self.net.start_tool()
                try:
                    self.assertEqual(term.rest(), BIND_ERROR)
                    assert_clean_end(self, term)
                finally:
                    term.close()
                if address is None:
                    quit_cleanly(self, holder)
                else:
                    holder.stdin.close()
                    holder.wait(5)


if __name__ == "__main__":
    unittest.main()
