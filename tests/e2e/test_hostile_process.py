"""e2r-config under process faults: no controlling terminal, fatal signals in every kind of
wait, and port 1022 held by other sockets. The terminal's settings are compared through the
pseudo-terminal's slave side before the start and after the end."""

import os
import signal
import termios
import unittest

import harness
from expected import BIND_ERROR, assert_clean_end, assert_one_line_after_menu
from harness import ModuleHost, module_line
from hostile_support import run_detached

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

    # Each step brings the tool from its menu to one kind of wait. A key read holds the
    # terminal in raw mode; a datagram wait holds typed keys back (no echo, no line
    # editing); a word read runs with the terminal's own settings.
    def to_editor(self, term):
        term.press(b"2")
        term.expect(b"Input the module IP address: ")
        term.send(ACKLESS_MODULE.encode() + b"\r")
        term.expect(b"Enter your choice: ")

    def at_editor_key(self, term):
        self.to_editor(term)
        term.wait_key_read()

    def at_pause(self, term):
        term.press(b"2")
        term.expect(b"Input the module IP address: ")
        term.send(b"1.2.3\r")
        term.expect(b"Press any key to continue...")
        term.wait_key_read()

    def at_word_prompt(self, term):
        term.press(b"2")
        term.expect(b"Input the module IP address: ")
        term.wait_until(lambda: term.attrs() == term.attrs_before, what="ordinary settings")

    def held(self, term):
        term.wait_until(lambda: term.attrs() != term.attrs_before and not term.in_key_read(),
                        what="keys held back")

    def in_search_wait(self, term):
        term.press(b"1")
        term.expect(b"Module searching, please waiting 3 second ....")
        self.held(term)

    def in_fetch_wait(self, term):
        term.press(b"2")
        term.expect(b"Input the module IP address: ")
        term.send(FETCHLESS_MODULE.encode() + b"\r")
        term.expect(b"Getting the module configuration ....")
        self.held(term)

    def in_store_wait(self, term):
        self.to_editor(term)
        term.press(b"s")
        term.expect(b"Sending the module configuration ....")
        self.held(term)

    @harness.not_under_wine("POSIX signals: under Wine the program gets no console event for "
                            "them, Wine's server puts the terminal back, and SIGQUIT ends the "
                            "program with status 0; a word read leaves the terminal raw")
    def test_fatal_signals_in_every_wait_restore_the_terminal(self):
        places = [self.at_editor_key, self.at_pause, self.at_word_prompt,
                  self.in_search_wait, self.in_fetch_wait, self.in_store_wait]
        for place in places:
            for signum in SIGNALS:
                if place == self.in_search_wait and signum == signal.SIGTERM:
                    continue  # test_search covers it
                with self.subTest(place=place.__name__, signal=signum.name):
                    term = self.net.start_tool(attrs=harness.cooked_attrs())
                    try:
                        term.expect(b"Please input your choice: ")
                        place(term)
                        term.signal(signum)
                        self.assertEqual(term.wait(), -signum, "ended by the signal itself")
                        self.assertEqual(term.attrs(), term.attrs_before)
                    finally:
                        term.close()


# A socket on port 1022 held by another process in the tool's host, in ways the tool's
# own bind to 0.0.0.0:1022 must not get round: a specific address, and address or port
# reuse asked for by the holder alone (a tool that asked for reuse too would share it).
@harness.skip_unless_ready(harness.TOOL)
class PortTakenTest(harness.NetworkCase):
    def test_port_1022_held_gives_only_the_bind_message(self):
        cases = [("the tool host's own address", "192.168.7.33", False),
                 ("the loopback address", "127.0.0.1", False),
                 ("any address, with address and port reuse", "0.0.0.0", True)]
        for case, address, reuse in cases:
            with self.subTest(case):
                holder = harness.start_port_holder(self.net, address, reuse)
                try:
                    self.assertEqual(holder.stdout.readline(), b"bound\n")
                    term = self.net.start_tool()
                    try:
                        self.assertEqual(term.rest(), BIND_ERROR)
                        assert_clean_end(self, term)
                    finally:
                        term.close()
                finally:
                    holder.stdin.close()
                    holder.wait(5)
                    holder.stdout.close()


if __name__ == "__main__":
    unittest.main()
