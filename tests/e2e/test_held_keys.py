"""Keys typed while e2r-config waits for datagrams: they do not lengthen the wait, and what a
word read takes of them is echoed and edited as the terminal would have done it (control
bytes as ^X with echo on, nothing with echo off, a Backspace with nothing before it erases
nothing), also when more is typed in one wait than the tool's queue of held keys takes."""

import termios
import time
import unittest

import harness
from editor_support import (ADDRESS_IS_ERROR, ADDRESS_PROMPT, CHOICE_PROMPT, GETTING,
                            NOT_STORED, SENDING, config_record, field_prompt, screen,
                            with_fields)
from expected import (MENU, SEARCHING, assert_clean_end, assert_quiet_end, echo,
                      listing, quit_cleanly, start_at_menu, summary)
from harness import ModuleHost, module_line

PROMPT_MODULE = "192.168.7.50"   # answers at once, never acknowledges a store
SLOW_MODULE = "192.168.7.51"     # answers a fetch after 0.8 s: time to type ahead
SILENT_MODULE = "192.168.7.52"   # answers nothing
RECORDS = {ip: config_record(ip=ip, name=name, mac=f"0.8.220.1.2.{ip.rsplit('.', 1)[1]}")
           for ip, name in ((PROMPT_MODULE, "PROMPT"), (SLOW_MODULE, "SLOW"))}
FETCH_WAIT = (0.9, 1.4)   # a restart of the wait by the key would give 1.6 s
STORE_WAIT = (2.9, 4.5)   # and 5 s here, and for the search
HOLD_QUEUE = 256


