"""Start-up, banner, main menu and key input of e2r-config, driven through a pseudo-terminal
in a private network (no search is run here)."""

import unittest

import harness
from expected import BANNER, MENU, assert_clean_end, assert_writes_nothing, echo, quit_cleanly

QUIET = 0.4  # how long "writes nothing" is watched


@harness.skip_unless_ready(harness.TOOL)
class StartupMenuTest(harness.NetworkCase):
    def start(self, **options):
        term = self.net.start_tool(**options)
        self.addCleanup(term.close)
        return term

    def start_at_menu(self, **options):
        term = self.start(**options)
        term.expect(MENU)
        return term

    # -- banner and menu

    def test_banner_then_menu_then_quit(self):
        term = self.start()
        self.assertEqual(term.expect(MENU), BANNER + MENU)
        assert_writes_nothing(self, term, QUIET)  # the banner and menu are written once
        quit_cleanly(self, term)

    # -- the key filter

    def test_keys_outside_the_filter_write_nothing(self):
        cases = [
            ("letters, digits, blank, tab", b"aZx0349 \t", b"q"),
            ("Enter, line feed, Backspace", b"\r\n\x7f\x08", b"Q"),
            ("Ctrl+C is a key like any other", b"\x03", b"q"),
            ("Ctrl+D, Ctrl+Z, NUL", b"\x04\x1a\x00", b"Q"),
            ("Ctrl+\\", b"\x1c", b"q"),
            # With flow control left on, Ctrl+S would stop the echo that follows.
            ("Ctrl+Q, Ctrl+S", b"\x11\x13", b"q"),
            # No bit is stripped: 0xB1, 0xF1, 0xD1 are not "1", "q", "Q".
            ("codes 128 to 255", b"\x80\x9f\xa0\xb1\xb2\xd1\xf1\xe0\xff", b"Q"),
        ]
        for name, keys, quit_key in cases:
            with self.subTest(name):
                if keys == b"\x1c":
                    harness.skip_under_wine(self, "Wine's console leaves the terminal's signal "
                                            "keys on: Ctrl+\\ ends the program (SIGQUIT); on "
                                            "Windows it is a key")
                term = self.start_at_menu()
                term.press(keys)
                assert_writes_nothing(self, term, QUIET)
                quit_cleanly(self, term, quit_key)

    def test_accepted_keys_are_echoed(self):
        # "1" and "2" lead on to their commands; only the echo belongs to the menu.
        for key in (b"1", b"2"):
            with self.subTest(key=key):
                term = self.start_at_menu()
                term.press(key)
                self.assertEqual(term.expect(echo(key)), echo(key))
                term.kill()

    def test_extended_keys_at_the_menu(self):
        # (name, bytes sent, key sent after them, key whose echo ends the run). The key sent
        # after is chosen so that a sequence leaking its own last byte shows up.
        cases = [
            ("Page Down is 224 then 81, which is Q", b"\x1b[6~", b"", b"Q"),
            ("arrows, CSI and SS3 forms", b"\x1b[A\x1b[B\x1b[C\x1b[D\x1bOA\x1bOB\x1bOC\x1bOD",
             b"q", b"q"),
            ("Home, End, Insert, Delete, Page Up",
             b"\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[2~\x1b[3~\x1b[5~", b"q", b"q"),
            ("F1 to F4, SS3 and Linux console forms",
             b"\x1bOP\x1bOQ\x1bOR\x1bOS\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E", b"q", b"q"),
            ("F5 to F12", b"\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
             b"q", b"q"),
            ("unknown sequence ending in ~", b"\x1b[99~", b"q", b"q"),
            ("unknown sequence ending in Q", b"\x1b[1;2Q", b"q", b"q"),
            ("unknown sequence ending in q", b"\x1b[5q", b"Q", b"Q"),
        ]
        for name, keys, then, quit_key in cases:
            with self.subTest(name):
                if name == "unknown sequence ending in q":
                    harness.skip_under_wine(self, "Wine's console hands on the last byte of a "
                                            "terminal sequence it does not know as a key")
                term = self.start_at_menu()
                term.press(keys + then)
                self.assertEqual(term.rest(), echo(quit_key))
                assert_clean_end(self, term)

    def test_lone_escape_is_ignored(self):
        term = self.start_at_menu()
        term.press(b"\x1b")
        assert_writes_nothing(self, term, QUIET)
        quit_cleanly(self, term)

    # -- where keys come from

    @harness.not_under_wine("with standard input redirected Wine's console gets no keys "
                            "from the terminal (on Windows CONIN$ still has them)")
    def test_keys_come_from_the_terminal_when_stdin_is_redirected(self):
        typed_ahead = self.net.tmpdir / "stdin.txt"
        typed_ahead.write_bytes(b"1\nq\nQ\n2\n")
        for stdin in ("/dev/null", typed_ahead):
            with self.subTest(stdin=str(stdin)):
                term = self.start_at_menu(stdin=stdin)
                assert_writes_nothing(self, term, QUIET)
                quit_cleanly(self, term, b"Q")

    # -- the terminal's settings

    def test_quit_leaves_ordinary_terminal_settings_as_found(self):
        term = self.start(attrs=harness.cooked_attrs())
        term.expect(b"Please input your choice: ")
        term.press(b"x")
        term.press(b"q")
        # Output post-processing is on here: "\n" reaches the reader as "\r\n" (when the
        # output goes to the terminal).
        self.assertEqual(term.rest(),
                         b"q\r\r\n\r\r\n" if term.output_is_terminal else echo(b"q"))
        assert_clean_end(self, term)


if __name__ == "__main__":
    unittest.main()
