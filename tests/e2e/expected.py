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

BANNER_LENGTH = 591          # the eleven lines after the leading line feed
LOGO_WIDTH = 35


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