@harness.skip_unless_ready(harness.TOOL, harness.SIM)
class HeldKeysTest(harness.NetworkCase):
    network_options = dict(module_hosts=(ModuleHost(tuple(
        ip + "/24" for ip in (PROMPT_MODULE, SLOW_MODULE, SILENT_MODULE))),))
    modules = [
        module_line(PROMPT_MODULE, config=RECORDS[PROMPT_MODULE].hex(), search_copies=1,
                    ack="none"),
        module_line(SLOW_MODULE, config=RECORDS[SLOW_MODULE].hex(), search_copies=0,
                    fetch_delay_ms=800),
        module_line(SILENT_MODULE, search_copies=0, fetch="none"),
    ]
    simulator_options = dict(duration=900)

    def within(self, seconds, bounds, what):
        self.assertTrue(bounds[0] <= seconds <= bounds[1], f"{what}: {seconds:.3f} s")

    def fetch(self, term, ip, in_wait=True):
        """Choice 2 for `ip`; with `in_wait`, returns once the tool holds keys in the wait."""
        term.press(b"2")
        term.expect(ADDRESS_PROMPT)
        term.send(ip.encode() + b"\r")
        term.expect(GETTING)
        if in_wait:
            term.wait_until(term.holding_keys, timeout=0.7, what="keys held in the wait")
        return term.matched_at

    def start(self, attrs=None):
        """A run for one subtest: closed by the caller, so that a failed subtest does not
        keep port 1022 from the next."""
        term = self.net.start_tool(attrs=attrs)
        term.expect(MENU)
        return term

    def type_at(self, term, moment, keys):
        time.sleep(max(0.0, moment - time.monotonic()))
        self.assertTrue(term.holding_keys(), "still in the wait")
        term.send(keys)

    # -- a key does not lengthen a wait

    def test_a_key_typed_during_a_wait_does_not_lengthen_it(self):
        with self.subTest("the search, 2 s into its quiet time"), self.start() as term:
            mark = time.monotonic()
            term.press(b"1")
            term.expect(SEARCHING)
            replies = self.sim.wait_log(
                lambda log: [r for r in log if r.direction == "tx" and r.time > mark],
                what="the search reply")
            reply_at = [r.time for r in replies if r.direction == "tx" and r.time > mark][-1]
            self.type_at(term, reply_at + 2.0, b"q")
            row = summary("PROMPT", PROMPT_MODULE, "0.8.220.1.2.50")
            self.assertEqual(term.expect(MENU, timeout=8), listing([row]) + MENU)
            assert_quiet_end(self, term.began_at, reply_at)
            # The key was held, not lost: it quits at the menu.
            self.assertEqual(term.rest(), echo(b"q"))
            assert_clean_end(self, term)

        with self.subTest("the fetch, 0.6 s into its second"), self.start() as term:
            getting_at = self.fetch(term, SILENT_MODULE)
            self.type_at(term, getting_at + 0.6, b"q")
            self.assertEqual(term.expect(MENU), ADDRESS_IS_ERROR + MENU)
            self.within(term.began_at - getting_at, FETCH_WAIT, "fetch wait")
            self.assertEqual(term.rest(), echo(b"q"))
            assert_clean_end(self, term)

        with self.subTest("the store, 2 s into its 3 seconds"), self.start() as term:
            self.fetch(term, PROMPT_MODULE, in_wait=False)
            term.expect(CHOICE_PROMPT)
            term.press(b"S")
            term.expect(SENDING)
            sending_at = term.matched_at
            term.wait_until(term.holding_keys, timeout=1, what="keys held in the store wait")
            self.type_at(term, sending_at + 2.0, b"q")
            self.assertEqual(term.expect(CHOICE_PROMPT, timeout=8),
                             NOT_STORED + screen(RECORDS[PROMPT_MODULE]))
            self.within(term.began_at - sending_at, STORE_WAIT, "store wait")
            # The held q cancels the editor.
            self.assertEqual(term.expect(MENU), b"q\r\n" + MENU)
            quit_cleanly(self, term)

    # -- what a word read takes of the held keys

    def rename_typed_ahead(self, typed, attrs=None):
        """Types `typed` blind during the fetch from the slow module: its first byte is the
        editor's key 0, the rest answers the name prompt. Returns the run (to be closed)
        once the name prompt is written."""
        term = self.start(attrs)
        try:
            self.fetch(term, SLOW_MODULE)
            term.send(typed)
            record = RECORDS[SLOW_MODULE]
            self.assertEqual(term.expect(CHOICE_PROMPT), screen(record))
            prompt = b"0\r\n" + field_prompt(b"0", record)
            self.assertEqual(term.expect(prompt), prompt)
        except BaseException:
            term.close()
            raise
        return term

    @harness.not_under_wine("Wine's console echoes and edits typed-ahead words itself, apart "
                            "from the output, whatever the terminal's settings")
    def test_typed_ahead_words_are_echoed_and_edited_as_the_terminal_would(self):
        no_echo = harness.default_attrs()
        no_echo[3] &= ~termios.ECHO
        control = b"\x01N\x1b[Ax"
        cases = [  # (case, attrs, typed after the key, echo, the name)
            ("control bytes echo as ^X", None, control + b"\r", b"^AN^[[Ax\n", control),
            ("with echo off nothing is echoed", no_echo, control + b"\r", b"", control),
            ("a Backspace with nothing before it erases nothing", None,
             b"\x7f\x7fAB\x7fC\r", b"AB\b \bC\n", b"AC"),
        ]
        for case, attrs, typed, echoed, name in cases:
            with self.subTest(case), self.rename_typed_ahead(b"0" + typed, attrs) as term:
                renamed = with_fields(RECORDS[SLOW_MODULE], name=name)
                self.assertEqual(term.expect(CHOICE_PROMPT), echoed + b"\r\n" + screen(renamed))
                term.press(b"q")
                term.expect(MENU)
                quit_cleanly(self, term)

    def test_more_typed_in_one_wait_than_the_queue_holds_is_taken_in_order(self):
        names = [b"N-%03d" % i for i in range(60)]
        typed = b"".join(b"0" + name + b"\r" for name in names)
        self.assertGreater(len(typed), HOLD_QUEUE + 100)
        term = start_at_menu(self)
        self.fetch(term, SLOW_MODULE)
        term.send(typed)
        record = RECORDS[SLOW_MODULE]
        expected = screen(record)
        for name in names:
            renamed = with_fields(record, name=name)
            # Under Wine the console echoes the words apart from the output.
            echo = name + b"\n" if term.output_is_terminal else b""
            expected += (b"0\r\n" + field_prompt(b"0", record) + echo + b"\r\n"
                         + screen(renamed))
            record = renamed
        got = b""
        for _ in range(len(names) + 1):
            got += term.expect(CHOICE_PROMPT)
        self.assertEqual(got, expected)
        term.press(b"q")
        term.expect(MENU)
        quit_cleanly(self, term)

    # -- the terminal's own editing keys, from its settings

    @harness.not_under_wine("Wine's console echoes and edits typed-ahead words itself, apart "
                            "from the output, whatever the terminal's settings")
    def test_typed_ahead_words_follow_the_terminals_editing_keys(self):
        erase_hash = harness.default_attrs()  # as `stty erase '#'` leaves the terminal
        erase_hash[6][termios.VERASE] = b"#"
        bs = b"\b \b"
        cases = [  # (case, attrs, typed after the key, echo, the name)
            ("Ctrl+U erases the line so far", None, b"AB\x15CD\r", b"AB" + bs * 2 + b"CD\n",
             b"CD"),
            ("Ctrl+W erases the last word, up to punctuation", None, b"AB-CD\x17EF\r",
             b"AB-CD" + bs * 2 + b"EF\n", b"AB-EF"),
            ("Ctrl+D hands over the line so far, unseen and not in the word", None,
             b"AB\x04CD\r", b"ABCD\n", b"ABCD"),
            ("a changed erase key erases, and 127 is then an ordinary byte", erase_hash,
             b"AB#C\x7fD\r", b"AB" + bs + b"C^?D\n", b"AC\x7fD"),
        ]
        for case, attrs, typed, echoed, name in cases:
            with self.subTest(case), self.rename_typed_ahead(b"0" + typed, attrs) as term:
                renamed = with_fields(RECORDS[SLOW_MODULE], name=name)
                self.assertEqual(term.expect(CHOICE_PROMPT), echoed + b"\r\n" + screen(renamed))
                term.press(b"q")
                term.expect(MENU)
                quit_cleanly(self, term)

        from editor_support import INVALID
        with self.subTest("Ctrl+D at the start of a line: the input ended for this prompt"), \
                self.rename_typed_ahead(b"0\x04x") as term:
            # The word read finds no word; the refusal's pause takes the held x.
            self.assertEqual(term.expect(CHOICE_PROMPT),
                             b"\r\n" + INVALID + screen(RECORDS[SLOW_MODULE]))
            term.press(b"q")
            term.expect(MENU)
            quit_cleanly(self, term)

    # -- keys held across two waits

    def test_keys_held_across_the_search_and_the_fetch_they_start_are_taken_in_order(self):
        record = RECORDS[SLOW_MODULE]
        renamed = with_fields(record, name=b"SECOND")
        address = SLOW_MODULE.encode()
        cases = [  # (case, typed during the search, typed during the fetch it starts)
            ("the first wait's keys all taken before the second",
             b"2" + address + b"\r", b"0SECOND\rq"),
            ("a key of the first wait still queued when the second begins",
             b"2" + address + b"\r0", b"SECOND\rq"),
        ]
        for case, during_search, during_fetch in cases:
            with self.subTest(case), self.start() as term:
                term.press(b"1")
                term.expect(SEARCHING)
                term.wait_until(term.holding_keys, timeout=1, what="keys held in the search")
                term.send(during_search)
                row = summary("PROMPT", PROMPT_MODULE, "0.8.220.1.2.50")
                self.assertEqual(term.expect(GETTING, timeout=8),
                                 listing([row]) + MENU + echo(b"2") + ADDRESS_PROMPT
                                 + (address + b"\n" if term.output_is_terminal else b"")
                                 + b"\r\n" + GETTING)
                term.wait_until(term.holding_keys, timeout=0.7, what="keys held in the fetch")
                term.send(during_fetch)
                # Under Wine the console echoes the name apart from the output.
                name_echo = b"SECOND\n" if term.output_is_terminal else b""
                self.assertEqual(term.expect(MENU),
                                 screen(record) + b"0\r\n" + field_prompt(b"0", record)
                                 + name_echo + b"\r\n" + screen(renamed) + b"q\r\n" + MENU)
                quit_cleanly(self, term)


if __name__ == "__main__":
    unittest.main()
