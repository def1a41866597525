"""e2r-config when its terminal changes under it in mid-session: a hang-up in every kind of
wait, on the controlling terminal (with SIGHUP as it comes, and ignored as under nohup) and
on a terminal that holds standard input and output but is not the controlling one; Ctrl+Z
in a datagram wait with the tool run as a job of an interactive shell, and fg; and the
signal keys with `stty -isig`, where they are ordinary keys."""

import os
import select
import signal
import termios
import threading
import time
import unittest

import harness
from editor_support import ADDRESS_PROMPT, GETTING, INVALID, config_record, screen
from expected import (MENU, SEARCHING, assert_clean_end, assert_quiet_end, echo, listing,
                      summary)
from fault_support import tool_command
from harness import ModuleHost, module_line
from wait_places import WaitPlaces, settle

MODULE_IP = "192.168.7.50"   # answers the search and the fetch, never acknowledges a store
SILENT_IP = "192.168.7.51"   # answers nothing
RECORD = config_record(ip=MODULE_IP, name="HANG-UP", mac="0.8.220.1.2.50")
ROW = summary("HANG-UP", MODULE_IP, "0.8.220.1.2.50")
# Generous: ending is reading a failed call or dying of a signal; a spinning loop uses a
# whole core for the whole time.
CPU_LIMIT = 0.5
PROMPTLY = 2.0


def cooked(text):
    """`text` as a terminal with output post-processing on shows it."""
    return text.replace(b"\r\n", b"\r\r\n")


def wait_with_usage(term, timeout):
    """Waits for the tool's end (the Terminal's process is the tool itself: every program
    before it execs in place) and returns its status and CPU seconds."""
    deadline = time.monotonic() + timeout
    while True:
        pid, status, usage = os.wait4(term.pid, os.WNOHANG)
        if pid:
            term.proc.returncode = os.waitstatus_to_exitcode(status)
            return term.proc.returncode, usage.ru_utime + usage.ru_stime
        if time.monotonic() > deadline:
            term.kill()
            raise AssertionError(f"the tool still ran {timeout} s after the hang-up")
        time.sleep(0.01)


def hang_up(term):
    """Closes the terminal's master side, which hangs the terminal up."""
    term._stop_reading = True
    term._reader.join(timeout=2)
    os.close(term.master)
    term.master = None


