"""e2r-config against hostile typing: standard input that ends, words of 10,000
characters, and every byte value 0..255 at every kind of prompt and at the menu's and the
editor's key filters. The tool must not crash, must keep its word and key channels apart,
and must never write a control byte of its own making.

Words come from a file on standard input here, keys from the pseudo-terminal. Typed through
the terminal, neither would reach the tool as typed: in its ordinary (canonical) mode the
line discipline takes bytes 3, 4, 21, 23, 26, 28, 127 and others as editing or signal keys
and holds at most 4095 characters per line, so a 10,000-character word or a Ctrl+C inside
a word never arrives. A file hands every byte over unchanged, which is what a script or a
paste piped into the tool does. Keys are sent while the tool holds the terminal in its raw
mode, where every byte is delivered as it is."""

import dataclasses
import unittest

import harness
from editor_support import ADDRESS_PROMPT, GETTING, INVALID, SENDING, STORED, field_prompt
from expected import (MENU, SEARCHING, assert_writes_nothing, echo, listing, quit_cleanly,
                      start_at_menu)
from harness import ModuleHost, module_line
from hostile_support import SCREEN_END, config_screen, forbidden_bytes
from records import Record

MODULE_IP = "192.168.7.50"
TOOL = ("192.168.7.33", 1022)
QUIET = 0.5  # how long "writes nothing" is watched
WHITE_SPACE = b"\t\n\v\f\r "


def ip_bytes(text):
    return tuple(int(part) for part in text.split("."))


def name_field(word):
    return word[:16].ljust(16, b" ")


def port_field(value):
    return value & 0xFFFF


@harness.skip_unless_ready(harness.TOOL, harness.SIM)
@harness.not_under_wine("words come from a redirected standard input here, and then Wine's "
                        "console gets no keys from the terminal (on Windows CONIN$ still has "
                        "them)")
