"""The tool's screen texts as the end-to-end tests expect them, byte for byte, and checks
shared by the test files."""

import ipaddress

MENU = (b"\r\nMenu:\r\n\t1: Broadcast search.\r\n"
        b"\t2: Modify the module configuration by IP address. \r\n"
        b"\tQ: Quit.\r\n\r\nPlease input your choice: ")
SEARCHING = b"Module searching, please waiting 3 second ....\r\n"
NO_MODULE = b"There is not any Ethernet to RS232 module.\r\n"
LIST_HEADER = b"No:\tModule Name:\t\tIP Address:\t\tMAC Address:\r\n"
BIND_ERROR = b"bind the socket error.\r\n"

# The start banner as the operator sees it: a line feed, then eleven framed lines, the
# logo VEQ of "$" in lines 2 to 6.
BANNER = (b"\n"
          b"                *~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~*\r\n"
          b"               :    $     $   $$$$$$$    $$$$$     :\r\n"
          b"               :    $     $   $         $     $    :\r\n"
          b"               :     $   $    $$$$$     $  $  $    :\r\n"
          b"               :      $ $     $         $   $$     :\r\n"
          b"               :       $      $$$$$$$    $$$$ $    :\r\n"
          b"               :                                   :\r\n"
          b"               :        Ethernet to RS232          :\r\n"
          b"               :      Adapter Configuration        :\r\n"
          b"                *                                 *\r\n"
          b"                 ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~ \r\n")


def echo(key):
    """What the menu writes for an accepted key."""
    return key + b"\r\n\r\n"


def shown_name(name):
    """A module name as the listing shows it: 0x00 as a blank, other control bytes as "?",
    every other byte unchanged; always 16 characters."""
    assert len(name) == 16
    return bytes(0x20 if b == 0 else 0x3F if b < 0x20 or 0x7F <= b <= 0x9F else b for b in name)


def padded_name(text):
    raw = text.encode() if isinstance(text, str) else text
    return raw + b" " * (16 - len(raw))


def summary(name, ip, mac):
    """The 26 bytes of a search reply: 16 name bytes, 4 address bytes, 6 MAC bytes."""
    return (padded_name(name) + ipaddress.IPv4Address(ip).packed
            + bytes(int(part) for part in mac.split(".")))


def listing(summaries):
    """The whole listing of a search whose table holds `summaries` (26-byte records)."""
    if not summaries:
        return NO_MODULE
    out = b"There are %d Ethernet to RS232 modules in all.\r\n\r\n" % len(summaries) + LIST_HEADER
    for number, record in enumerate(summaries, 1):
        ip = b".".join(b"%d" % b for b in record[16:20])
        mac = b".".join(b"%d" % b for b in record[20:26])
        out += b"%d\t%s\t%s\t\t%s\r\n" % (number, shown_name(record[:16]), ip, mac)
    return out


def assert_clean_end(test, term, timeout=10):
    """The run ended with status 0, wrote nothing to standard error (sanitizer reports go
    there) and left the terminal's settings as they were before it started."""
    status = term.wait(timeout)
    test.assertEqual(status, 0, f"exit status; stderr {term.stderr()!r}")
    test.assertEqual(term.stderr(), b"")
    if term.has_tty:
        test.assertEqual(term.attrs(), term.attrs_before, "terminal settings after the end")


# The search ends 3 s after the last datagram. Generous bounds: this checks the behaviour,
# not the speed.
QUIET_END = (2.9, 4.5)


def assert_quiet_end(test, listed_at, last_datagram_at):
    """The listing came the quiet 3 s after the last datagram of the search."""
    waited = listed_at - last_datagram_at
    test.assertTrue(QUIET_END[0] <= waited <= QUIET_END[1],
                    f"listing came {waited:.3f} s after the last datagram")


def start_at_menu(test, **options):
    """Starts the tool in `test.net` (options of Network.start_tool), closed when the test
    ends, and waits for the menu."""
    term = test.net.start_tool(**options)
    test.addCleanup(term.close)
    term.expect(MENU)
    return term


def search(term, during_wait=None, timeout=60):
    """Chooses 1 at the menu and returns the listing (without the menu that follows) and
    the arrival time of its first byte. Checks the echo and the search message, and that
    the message stayed alone on the screen for at least the quiet time: the listing comes
    no sooner. `during_wait(term)` runs while the tool waits for replies."""
    term.press(b"1")
    got = term.expect(SEARCHING)
    if got != echo(b"1") + SEARCHING:
        raise AssertionError(f"search started with {got!r}")
    searching_at = term.matched_at
    if during_wait is not None:
        during_wait(term)
    out = term.expect(MENU, timeout=timeout)
    waited = term.began_at - searching_at
    if waited <= QUIET_END[0]:
        raise AssertionError(f"the listing came {waited:.3f} s after the search message")
    return out[:-len(MENU)], term.began_at


def assert_writes_nothing(test, term, seconds, what=None):
    """Nothing arrives for `seconds`, and the tool still runs."""
    test.assertEqual(term.read_for(seconds), b"", what)
    test.assertTrue(term.alive(), "the tool ended")


def quit_cleanly(test, term, key=b"q"):
    """Presses `key` at the menu: its echo is the last output, then a clean end."""
    term.press(key)
    test.assertEqual(term.rest(), echo(key), "nothing may follow the echo of the quit key")
    assert_clean_end(test, term)


def assert_one_line_after_menu(test, output):
    """After the menu, `output` holds one line of printable text (the prompt line may be
    ended first), as when there is no terminal to read keys from. Returns what came
    before the menu."""
    test.assertIn(MENU, output)
    before, message = output.split(MENU, 1)
    if message.startswith(b"\r\n"):
        message = message[2:]
    test.assertTrue(message.endswith(b"\r\n"), message)
    text = message[:-2]
    test.assertTrue(text and text.isascii() and text.decode().isprintable(), message)
    return before
