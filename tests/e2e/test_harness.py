"""Checks of the harness itself: the private network, the tool host's name and hosts file,
the pseudo-terminal and the cleanup. When these fail, the other end-to-end results mean
nothing."""

import os
import stat
import subprocess
import sys
import textwrap
import time
import unittest
from pathlib import Path

import harness
from harness import ModuleHost, Network

# A stand-in module: answers every datagram on port 1021 with a 26-byte reply.
STANDIN_PEER = textwrap.dedent("""
    import socket, sys
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 1021))
    s.settimeout(10)
    print("ready", flush=True)
    data, sender = s.recvfrom(100)
    s.sendto(b"STAND-IN PEER   " + bytes([192, 168, 7, 50, 0, 8, 220, 7, 0, 50]), sender)
    print(data.hex(), sender[0], sender[1], flush=True)
""")

# A stand-in tool: sends one broadcast from port 1022 and prints the reply.
STANDIN_SEARCH = textwrap.dedent("""
    import socket
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("0.0.0.0", 1022))
    s.settimeout(5)
    s.sendto(b"\\x76", ("192.168.7.255", 1021))
    data, sender = s.recvfrom(100)
    print(len(data), sender[0], sender[1])
""")

# A stand-in for the tool on the terminal: reports what it sees of its terminal, then
# reads one key in raw mode from /dev/tty and echoes its code.
STANDIN_TERMINAL = textwrap.dedent("""\
    #!/usr/bin/python3
    import os, socket, sys, termios, tty
    fd = os.open("/dev/tty", os.O_RDWR)
    cols, rows = os.get_terminal_size(fd)
    out = f"{socket.gethostname()} {os.environ['TERM']} {rows}x{cols} "
    out += f"{os.getsid(0) == os.getpid()} {os.isatty(0)}\\r\\n"
    os.write(1, out.encode())
    saved = termios.tcgetattr(fd)
    tty.setraw(fd)
    try:
        key = os.read(fd, 1)
    finally:
        termios.tcsetattr(fd, termios.TCSAFLUSH, saved)
    os.write(1, b"key %d\\r\\n" % key[0])
""")