class HostileInputTest(harness.NetworkCase):
    network_options = dict(module_hosts=(ModuleHost((MODULE_IP + "/24",)),))

    def simulator(self, record):
        sim = self.net.simulator([module_line(MODULE_IP, config=record.pack().hex())])
        self.addCleanup(sim.stop)
        return sim

    def open_editor(self, term, record):
        term.press(b"2")
        self.assertEqual(term.expect(SCREEN_END), echo(b"2") + ADDRESS_PROMPT + b"\r\n"
                         + GETTING + config_screen(record.pack()))

    def address_refused(self, term, pause_key):
        """Choice 2 finds standard input without a word: refused, and the pause, ended by
        `pause_key`, leads back to the menu."""
        term.press(b"2")
        self.assertEqual(term.expect(INVALID),
                         echo(b"2") + ADDRESS_PROMPT + b"\r\n" + INVALID)
        term.press(pause_key)
        self.assertEqual(term.expect(MENU), MENU)

    def command(self, term, key, record, prompt=False, refused=False, pause_key=b"."):
        """Presses an editor key and checks everything up to the next screen, which must
        show `record` (the record as it is after the command)."""
        before = term.output[term.pos:]
        self.assertEqual(before, b"", "output before the key")
        term.press(key)
        expected_out = key + b"\r\n"
        if prompt:
            expected_out += prompt + b"\r\n"
        if refused:
            expected_out += INVALID
            self.assertEqual(term.expect(INVALID), expected_out)
            term.press(pause_key)
            expected_out = b""
        self.assertEqual(term.expect(SCREEN_END), expected_out + config_screen(record.pack()))

    def store(self, term, sim, record):
        term.press(b"s")
        self.assertEqual(term.expect(MENU), b"s\r\n" + SENDING + STORED + MENU)
        stores = [r for r in sim.received() if r.data[:1] == b"\x9a"]
        self.assertEqual((stores[-1].src, stores[-1].data), (TOOL, b"\x9a" + record.pack()))

    # -- standard input that ends

    def test_standard_input_that_ends_refuses_every_prompt(self):
        record = Record(name=b"ENDS-HERE".ljust(16))
        sim = self.simulator(record)
        # The file ends right behind the address: no line end, nothing more.
        term = start_at_menu(self, stdin=self.stdin_file(MODULE_IP.encode()))
        self.open_editor(term, record)
        for key in b"02456789":
            with self.subTest(key=chr(key)):
                key = bytes([key])
                self.command(term, key, record, prompt=field_prompt(key, record.pack()),
                             refused=True)
        # Nothing changed: the record goes back exactly as it came.
        self.store(term, sim, record)
        with self.subTest("module address prompt"):
            self.address_refused(term, b"x")
            self.assertEqual([r.data for r in sim.received()],
                             [b"\x88", b"\x9a" + record.pack()], "nothing more sent")
        quit_cleanly(self, term)

    # -- words of 10,000 characters

    def test_words_of_10000_characters_keep_255_and_drop_the_rest(self):
        length = 10000
        # Each word is valid in its first 255 characters and would be read differently,
        # or refused, if more of it were kept.
        address_word = MODULE_IP.encode().rjust(255, b"0").ljust(length, b"x")
        name_word = b"LONG-NAME-".ljust(length, b"n")
        port_word = b"12345".rjust(255, b"0").ljust(length, b"9")  # whole: 65535
        ip_word = b"10.1.2.3".rjust(255, b"0").ljust(length, b".")  # whole: too many dots
        record = Record(name=b"LONG-WORDS".ljust(16))
        sim = self.simulator(record)
        term = start_at_menu(self, stdin=self.stdin_file(b"\n".join(
            [address_word, name_word, port_word, ip_word, b"TAIL"]) + b"\n"))

        with self.subTest("module address prompt"):
            self.open_editor(term, record)
            fetches = [r for r in sim.received() if r.data == b"\x88"]
            self.assertEqual([r.dst for r in fetches], [(MODULE_IP, 1021)])
        # What follows the 255th character of a word is never the next answer: each
        # prompt takes the next word of the file.
        steps = [(b"0", "name", name_field(name_word)), (b"7", "board_port", 12345),
                 (b"4", "ip", "10.1.2.3"), (b"0", "name", b"TAIL".ljust(16))]
        for key, field, value in steps:
            with self.subTest(key=key, field=field):
                prompt = field_prompt(key, record.pack())
                record = dataclasses.replace(record, **{field: value})
                self.command(term, key, record, prompt=prompt)
        self.store(term, sim, record)
        quit_cleanly(self, term)

    # -- every byte value

    def test_every_byte_value_at_every_prompt_and_key_filter(self):
        def is_space(b):
            return bytes([b]) in WHITE_SPACE

        # Every byte that can be part of a word, the zero byte last so that the parsers,
        # which stop at it, still see all the others.
        all_bytes = bytes(b for b in range(1, 256) if not is_space(b)) + b"\0"
        name_chunks = [all_bytes[i:i + 16] for i in range(0, len(all_bytes), 16)]
        negative_port = b"-7" + all_bytes
        words = ([all_bytes, MODULE_IP.encode()] + name_chunks
                 + [all_bytes] * 7 + [negative_port] + [MODULE_IP.encode()] * 3)
        # The words are separated by each of the six white-space bytes in turn.
        stdin = b"".join(w + WHITE_SPACE[i % 6:i % 6 + 1] for i, w in enumerate(words))
        self.assertEqual(set(stdin), set(range(256)))

        # Mode 3 with DHCP on: pressing the keys in ascending order turns the mode to 1
        # (key 1) and DHCP off (key 3) just before the keys whose prompts need that.
        record = Record(name=b"EVERY-BYTE".ljust(16), mode=3, dhcp=1, baud=0)
        sim = self.simulator(record)
        term = start_at_menu(self, stdin=self.stdin_file(stdin))

        with self.subTest("module address prompt"):
            # Byte 0 is read as the two codes 0, 3: the pause takes the 0, the menu's filter
            # drops the 3.
            self.address_refused(term, b"\0")
            self.assertEqual(sim.received(), [])
            self.open_editor(term, record)

        with self.subTest("name prompt, every byte"):
            for chunk in name_chunks:
                prompt = field_prompt(b"0", record.pack())
                record = dataclasses.replace(record, name=name_field(chunk))
                self.command(term, b"0", record, prompt=prompt)

        with self.subTest("editor's key filter, bytes that name no key"):
            alphanumeric = set(b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")
            others = bytes(b for b in range(256) if b not in alphanumeric)
            # In ascending order the Escape (27) is followed by 28, which starts no sequence.
            term.press(others)
            assert_writes_nothing(self, term, QUIET)

        with self.subTest("editor's key filter, every letter and digit"):
            # (key, fields it changes, refused, key that ends the pause)
            steps = [
                (b"0", {"name": name_field(all_bytes)}, False, None),
                (b"1", {"mode": 1}, False, None),
                (b"2", {}, True, b"\x03"),
                (b"3", {"dhcp": 0}, False, None),
                (b"4", {}, True, b"\x1b"),
                (b"5", {}, True, b"\xff"),
                (b"6", {}, True, b"\x7f"),
                (b"7", {"board_port": 0}, False, None),  # no digit first: 0
                (b"8", {}, True, b"\xe0"),
                (b"9", {"remote_port": port_field(-7)}, False, None),
            ]
            steps += [(bytes([k]), {"baud": 1} if k == ord("A") else {}, False, None)
                      for k in b"ABCDEFGHIJKLMNOPRTUVWXYZ"]
            steps += [(bytes([k]), {"baud": 2} if k == ord("a") else {}, False, None)
                      for k in b"abcdefghijklmnoprtuvwxyz"]
            for key, changes, refused, pause_key in steps:
                prompt = field_prompt(key, record.pack()) if key in b"02456789" else False
                record = dataclasses.replace(record, **changes)
                self.command(term, key, record, prompt=prompt, refused=refused,
                             pause_key=pause_key)
            self.store(term, sim, record)

        with self.subTest("editor's key filter, leaving keys"):
            self.open_editor(term, record)
            term.press(b"q")
            self.assertEqual(term.expect(MENU), b"q\r\n" + MENU)
            self.open_editor(term, record)
            term.press(b"Q")
            self.assertEqual(term.expect(MENU), b"Q\r\n" + MENU)
            self.open_editor(term, record)
            self.store(term, sim, record)

        with self.subTest("menu's key filter"):
            others = bytes(b for b in range(256) if b not in b"12qQ")
            term.press(others)
            assert_writes_nothing(self, term, QUIET)
            term.press(b"1")
            term.expect(SEARCHING)
            out = term.expect(MENU, timeout=15)
            summary = record.name + bytes(ip_bytes(record.ip)) + bytes(record.mac)
            self.assertEqual(out, listing([summary]) + MENU)

        self.assertEqual(forbidden_bytes(term.output), [])
        quit_cleanly(self, term, b"Q")


if __name__ == "__main__":
    unittest.main()
