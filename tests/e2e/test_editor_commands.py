"""The configuration editor of e2r-config (main-menu choice 2) through a pseudo-terminal
against e2r-sim: the screen by connection mode, DHCP bit and baud index, every command and
refusal, the pause, and how typed words are taken (two on a line, empty lines, standard
input that has ended). Every screen is compared byte for byte with the record it shows, and
every store with the record as edited."""

import unittest

import harness
from editor_support import (ADDRESS_ERROR, BROADCAST, CHOICE_PROMPT, CONTROL_NAME,
                            FETCH_REQUEST, GETTING, INVALID, PAUSE_END, SENDING, STORED,
                            EditorDriver, config_record, exchanges_with, field_prompt, ip_of,
                            screen, with_fields)
from expected import MENU, assert_writes_nothing, quit_cleanly, start_at_menu
from harness import ModuleHost, module_line

TOOL = ("192.168.7.33", 1022)
QUIET = 0.4  # how long "writes nothing" is watched

SHOWN_CONTROL_NAME = b" ??[2J????\xa0\xff~ A "

# Every module of this file, by address; each test uses its own, so one simulator serves
# them all (a store changes only the module it went to).
RECORDS = {
    50: config_record(ip=ip_of(50), name="TYPED"),
    # the screens
    51: config_record(ip=ip_of(51), name=CONTROL_NAME, mode=1, dhcp=0, baud=3),
    52: config_record(ip=ip_of(52), name="SERVER", mode=2, dhcp=1, baud=0),
    53: config_record(ip=ip_of(53), name="CLIENT", mode=3, dhcp=0, baud=7, remote_port=65535),
    54: config_record(ip=ip_of(54), name="MODE-0", mode=0, dhcp=0x03, baud=9),
    55: config_record(ip=ip_of(55), name="MODE-7", mode=7, dhcp=0xFE, baud=8, board_port=0),
    56: config_record(ip=ip_of(56), name="MODE-255", mode=255, dhcp=0x02, baud=255),
    57: config_record(ip=ip_of(57), name=CONTROL_NAME),
    # the steps of keys 1, 3 and A
    58: config_record(ip=ip_of(58), name="STEPS", mode=7, baud=9, dhcp=0x03),
    59: config_record(ip=ip_of(59), name="DHCP-2", dhcp=0x02),
    60: config_record(ip=ip_of(60), name="DHCP-FE", dhcp=0xFE),
    # keys that do not act
    61: config_record(ip=ip_of(61), name="IDLE-KEYS", mode=2, dhcp=1),
    62: config_record(ip=ip_of(62), name="IDLE-MODE-0", mode=0),
    63: config_record(ip=ip_of(63), name="IDLE-MODE-3", mode=3),
    # words
    64: config_record(ip=ip_of(64), name="WORDS"),
    65: config_record(ip=ip_of(65), name="EMPTY-LINES"),
    # standard input that has ended
    66: config_record(ip=ip_of(66), name="NO-STDIN"),
    # extended keys
    67: config_record(ip=ip_of(67), name="EXTENDED-KEYS"),
}