@harness.skip_unless_ready()
class NetworkTest(unittest.TestCase):
    def test_tool_host_name_and_broadcast_reach_a_module_host(self):
        with Network() as net:
            looked_up = net.run_in(net.tool_ns, ["unshare", "--uts", "--", "sh", "-c",
                                                 'hostname "$0" && getent ahostsv4 "$0"',
                                                 net.tool_hostname])
            self.assertEqual(looked_up.stdout.split()[0], b"192.168.7.33")
            peer = subprocess.Popen(net.exec_argv(net.module_ns[0],
                                                  [sys.executable, "-c", STANDIN_PEER]),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                self.assertEqual(peer.stdout.readline(), b"ready\n")
                searched = net.run_in(net.tool_ns, [sys.executable, "-c", STANDIN_SEARCH])
                self.assertEqual(searched.stdout, b"26 192.168.7.50 1021\n")
                self.assertEqual(peer.stdout.readline(), b"76 192.168.7.33 1022\n")
            finally:
                peer.kill()
                peer.wait()
                peer.stdout.close()
                peer.stderr.close()

    def test_many_addresses_and_cleanup(self):
        addresses = tuple(f"10.9.{i // 250}.{i % 250 + 1}/16" for i in range(320))
        net = Network(module_hosts=(ModuleHost(("192.168.7.50/24",) + addresses),))
        names = [net.bridge_ns, net.tool_ns, *net.module_ns]
        try:
            shown = net.run_in(net.module_ns[0], [harness.IP, "-4", "-o", "addr", "show",
                                                 "dev", "eth0"]).stdout.decode()
            self.assertEqual(shown.count(" inet "), 321)
            self.assertIn(" 10.9.1.70/16 ", shown)
            self.assertTrue((harness.NETNS_ETC / net.tool_ns / "hosts").exists())
        finally:
            net.close()
        left = harness.run([harness.IP, "netns", "list"]).stdout.decode()
        for name in names:
            self.assertNotIn(name, left)
        self.assertFalse((harness.NETNS_ETC / net.tool_ns).exists())
        self.assertFalse(net.tmpdir.exists())


@harness.skip_unless_ready()
class TerminalTest(unittest.TestCase):
    """The driver gives the program a controlling terminal of its own."""

    @classmethod
    def setUpClass(cls):
        cls.net = Network()
        cls.script = cls.net.tmpdir / "standin-terminal"
        cls.script.write_text(STANDIN_TERMINAL)
        cls.script.chmod(stat.S_IRWXU)

    @classmethod
    def tearDownClass(cls):
        cls.net.close()

    def test_terminal_session_name_and_raw_key(self):
        for stdin in (None, "/dev/null"):
            with self.subTest(stdin=stdin):
                with self.net.start_tool(stdin=stdin, tool=self.script) as term:
                    line = term.expect(b"\r\n")
                    self.assertEqual(line, f"e2r-tool xterm 24x80 True {stdin is None}\r\n"
                                     .encode())
                    term.press(b"\x03")
                    self.assertEqual(term.expect(b"\r\n"), b"key 3\r\n")
                    self.assertEqual(term.wait(), 0)
                    self.assertEqual(term.attrs(), term.attrs_before)
                    self.assertEqual(term.stderr(), b"")

    def test_without_terminal_the_program_has_none(self):
        with self.net.start_tool(controlling_tty=False, tool=self.script) as term:
            self.assertNotEqual(term.wait(), 0)
            self.assertIn(b"/dev/tty", term.stderr())


class LogParseTest(unittest.TestCase):
    def test_lines_of_the_documented_form(self):
        records = harness.parse_log(
            "rx 12345.678901 192.168.7.33:1022 > 192.168.7.255:1021 1 76\n"
            "tx 12345.679100 192.168.7.50:1021 > 192.168.7.33:1022 0\n"
            "tx 12345.679200 192.168.7.50:1021 > 192.168.7.33:1022 700 junk\n")
        self.assertEqual([(r.direction, r.time, r.src, r.dst, r.length, r.data)
                          for r in records],
                         [("rx", 12345.678901, ("192.168.7.33", 1022), ("192.168.7.255", 1021),
                           1, b"\x76"),
                          ("tx", 12345.6791, ("192.168.7.50", 1021), ("192.168.7.33", 1022),
                           0, b""),
                          ("tx", 12345.6792, ("192.168.7.50", 1021), ("192.168.7.33", 1022),
                           700, None)])
        with self.assertRaises(ValueError):
            harness.parse_log("rx 1.0 1.2.3.4:1 > 1.2.3.5:2 2 76\n")


# The Udp lines of a /proc/net/snmp, as Linux 6 writes them, among the other protocols'.
SNMP_TEXT = """\
Icmp: InMsgs InErrors
Icmp: 3 0
Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors IgnoredMulti MemErrors
Udp: 20417 2 1893 310 1893 0 0 12 0
UdpLite: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors InCsumErrors IgnoredMulti MemErrors
UdpLite: 0 0 0 0 0 0 0 0 0
"""


# Imports the harness, then installs its cleanup twice, and prints the SIGTERM and SIGHUP
# handlers and the count of exit hooks after each step.
IMPORT_ONLY = textwrap.dedent("""
    import atexit, signal, sys
    sys.path.insert(0, sys.argv[1])

    def state():
        handlers = [signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGHUP)]
        print(all(h is signal.SIG_DFL for h in handlers), atexit._ncallbacks())

    state()
    import harness
    state()
    harness.install_cleanup()
    state()
    harness.install_cleanup()
    state()
""")


class ImportTest(unittest.TestCase):
    def test_importing_installs_nothing_and_the_cleanup_is_installed_once(self):
        here = str(Path(__file__).resolve().parent)
        done = subprocess.run([sys.executable, "-c", IMPORT_ONLY, here], capture_output=True,
                              timeout=30, check=True)
        lines = done.stdout.decode().split("\n")[:4]
        before = int(lines[0].split()[1])
        self.assertEqual(lines, [f"True {before}", f"True {before}", f"False {before + 1}",
                                 f"False {before + 1}"], done.stderr)

    def test_a_setting_changed_through_the_harness_reaches_its_parts(self):
        import settings
        saved = harness.SIM
        self.addCleanup(setattr, harness, "SIM", saved)
        harness.SIM = Path("/usr/bin/e2r-sim")
        self.assertEqual((settings.SIM, harness.SIM), (Path("/usr/bin/e2r-sim"),) * 2)


class CountersAndRecordsTest(unittest.TestCase):
    def test_udp_counters_are_read_by_name_from_the_udp_lines_alone(self):
        counters = harness.parse_udp_counters(SNMP_TEXT)
        self.assertEqual((counters["InDatagrams"], counters["RcvbufErrors"],
                          counters["IgnoredMulti"]), (20417, 1893, 12))
        self.assertEqual(len(counters), 9)
        with self.assertRaises(ValueError):
            harness.parse_udp_counters("Icmp: InMsgs\nIcmp: 3\n")

    def test_record_layout(self):
        record = harness.Record(name="NAME", ip="10.1.2.3", mask=b"\xff\xff\x00\x00",
                                gateway="10.1.0.1", board_port=0x1234, mac="1.2.3.4.5.250",
                                remote="10.9.8.7", remote_port=65535, mode=3, baud=7,
                                dhcp=1, reserved=b"xyz")
        wanted = bytes.fromhex("4e414d45202020202020202020202020" "0a010203" "ffff0000"
                               "0a010001" "3412" "0102030405fa" "0a090807" "ffff"
                               "03" "07" "01" "78797a")
        self.assertEqual(record.pack(), wanted)
        # Kept in the form a search summary is built from: 16 name bytes, 6 MAC numbers.
        self.assertEqual((record.name, record.mac), (b"NAME" + b" " * 12, (1, 2, 3, 4, 5, 250)))
        self.assertEqual(harness.config_record(name="NAME", ip="10.1.2.3", mask="255.255.0.0",
                                               gateway="10.1.0.1", board_port=0x1234,
                                               mac=(1, 2, 3, 4, 5, 250), remote="10.9.8.7",
                                               remote_port=65535, mode=3, baud=7, dhcp=1,
                                               reserved=b"xyz"), wanted)
        self.assertEqual(harness.with_fields(wanted, name=b"\0" * 16, remote_port=1),
                         bytes(16) + wanted[16:40] + b"\x01\x00" + wanted[42:])
        for field, value in (("name", b"x" * 17), ("ip", "1.2.3"), ("mac", (1, 2, 3))):
            with self.subTest(field=field), self.assertRaises(AssertionError):
                harness.config_record(**{field: value})


# What Wine's console channel wrote to the terminal in a run of the Windows build: the menu's
# key read, "2", the address prompt's word read answered "1.2.3", the pause's key read, "x",
# the menu again and "q" (the other Wine processes' repeated handler lines left out).
WINE_CONSOLE_TRACE = [
    b'002c:trace:console:SetConsoleCtrlHandler (0000000228294840,1)\n',
    b'002c:trace:console:SetConsoleCtrlHandler (00000002C7490E90,1)\n',
    b'0024:trace:console:init_console creating unix console (size 80 24)\n',
    b'0024:trace:console:SetConsoleCtrlHandler (0000000228294840,1)\n',
    b'0024:trace:console:SetConsoleCtrlHandler (00000002C7490E90,1)\n',
    b'0104:trace:console:wmain L"C:\\\\windows\\\\system32\\\\conhost.exe" L"--unix" L"--width" L"80" L"--height" L"24" L"--server" L"0x30" \n',
    b'0104:trace:console:console_input_ioctl returning mode 1f7\n',
    b'0104:trace:console:console_input_ioctl peek\n',
    b'0104:trace:console:console_input_ioctl returning mode 1f7\n',
    b'0024:trace:console:SetConsoleMode (0000000000000040,1f0)\n',
    b'0104:trace:console:console_input_ioctl set 1f0 mode\n',
    b'0024:trace:console:SetConsoleCtrlHandler (00000001400039E0,1)\n',
    b'0104:trace:console:console_input_ioctl pending read\n',
    b'0108:trace:console:tty_input L"2"\n',
    b'0108:trace:console:write_console_input 2\n',
    b'0108:trace:console:read_console_input count 1\n',
    b'0104:trace:console:console_input_ioctl get info\n',
    b'0024:trace:console:SetConsoleCtrlHandler (00000001400039E0,0)\n',
    b'0024:trace:console:SetConsoleMode (0000000000000040,1f7)\n',
    b'0104:trace:console:console_input_ioctl set 1f7 mode\n',
    b'0104:trace:console:read_console \n',
    b'0108:trace:console:tty_input L"1.2.3\\r"\n',
    b'0108:trace:console:write_console_input 2\n',
    b'0108:trace:console:write_console_input 2\n',
    b'0108:trace:console:write_console_input 2\n',
    b'0108:trace:console:write_console_input 2\n',
    b'0108:trace:console:write_console_input 2\n',
    b'0108:trace:console:write_console_input 2\n',
    b'0108:trace:console:process_console_input key code=31 scan=02 char=31 state=00000000\n',
    b'0108:trace:console:process_console_input key code=be scan=34 char=2e state=00000000\n',
    b'0108:trace:console:process_console_input key code=32 scan=03 char=32 state=00000000\n',
    b'0108:trace:console:process_console_input key code=be scan=34 char=2e state=00000000\n',
    b'0108:trace:console:process_console_input key code=33 scan=04 char=33 state=00000000\n',
    b'0108:trace:console:process_console_input key code=0d scan=1c char=0d state=00000000\n',
    b'0108:trace:console:update_read_output update 0-4 L"1.2.3"\n',
    b'0108:trace:console:update_output (0,0)-(4,0)\n',
    b'0108:trace:console:tty_flush "\\x1b[?25l1.2.3\\r\\n\\x1b[?25h"\n',
    b'\x1b[?25l1.2.3\r\n',
    b'\x1b[?25h0108:trace:console:process_console_input return L"1.2.3\\r\\n"\n',
    b'0104:trace:console:console_input_ioctl returning mode 1f7\n',
    b'0024:trace:console:SetConsoleMode (0000000000000040,1f0)\n',
    b'0104:trace:console:console_input_ioctl set 1f0 mode\n',
    b'0024:trace:console:SetConsoleCtrlHandler (00000001400039E0,1)\n',
    b'0104:trace:console:read_console_input count 1\n',
    b'0104:trace:console:console_input_ioctl pending read\n',
    b'0108:trace:console:tty_input L"x"\n',
    b'0108:trace:console:write_console_input 2\n',
    b'0108:trace:console:read_console_input count 1\n',
    b'0104:trace:console:console_input_ioctl get info\n',
    b'0024:trace:console:SetConsoleCtrlHandler (00000001400039E0,0)\n',
    b'0024:trace:console:SetConsoleMode (0000000000000040,1f7)\n',
    b'0104:trace:console:console_input_ioctl set 1f7 mode\n',
    b'0104:trace:console:console_input_ioctl returning mode 1f7\n',
    b'0024:trace:console:SetConsoleMode (0000000000000040,1f0)\n',
    b'0104:trace:console:console_input_ioctl set 1f0 mode\n',
    b'0024:trace:console:SetConsoleCtrlHandler (00000001400039E0,1)\n',
    b'0104:trace:console:read_console_input count 1\n',
    b'0104:trace:console:console_input_ioctl pending read\n',
    b'0108:trace:console:tty_input L"q"\n',
    b'0108:trace:console:write_console_input 2\n',
    b'0108:trace:console:read_console_input count 1\n',
    b'0104:trace:console:console_input_ioctl get info\n',
    b'0024:trace:console:SetConsoleCtrlHandler (00000001400039E0,0)\n',
    b'0024:trace:console:SetConsoleMode (0000000000000040,1f7)\n',
    b'0104:trace:console:console_input_ioctl set 1f7 mode\n',
    b'0104:trace:console:process_console_ioctls failed to get next request: 0xc0000008\n',
]


def line_index(text, start=0):
    """The index of the first trace line from `start` on that holds `text`."""
    return next(i for i in range(start, len(WINE_CONSOLE_TRACE))
                if text in WINE_CONSOLE_TRACE[i])


class WineConsoleTest(unittest.TestCase):
    """The console's traces taken apart: when the program waits in a key read, when between
    reads, and the echo of a typed word apart from the traces."""

    def test_states_along_a_recorded_session(self):
        read_fd, write_fd = os.pipe()
        console = harness.WineConsole(read_fd)
        self.addCleanup(os.close, read_fd)
        self.addCleanup(console.stop)
        written = 0

        def feed(upto):
            nonlocal written
            data = b"".join(WINE_CONSOLE_TRACE[:upto + 1])[written:]
            os.write(write_fd, data)
            written += len(data)
            deadline = time.monotonic() + 10
            while len(console._raw) < written and time.monotonic() < deadline:
                time.sleep(0.01)

        menu_key = line_index(b"pending read")
        word_read = line_index(b"read_console \n")
        word_taken = line_index(b"process_console_input return")
        pause_key = line_index(b"pending read", word_taken)
        cases = [  # (where, line up to which fed, in a key read, between reads)
            ("the menu's key read", menu_key, True, False),
            ("the address prompt's word read", word_read, False, False),
            ("the word taken, line input on", word_taken, False, True),
            ("the pause's key read", pause_key, True, False),
            ("the end", len(WINE_CONSOLE_TRACE) - 1, False, True),
        ]
        try:
            for where, upto, key_read, between in cases:
                with self.subTest(where):
                    feed(upto)
                    self.assertEqual((console.in_key_read(), console.between_reads()),
                                     (key_read, between))
            # Half a line changes nothing until its line feed comes.
            half = b"0024:trace:console:SetConsoleMode (0000000000000040,1f"
            os.write(write_fd, half)
            written += len(half)
            feed(len(WINE_CONSOLE_TRACE) - 1)
            self.assertTrue(console.between_reads())
        finally:
            os.close(write_fd)
        self.assertEqual(console.echo(), b"1.2.3\r\n")
        self.assertEqual(console.besides_echo(), b"")


if __name__ == "__main__":
    unittest.main()