class SecondTerminal:
    """A pseudo-terminal for the tool's standard input and output that is not its
    controlling terminal; everything written to it is collected."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        termios.tcsetattr(self.slave, termios.TCSANOW, harness.default_attrs())
        self.path = os.ttyname(self.slave)
        self.data = bytearray()
        self._open = True
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while self._open:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:
                    return
                with self._lock:
                    self.data += chunk

    def expect(self, text, timeout=harness.DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if text in self.data:
                    return
            time.sleep(0.01)
        raise AssertionError(f"no {text!r} on the second terminal: {bytes(self.data[-300:])!r}")

    def send(self, data):
        os.write(self.master, data)

    def hang_up(self):
        self._open = False
        self._reader.join(timeout=2)
        os.close(self.master)

    def close(self):
        if self._open:
            self.hang_up()
        os.close(self.slave)


@harness.skip_unless_ready(harness.TOOL, harness.SIM)
class HangUpTest(harness.NetworkCase):
    network_options = dict(module_hosts=(ModuleHost((MODULE_IP + "/24", SILENT_IP + "/24")),))
    modules = [module_line(MODULE_IP, config=RECORD.hex(), search_copies=1, ack="none"),
               module_line(SILENT_IP, search_copies=0, fetch="none")]
    simulator_options = dict(duration=900)

    # The kinds of wait a hang-up meets: a key read, a word read, and the datagram waits
    # of the search, a fetch no module answers and a store it never acknowledges.
    PLACES = ("at_menu_key", "at_word_prompt", "in_search_wait", "in_fetch_wait",
              "in_store_wait")
    places = WaitPlaces(MODULE_IP, SILENT_IP)

    def settle(self, term, place):
        # In a datagram wait, hang up while the keys are held; elsewhere in the wait itself.
        settle(term, place)
        time.sleep(0.05)

    def assert_nothing_left(self):
        pids = harness.run([harness.IP, "netns", "pids", self.net.tool_ns]).stdout.split()
        self.assertEqual(pids, [], "no process left in the tool's host")

    def test_hang_up_of_the_controlling_terminal(self):
        # (case, shell text before the tool, how it must end)
        modes = [("SIGHUP as it comes", "", -signal.SIGHUP),
                 ("SIGHUP ignored, as under nohup", "trap '' HUP;", 0)]
        for case, before, wanted in modes:
            for place in self.PLACES:
                with self.subTest(case, place=place):
                    term = harness.Terminal(tool_command(self.net, before=before), True,
                                            None, self.net.tmpdir)
                    try:
                        term.expect(MENU)
                        limit = self.places.enter(place, term.expect, term.press, term.send)
                        self.settle(term, place)
                        hung_up_at = time.monotonic()
                        hang_up(term)
                        status, cpu = wait_with_usage(term, limit + PROMPTLY + 3)
                        ended_after = time.monotonic() - hung_up_at
                        self.assertEqual(status, wanted, f"stderr {term.stderr()!r}")
                        self.assertEqual(term.stderr(), b"")
                        # By the signal at once; ignoring it, a datagram wait still runs
                        # to its limit and the next key read finds no terminal.
                        self.assertLess(ended_after, (limit if wanted == 0 else 0) + PROMPTLY)
                        self.assertLess(cpu, CPU_LIMIT, "CPU time: no spinning")
                        self.assert_nothing_left()
                    finally:
                        term.close()

    def test_hang_up_of_a_terminal_that_is_not_the_controlling_one(self):
        # Standard input and output on a second terminal, keys from the controlling one:
        # the hang-up ends the word read as input that ended, the output is lost, and the
        # tool goes on with the keys until Q.
        for place in self.PLACES:
            with self.subTest(place=place):
                second = SecondTerminal()
                redirect = f'<"{second.path}" >"{second.path}"'
                term = harness.Terminal(tool_command(self.net, redirect=redirect), True,
                                        None, self.net.tmpdir)
                try:
                    second.expect(MENU)
                    limit = self.places.enter(place, second.expect, term.press, second.send)
                    if place == "at_word_prompt":
                        term.wait_until(lambda: term.attrs() == term.attrs_before,
                                        what="the word read")
                        time.sleep(0.1)
                    elif place != "at_menu_key":
                        self.settle(term, place)
                    second.hang_up()
                    # Whatever the place, Q at the menu ends the run: keys that the filter
                    # of another place takes first lead there (the pause, the editor's
                    # cancel).
                    quit_keys = {"at_menu_key": [b"q"], "at_word_prompt": [b"x", b"q"],
                                 "in_search_wait": [b"q"], "in_fetch_wait": [b"q"],
                                 "in_store_wait": [b"q", b"q"]}[place]
                    for key in quit_keys:
                        # The output is lost, so the next key read shows only in the
                        # terminal's settings. Right after a key is taken, the read that
                        # took it still looks like a key read until the program puts the
                        # settings back: a key sent then would meet the ordinary echo.
                        # A key read that lasts is the next one.
                        term.wait_until(lambda: term.in_key_read() and
                                        (time.sleep(0.05) or term.in_key_read()),
                                        timeout=limit + 3, what="the next key read")
                        term.send(key)
                    status, cpu = wait_with_usage(term, PROMPTLY)
                    self.assertEqual(status, 0, f"stderr {term.stderr()!r}")
                    self.assertEqual(term.stderr(), b"")
                    self.assertEqual(term.attrs(), term.attrs_before)
                    self.assertEqual(term.output, b"", "nothing on the controlling terminal")
                    self.assertLess(cpu, CPU_LIMIT, "CPU time: no spinning")
                    self.assert_nothing_left()
                finally:
                    term.close()
                    second.close()


@harness.skip_unless_ready(harness.TOOL, harness.SIM)
class JobControlTest(harness.NetworkCase):
    """The tool as a job of an interactive shell (dash, which leaves the terminal's
    settings to its jobs) on the terminal: not a session leader, so Ctrl+Z stops it."""

    network_options = dict(module_hosts=(ModuleHost((MODULE_IP + "/24",)),))
    PROMPT = b"e2r-shell$ "

    def start_shell(self):
        # dash writes its prompt to standard error: the terminal too.
        argv = self.net.exec_argv(self.net.tool_ns, [
            "unshare", "--uts", "--", "sh", "-c",
            f'hostname "$0" && PS1="{self.PROMPT.decode()}" exec dash -i 2>&1',
            self.net.tool_hostname])
        shell = harness.Terminal(argv, True, harness.cooked_attrs(), self.net.tmpdir)
        self.addCleanup(shell.close)
        shell.expect(self.PROMPT)
        return shell

    def tool_pid(self, shell):
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        stat = f.read()
                except OSError:
                    continue
                fields = stat.rsplit(")", 1)[1].split()
                if "(e2r-config)" in stat and int(fields[3]) == shell.pid:  # its session
                    return int(entry), fields[0]
        return None, None

    def test_ctrl_z_in_the_search_wait_then_fg(self):
        sim = self.start_simulator([module_line(MODULE_IP, config=RECORD.hex(),
                                                search_copies=1, search_delay_ms=1500)])
        shell = self.start_shell()
        sane = shell.attrs()
        shell.send(str(harness.TOOL).encode() + b"\n")
        shell.expect(cooked(MENU))
        shell.press(b"1")
        shell.expect(cooked(SEARCHING))
        shell.wait_until(shell.holding_keys, timeout=1, what="keys held in the wait")
        shell.send(b"2" + MODULE_IP[:7].encode())    # held: choice 2 and the address's start
        shell.send(b"\x1a")
        shell.expect(b"Stopped")
        shell.expect(self.PROMPT)
        self.assertEqual(shell.attrs(), sane, "the shell has a sane terminal")
        _, state = self.tool_pid(shell)
        self.assertEqual(state, "T", "the tool is stopped")
        # The module's reply comes while the tool is stopped.
        sim.wait_log(lambda log: any(r.direction == "tx" for r in log), what="the reply")
        shell.send(b"fg\n")
        shell.expect(b"fg\r\n" + str(harness.TOOL).encode() + b"\r\n")
        continued_at = time.monotonic()
        shell.wait_until(shell.holding_keys, timeout=1, what="keys held again")
        shell.send(MODULE_IP[7:].encode() + b"\r")    # the rest of the address
        got = shell.expect(cooked(MENU), timeout=8)
        listed_at = shell.began_at
        self.assertEqual(got, cooked(listing([ROW]) + MENU))
        # The wait ends as it would have: 3 s after the reply it took when continued.
        assert_quiet_end(self, listed_at, continued_at)
        # The held keys, in order: choice 2, then the address typed before and after.
        got = shell.expect(b"Enter your choice: ")
        self.assertEqual(got, cooked(echo(b"2") + ADDRESS_PROMPT)
                         + MODULE_IP.encode() + b"\r\n"   # held, echoed with OPOST on
                         + cooked(b"\r\n" + GETTING + screen(RECORD)))
        shell.press(b"q")
        shell.expect(cooked(MENU))
        shell.press(b"q")
        shell.expect(self.PROMPT)
        shell.send(b"echo tool-status:$?\n")
        shell.expect(b"tool-status:0\r\n")
        self.assertEqual(shell.attrs(), sane)
        shell.send(b"exit\n")
        self.assertEqual(shell.wait(), 0)


@harness.skip_unless_ready(harness.TOOL, harness.SIM)
class NoSignalKeysTest(harness.NetworkCase):
    network_options = dict(module_hosts=(ModuleHost((MODULE_IP + "/24",)),))
    modules = [module_line(MODULE_IP, config=RECORD.hex(), search_copies=1)]

    def test_signal_keys_with_isig_off_are_ordinary_keys_in_a_wait(self):
        attrs = harness.default_attrs()
        attrs[3] &= ~termios.ISIG
        term = self.net.start_tool(attrs=attrs)
        self.addCleanup(term.close)
        term.expect(MENU)
        term.press(b"1")
        term.expect(SEARCHING)
        term.wait_until(term.holding_keys, timeout=1, what="keys held in the wait")
        # Ctrl+C, Ctrl+\ and Ctrl+Z: dropped by the menu's filter like any other code,
        # then choice 2 and a word holding them, echoed as the terminal shows control keys.
        term.send(b"\x03\x1c\x1a2\x03\x1c\x1ax\r")
        self.assertEqual(term.expect(MENU, timeout=8), listing([ROW]) + MENU)
        self.assertEqual(term.expect(INVALID),
                         echo(b"2") + ADDRESS_PROMPT + b"^C^\\^Zx\n\r\n" + INVALID)
        term.press(b"x")
        term.expect(MENU)
        term.press(b"q")
        self.assertEqual(term.rest(), echo(b"q"))
        assert_clean_end(self, term)


if __name__ == "__main__":
    unittest.main()