@harness.skip_unless_ready(harness.TOOL, harness.SIM)
class EditorCommandsTest(harness.NetworkCase):
    network_options = dict(module_hosts=(ModuleHost(tuple(f"{ip_of(n)}/24" for n in RECORDS)),))
    modules = [module_line(ip_of(n), config=record.hex()) for n, record in RECORDS.items()]
    simulator_options = dict(duration=900)

    def editor(self, n, **options):
        """A fresh tool run in the editor on module n."""
        term = start_at_menu(self, **options)
        driver = EditorDriver(self, term)
        driver.fetch(ip_of(n).encode(), RECORDS[n])
        return driver

    def assert_stored(self, driver, n):
        """S, acknowledged; the module got exactly 0x9A and the record as edited, once."""
        driver.store(acknowledged=True)
        store = [data for data in self.requests_to(n) if data != FETCH_REQUEST]
        self.assertEqual(store, [driver.store_request()])
        self.assertEqual(len(store[0]), 49)

    def requests_to(self, n):
        """The datagrams module n received, in order (all of them from the tool)."""
        got = [(src, dst, data)
               for direction, src, dst, data in exchanges_with(self.sim, ip_of(n))
               if direction == "rx"]
        for src, dst, _ in got:
            self.assertEqual((src, dst), (TOOL, (ip_of(n), 1021)))
        return [data for _, _, data in got]

    # -- the screen

    def test_screen_by_mode_dhcp_and_baud(self):
        term = start_at_menu(self)
        driver = EditorDriver(self, term)
        for n in (51, 52, 53, 54, 55, 56):
            record = RECORDS[n]
            driver.fetch(ip_of(n).encode(), record)
            driver.cancel(b"Q" if n % 2 else b"q")
        # The same screens written out by hand, so that the model above is checked too.
        out = term.output
        self.assertIn(b"\t 0: Change Module Name: " + SHOWN_CONTROL_NAME + b"\r\n", out)
        self.assertIn(
            b"Ethernet to RS232 Configuration:\r\n\r\n"
            b"\t 0: Change Module Name: MODE-0          \r\n"
            b"\t 1: Change Connection Mode (UDP/TCP Server/TCP Client): "
            b"\t 2: Change MAC Address: 0.26.43.60.77.94\r\n"
            b"\t 3: Change DHCP Config (Enable/Disable): ENABLE\r\n"
            b"\t 7: Change Port Address: 1021\r\n"
            b"\t 8: Change Remote IP Address: 192.168.7.9\r\n"
            b"\t A: Change COM Port Baud (1200-115200): "
            b"\t S: Save.\r\n\t Q: Cancel.\r\n\r\nEnter your choice: ", out)
        self.assertIn(
            b"\t 1: Change Connection Mode (UDP/TCP Server/TCP Client): TCP Server Mode\r\n"
            b"\t 2: Change MAC Address: 0.26.43.60.77.94\r\n"
            b"\t 3: Change DHCP Config (Enable/Disable): ENABLE\r\n"
            b"\t 7: Change Port Address: 1021\r\n"
            b"\t A: Change COM Port Baud (1200-115200): 1200.\r\n", out)
        self.assertIn(
            b"\t 1: Change Connection Mode (UDP/TCP Server/TCP Client): TCP Client Mode\r\n"
            b"\t 2: Change MAC Address: 0.26.43.60.77.94\r\n"
            b"\t 3: Change DHCP Config (Enable/Disable): DISABLE\r\n"
            b"\t 4: Change IP Address: 192.168.7.53\r\n"
            b"\t 5: Change Mask: 255.255.255.0\r\n"
            b"\t 6: Change Gateway IP Address: 192.168.7.1\r\n"
            b"\t 8: Change Remote IP Address: 192.168.7.9\r\n"
            b"\t 9: Change Remote Port Address: 65535\r\n"
            b"\t A: Change COM Port Baud (1200-115200): 115200.\r\n", out)
        # Cancelling sent nothing: each module got its fetch only.
        for n in (51, 52, 53, 54, 55, 56):
            self.assertEqual(self.requests_to(n), [FETCH_REQUEST])
        quit_cleanly(self, term)

    def test_control_bytes_in_the_name_are_shown_neutralised(self):
        driver = self.editor(57)
        driver.term.press(b"0")
        old = b"\r\n Old Module Name: " + SHOWN_CONTROL_NAME + b"\r\n New Module Name: "
        self.assertEqual(driver.term.expect(b"New Module Name: "), b"0\r\n" + old)
        driver.type_line(b"PLAIN")
        driver.model[:] = with_fields(driver.model, name="PLAIN")
        self.assertEqual(driver.term.expect(CHOICE_PROMPT),
                         driver.typed_echo(b"PLAIN") + b"\r\n" + screen(driver.model))
        driver.check_console_echo(b"PLAIN")
        driver.cancel()
        quit_cleanly(self, driver.term)

    # -- commands 1, 3 and A

    def test_mode_baud_and_dhcp_steps(self):
        driver = self.editor(58)  # mode 7, baud 9, DHCP flags 0x03
        for mode in (1, 2, 3, 1):  # an undefined mode steps to 1, then round
            driver.key(b"1", mode=mode)
        driver.key(b"A", baud=0)  # an undefined index steps to 0
        for baud in range(1, 8):
            driver.key(b"A" if baud % 2 else b"a", baud=baud)
        driver.key(b"a", baud=0)
        driver.key(b"3", dhcp=0)  # 0x03 has the bit: the whole byte becomes 0
        driver.key(b"3", dhcp=1)
        driver.key(b"3", dhcp=0)
        driver.key(b"1", mode=2)
        self.assert_stored(driver, 58)
        quit_cleanly(self, driver.term)

        for n, after in ((59, 1), (60, 1)):  # 0x02 and 0xFE have the bit clear
            with self.subTest(dhcp=RECORDS[n][44]):
                driver = self.editor(n)
                driver.key(b"3", dhcp=after)
                self.assert_stored(driver, n)
                quit_cleanly(self, driver.term)

    # -- typed fields

    def test_typed_fields_their_refusals_and_the_store(self):
        driver = self.editor(50)
        steps = [  # (key, typed line, refusal or None, pause key, the change)
            (b"0", b"ABCDEFGHIJKLMNOPQRST", None, None, dict(name="ABCDEFGHIJKLMNOP")),
            (b"0", b"abc", None, None, dict(name="abc")),  # nothing left of the longer name
            (b"2", b"10.20.30", None, None, dict(mac="0.26.43.10.20.30")),
            (b"2", b"0.8.220.1.2.3", INVALID, b"Q", {}),
            (b"2", b"0a.1.2", INVALID, b"q", {}),
            (b"2", b"10.20", INVALID, b"\r", {}),
            (b"2", b"255.256.1", None, None, dict(mac="0.26.43.255.0.1")),
            (b"2", b"10..20", None, None, dict(mac="0.26.43.10.0.20")),
            (b"4", b"192.168.1.255", BROADCAST, b"S", {}),
            (b"4", b"1.2.3", INVALID, b"Q", {}),
            (b"4", b"0.0.0.0", None, None, dict(ip="0.0.0.0")),
            (b"4", b"010.1.2.300", None, None, dict(ip="10.1.2.44")),
            (b"5", b"255.255.255.255", None, None, dict(mask="255.255.255.255")),
            (b"5", b"0.0.0.0", None, None, dict(mask="0.0.0.0")),
            (b"5", b"abc", INVALID, b"Q", {}),
            (b"5", b"255.255.0.0", None, None, dict(mask="255.255.0.0")),
            (b"6", b"0.0.0.0", ADDRESS_ERROR, b"Q", {}),
            (b"6", b"10.1.2.255", ADDRESS_ERROR, b"Q", {}),
            (b"6", b"1.2.3.4.5", INVALID, b"Q", {}),
            (b"6", b"10.1.2.1", None, None, dict(gateway="10.1.2.1")),
            (b"7", b"65537", None, None, dict(board_port=1)),
            (b"7", b"abc", None, None, dict(board_port=0)),
            (b"7", b"2147483648", None, None, dict(board_port=65535)),
            (b"7", b"12ab", None, None, dict(board_port=12)),
            (b"8", b"10.9.8.255", BROADCAST, b"Q", {}),
            (b"8", b"x", INVALID, b"Q", {}),
            (b"8", b"0.0.0.0", None, None, dict(remote="0.0.0.0")),
            (b"8", b"10.9.8.7", None, None, dict(remote="10.9.8.7")),
            (b"9", b"-1", None, None, dict(remote_port=65535)),
            (b"9", b"502", None, None, dict(remote_port=502)),
        ]
        # One run: a failing step ends the test, the steps after it would mean nothing.
        for key, line, refusal, pause_key, change in steps:
            driver.typed(key, line, refusal, pause_key, **change)
        stored = bytes(driver.model)
        self.assert_stored(driver, 50)
        # Reserved bytes as fetched; ports little-endian at offsets 29 and 41 of the request.
        request = driver.store_request()
        self.assertEqual(request[46:49], b"\xde\xad\xbe")
        self.assertEqual(request[29:31], (12).to_bytes(2, "little"))
        self.assertEqual(request[41:43], b"\xf6\x01")
        self.assertEqual(request[1:17], b"abc" + b" " * 13)

        # The module took the record: a second fetch shows it.
        driver.fetch(ip_of(50).encode(), stored)
        # A two-code key at a pause: the pause takes the first code, the editor the second
        # (Page Down is 224 then 81, the Q of cancel).
        driver.typed(b"4", b"1.2.3.255", BROADCAST, b"\x1b[6~")
        self.assertEqual(driver.term.expect(MENU), b"Q\r\n" + MENU)
        quit_cleanly(self, driver.term)

    # -- keys that do not act

    def test_keys_that_do_not_act_and_keys_outside_the_filter(self):
        driver = self.editor(61)  # TCP server, DHCP on
        for key in (b"4", b"5", b"6", b"8", b"9", b"x", b"Z", b"b", b"y"):
            driver.key(key)
        for keys in (b"\r", b"#", b" ", b"\x7f", b"\xb1"):
            driver.term.press(keys)
            assert_writes_nothing(self, driver.term, QUIET, keys)
        driver.key(b"3", dhcp=0)  # lines 4 to 6 come back, and act
        driver.typed(b"4", b"10.0.0.4", ip="10.0.0.4")
        driver.typed(b"7", b"7", board_port=7)
        self.assert_stored(driver, 61)
        quit_cleanly(self, driver.term)

        driver = self.editor(62)  # an undefined mode: key 9 does not act, 7 and 8 do
        driver.key(b"9")
        driver.typed(b"8", b"10.8.8.8", remote="10.8.8.8")
        driver.typed(b"7", b"8080", board_port=8080)
        self.assert_stored(driver, 62)
        quit_cleanly(self, driver.term)

        driver = self.editor(63)  # TCP client: key 7 acts although its line is not shown
        driver.typed(b"7", b"2000", board_port=2000)
        driver.typed(b"9", b"3000", remote_port=3000)
        self.assert_stored(driver, 63)
        quit_cleanly(self, driver.term)

    def test_extended_keys_act_as_their_second_code(self):
        # An extended key is two codes; the filter drops the first (0 or 224) and takes the
        # second when it is a letter or digit.
        driver = self.editor(67)
        term = driver.term
        with self.subTest("F1 is 0, 59: dropped"):
            term.press(b"\x1bOP")
            assert_writes_nothing(self, term, QUIET)
        cases = [("Insert is 224, 82", b"\x1b[2~", b"R"), ("Up is 224, 72", b"\x1b[A", b"H"),
                 ("Down is 224, 80", b"\x1b[B", b"P"), ("Left is 224, 75", b"\x1b[D", b"K"),
                 ("Right is 224, 77", b"\x1b[C", b"M")]
        for case, keys, code in cases:
            with self.subTest(case + ": no command, the screen again"):
                term.press(keys)
                self.assertEqual(term.expect(CHOICE_PROMPT), code + b"\r\n" + screen(driver.model))
        with self.subTest("Delete is 224, 83: S stores"):
            term.press(b"\x1b[3~")
            self.assertEqual(term.expect(MENU), b"S\r\n" + SENDING + STORED + MENU)
            self.assertEqual(self.requests_to(67), [FETCH_REQUEST, driver.store_request()])
        quit_cleanly(self, term)

    # -- words

    def test_two_words_on_one_line_answer_two_prompts(self):
        term = start_at_menu(self)
        driver = EditorDriver(self, term)
        driver.fetch(ip_of(64).encode() + b" FIRST", RECORDS[64])
        driver.key(b"x")  # keys never come from the pending word
        driver.typed(b"0", None, name="FIRST")  # answered at once by the pending word
        driver.typed(b"0", b"abc 1.2.3 9", name="abc")
        driver.typed(b"2", None, mac="0.26.43.1.2.3")
        driver.typed(b"9", None, remote_port=9)
        driver.typed(b"0", b"\tdef  ", name="def")  # blanks around the word are skipped
        # A word longer than 255 characters is one answer: its rest is no next word.
        driver.typed(b"0", b"W" * 300, name="W" * 16)
        driver.term.press(b"0")
        prompt = field_prompt(b"0", driver.model)
        self.assertEqual(driver.term.expect(prompt), b"0\r\n" + prompt)
        self.assertEqual(driver.term.read_for(QUIET), b"", "the prompt waits for typing")
        driver.type_line(b"NEXT")
        driver.model[:] = with_fields(driver.model, name="NEXT")
        self.assertEqual(driver.term.expect(CHOICE_PROMPT),
                         driver.typed_echo(b"NEXT") + b"\r\n" + screen(driver.model))
        driver.check_console_echo(b"NEXT")
        self.assert_stored(driver, 64)
        quit_cleanly(self, term)

    def test_an_empty_line_is_no_answer(self):
        term = start_at_menu(self)
        driver = EditorDriver(self, term)
        driver.choose_fetch()
        term.send(b"\r")
        # Only the terminal's own echo of Enter: the tool writes nothing and goes on waiting.
        self.assertEqual(term.read_for(QUIET), driver.typed_echo(b""))
        driver.check_console_echo(b"")
        term.send(b"   \r")
        self.assertEqual(term.read_for(QUIET), driver.typed_echo(b"   "))
        driver.check_console_echo(b"   ")
        driver.type_line(ip_of(65).encode())
        self.assertEqual(term.expect(CHOICE_PROMPT), driver.typed_echo(ip_of(65).encode())
                         + b"\r\n" + GETTING + screen(RECORDS[65]))
        driver.check_console_echo(ip_of(65).encode())
        driver.model = bytearray(RECORDS[65])
        for key, word, change in ((b"0", b"NAME", dict(name="NAME")),
                                  (b"9", b"77", dict(remote_port=77)),
                                  (b"4", b"1.2.3", None)):
            term.press(key)
            prompt = field_prompt(key, driver.model)
            self.assertEqual(term.expect(prompt), key + b"\r\n" + prompt)
            term.send(b"\r")
            self.assertEqual(term.read_for(QUIET), driver.typed_echo(b""),
                             f"empty line at key {key!r}")
            driver.check_console_echo(b"")
            driver.type_line(word)
            if change is None:  # a word that does not parse: refused, field unchanged
                self.assertEqual(term.expect(PAUSE_END),
                                 driver.typed_echo(word) + b"\r\n" + INVALID)
                driver.check_console_echo(word)
                term.press(b"Q")
                self.assertEqual(term.expect(CHOICE_PROMPT), screen(driver.model))
            else:
                driver.model[:] = with_fields(driver.model, **change)
                self.assertEqual(term.expect(CHOICE_PROMPT),
                                 driver.typed_echo(word) + b"\r\n" + screen(driver.model))
                driver.check_console_echo(word)
        self.assert_stored(driver, 65)
        quit_cleanly(self, term)

    @harness.not_under_wine("with standard input redirected Wine's console gets no keys "
                            "from the terminal (on Windows CONIN$ still has them)")
    def test_standard_input_that_has_ended(self):
        log_size = len(self.sim.log())
        with self.subTest("empty standard input: the address prompt is refused"):
            term = start_at_menu(self, stdin="/dev/null")
            EditorDriver(self, term).choose_fetch()
            self.assertEqual(term.expect(PAUSE_END), b"\r\n" + INVALID)
            term.press(b"Q")  # taken by the pause: back to the menu, not the end
            self.assertEqual(term.expect(MENU), MENU)
            quit_cleanly(self, term)
            self.assertEqual(len(self.sim.log()), log_size, "nothing sent")

        with self.subTest("standard input ends after the address and a name"):
            # The last word is a whole address, kept as it was read (a name is not parsed):
            # a prompt that took the previous word after the end would find it valid.
            answers = self.net.tmpdir / "answers.txt"
            answers.write_bytes(ip_of(66).encode() + b"\n" + ip_of(66).encode() + b"\n")
            term = start_at_menu(self, stdin=answers)
            driver = EditorDriver(self, term, words_echoed=False)
            driver.fetch(None, RECORDS[66])
            driver.typed(b"0", None, name=ip_of(66))
            # Now every prompt is refused.
            for key in (b"0", b"2", b"4", b"5", b"6", b"7", b"8", b"9"):
                driver.typed(key, None, INVALID, b"Q")
            driver.cancel()
            driver.choose_fetch()
            self.assertEqual(term.expect(PAUSE_END), b"\r\n" + INVALID)
            term.press(b"q")
            self.assertEqual(term.expect(MENU), MENU)
            quit_cleanly(self, term)
            self.assertEqual(self.requests_to(66), [FETCH_REQUEST],
                             "one fetch, no store, no second fetch")


if __name__ == "__main__":
    unittest.main()
