"""The Wireshark dissector tools/wireshark/e2r.lua under tshark: a scripted session (search,
fetch, store) of e2r-config against e2r-sim, captured with tcpdump inside the tool's private
namespace, and the capture kept in the repository (tools/wireshark/session.pcap) that the
same checks read. Every datagram must come out with its kind and with the field values of
the simulator's module file.

E2R_WRITE_CAPTURE=PATH keeps the live capture at PATH (how the kept capture was made)."""

import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

import harness
from editor_support import EditorDriver, config_record, with_fields
from expected import MENU, SEARCHING, echo, listing, quit_cleanly, start_at_menu
from harness import ModuleHost, module_line

REPO = Path(__file__).resolve().parents[2]
DISSECTOR = REPO / "tools" / "wireshark" / "e2r.lua"
KEPT_CAPTURE = REPO / "tools" / "wireshark" / "session.pcap"
TSHARK = shutil.which("tshark")
TCPDUMP = shutil.which("tcpdump") or "/usr/bin/tcpdump"

TOOL_IP, MODULE_IP, ODD_IP = "192.168.7.33", "192.168.7.50", "192.168.7.52"
# A record whose every field differs from the simulator's defaults: TCP server, 115200
# bit/s, DHCP flags with bit 0 clear but others set, odd reserved bytes.
RECORD = config_record(name="Line-2-Scale", ip=MODULE_IP, mask="255.255.0.0",
                       gateway="192.168.7.1", board_port=4001, mac="0.8.220.1.2.51",
                       remote="192.168.7.10", remote_port=1021, mode=2, baud=7, dhcp=0xFE,
                       reserved=b"\xa1\xb2\xc3")
STORED = with_fields(RECORD, name="Stored-Name")
MODULE_LINES = [
    module_line(MODULE_IP, config=RECORD.hex()),
    # Answers the search with 27 bytes: a length that fits no datagram.
    module_line(ODD_IP, name="ODD", search_size=27),
]

FIELDS = ("udp.srcport", "udp.dstport", "e2r.kind", "e2r.code", "e2r.name", "e2r.ip",
          "e2r.mask", "e2r.gateway", "e2r.board_port", "e2r.mac", "e2r.remote_ip",
          "e2r.remote_port", "e2r.mode", "e2r.baud", "e2r.dhcp_flags", "e2r.dhcp",
          "e2r.reserved", "_ws.expert.message")


def record_fields(record):
    """The dissector's field values of a 48-byte record, as tshark prints them."""
    def ip(at):
        return ".".join(str(b) for b in record[at:at + 4])
    return {"e2r.name": record[:16].decode(), "e2r.ip": ip(16), "e2r.mask": ip(20),
            "e2r.gateway": ip(24),
            "e2r.board_port": str(int.from_bytes(record[28:30], "little")),
            "e2r.mac": ".".join(str(b) for b in record[30:36]), "e2r.remote_ip": ip(36),
            "e2r.remote_port": str(int.from_bytes(record[40:42], "little")),
            "e2r.mode": str(record[42]), "e2r.baud": str(record[43]),
            "e2r.dhcp_flags": f"0x{record[44]:02x}", "e2r.dhcp": str(record[44] & 1),
            "e2r.reserved": record[45:48].hex()}


def row(src, dst, kind, code="", expert="", **fields):
    out = dict.fromkeys(FIELDS, "")
    out.update({"udp.srcport": str(src), "udp.dstport": str(dst), "e2r.kind": kind,
                "e2r.code": code, "_ws.expert.message": expert}, **fields)
    return out


# The session, datagram by datagram, as the dissector must name and decode it.
EXPECTED = [
    row(1022, 1021, "SearchRequest", code="0x76"),
    row(1021, 1022, "SearchReply", **{"e2r.name": "Line-2-Scale    ", "e2r.ip": MODULE_IP,
                                      "e2r.mac": "0.8.220.1.2.51"}),
    row(1021, 1022, "unknown reply", expert="27-byte reply: its length fits no kind"),
    row(1022, 1021, "FetchRequest", code="0x88"),
    row(1021, 1022, "ConfigReply", **record_fields(RECORD)),
    row(1022, 1021, "StoreRequest", code="0x9a", **record_fields(STORED)),
    row(1021, 1022, "StoreAck", code="0xab"),
]
# Lines of the packet tree that show the text forms of the codes.
TREE_LINES = {
    "ConfigReply": ["Connection mode: TCP server (2)", "Baud index: 115200 bit/s (7)",
                    "MAC address: 0.8.220.1.2.51", "Board port: 4001",
                    ".... ...0 = DHCP: disabled", "Reserved: a1b2c3"],
    "unknown reply": ["[Expert Info (Warning/Malformed): 27-byte reply: its length fits no kind]"],
}


def tshark(capture, *args):
    """Runs tshark with the dissector on `capture` and returns its standard output. As root
    it runs as nobody (tshark warns about running as root), on copies it can read."""
    with tempfile.TemporaryDirectory(prefix="e2r-tshark-") as tmp:
        os.chmod(tmp, 0o755)
        script, pcap = Path(tmp, "e2r.lua"), Path(tmp, "capture.pcap")
        shutil.copyfile(DISSECTOR, script)
        shutil.copyfile(capture, pcap)
        argv = [TSHARK, "-n", "-X", f"lua_script:{script}", "-r", str(pcap), *args]
        if os.geteuid() == 0:
            argv = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *argv]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tmp, "LC_ALL": "C"}
        # From the copy's folder: nobody may not enter the one the tests run in.
        done = subprocess.run(argv, capture_output=True, env=env, timeout=60, cwd=tmp)
    if done.returncode != 0 or done.stderr:
        raise AssertionError(f"tshark failed ({done.returncode}): {done.stderr.decode()}")
    return done.stdout.decode()


class DissectorChecks:
    """The checks, for a capture of the session above."""

    def check_capture(self, capture):
        out = tshark(capture, "-Y", "e2r", "-T", "fields", "-E", "separator=/t",
                     "-E", "occurrence=f", *[a for f in FIELDS for a in ("-e", f)])
        got = [dict(zip(FIELDS, line.split("\t"))) for line in out.splitlines()]
        self.assertEqual(len(got), len(EXPECTED), out)
        for number, (have, want) in enumerate(zip(got, EXPECTED), 1):
            self.assertEqual(have, want, f"datagram {number}, a {want['e2r.kind']}")
        for kind, lines in TREE_LINES.items():
            tree = tshark(capture, "-Y", f'e2r.kind == "{kind}"', "-O", "e2r", "-V")
            for line in lines:
                self.assertIn(line, tree, kind)
        # Display filters on the fields work.
        self.assertEqual(tshark(capture, "-Y", "e2r.board_port == 4001 && e2r.dhcp == 0",
                                "-T", "fields", "-e", "e2r.kind").split(),
                         ["ConfigReply", "StoreRequest"])


def pcap_of(datagrams):
    """A capture file (Ethernet, IPv4, UDP; checksums left 0) of (source, destination,
    payload) datagrams, each end an (address, port)."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
    for number, ((src, sport), (dst, dport), payload) in enumerate(datagrams):
        udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), number, 0, 64, 17, 0,
                         socket.inet_aton(src), socket.inet_aton(dst)) + udp
        frame = bytes(6) + bytes.fromhex("020000000001") + b"\x08\x00" + ip
        out += struct.pack("<IIII", number, 0, len(frame), len(frame)) + frame
    return out


@unittest.skipIf(TSHARK is None, "needs tshark")
class KeptCaptureTest(DissectorChecks, unittest.TestCase):
    def test_kept_capture_is_dissected(self):
        self.check_capture(KEPT_CAPTURE)

    def test_datagrams_of_no_kind_and_other_ports(self):
        tool, module, other = (TOOL_IP, 1022), (MODULE_IP, 1021), (MODULE_IP, 5000)
        cases = [  # (source, destination, payload, kind, expert message)
            # Wireshark's UDP dissector hands an empty payload to no dissector.
            (module, tool, b"", "", ""),
            (tool, module, b"\x77", "unknown request", "1-byte request: unknown code"),
            (module, tool, b"\xaa", "unknown reply", "1-byte reply: unknown code"),
            (module, tool, b"\xab\x00", "unknown reply", "2-byte reply: its length fits no kind"),
            (tool, module, b"\x11" + RECORD, "unknown request", "49-byte request: unknown code"),
            (module, tool, RECORD[:47], "unknown reply", "47-byte reply: its length fits no kind"),
            (module, tool, RECORD + bytes(16), "unknown reply",
             "64-byte reply: its length fits no kind"),
            # A module that answers from another port, and the store that goes there.
            (other, tool, RECORD, "ConfigReply", ""),
            (tool, other, b"\x9a" + RECORD, "StoreRequest", ""),
            (other, tool, b"\xab", "StoreAck", ""),
            # Seen between two modules' ports only: the direction from port 1021.
            ((MODULE_IP, 4000), (ODD_IP, 1021), b"\x76", "SearchRequest", ""),
        ]
        with tempfile.NamedTemporaryFile(suffix=".pcap") as capture:
            capture.write(pcap_of([(src, dst, data) for src, dst, data, _, _ in cases]))
            capture.flush()
            out = tshark(capture.name, "-T", "fields", "-E", "separator=/t", "-e", "e2r.kind",
                         "-e", "_ws.expert.message", "-e", "e2r.board_port")
        got = [tuple(line.split("\t")) for line in out.splitlines()]
        wanted = [(kind, expert, "4001" if kind in ("ConfigReply", "StoreRequest") else "")
                  for _, _, _, kind, expert in cases]
        self.maxDiff = None
        self.assertEqual(got, wanted)


@unittest.skipIf(TSHARK is None, "needs tshark")
@harness.skip_unless_ready(harness.TOOL, harness.SIM)
class LiveCaptureTest(DissectorChecks, harness.NetworkCase):
    network_options = dict(module_hosts=(ModuleHost((f"{MODULE_IP}/24", f"{ODD_IP}/24")),))
    modules = MODULE_LINES

    def start_capture(self, path):
        # Inside the tool's namespace; as root, so that it writes where it was told.
        argv = self.net.exec_argv(self.net.tool_ns, [
            TCPDUMP, "-i", "eth0", "-n", "--immediate-mode", "-U", "-s", "0", "-Z", "root", "-w", path,
            "udp port 1021 or udp port 1022"])
        proc = subprocess.Popen(argv, stderr=subprocess.PIPE, start_new_session=True)
        harness._track(proc)
        self.addCleanup(harness._kill_group, proc.pid)
        line = proc.stderr.readline()  # "listening on eth0 ..." once it captures
        self.assertIn(b"listening on eth0", line)
        return proc

    def test_session_capture_is_dissected(self):
        path = self.net.tmpdir / "session.pcap"
        capture = self.start_capture(path)
        term = start_at_menu(self)
        term.press(b"1")
        summaries = [RECORD[:16] + RECORD[16:20] + RECORD[30:36]]
        self.assertEqual(term.expect(MENU, timeout=15),
                         echo(b"1") + SEARCHING + listing(summaries) + MENU)
        driver = EditorDriver(self, term)
        driver.fetch(MODULE_IP.encode(), RECORD)
        driver.typed(b"0", b"Stored-Name", name="Stored-Name")
        driver.store(acknowledged=True)
        quit_cleanly(self, term)
        self.assertEqual(bytes(self.sim.wait_log(lambda r: len(r) >= 7)[-2].data),
                         b"\x9a" + STORED)
        time.sleep(0.2)  # immediate mode and -U: each packet is written as it comes
        capture.send_signal(signal.SIGINT)
        self.assertEqual(capture.wait(timeout=10), 0)
        harness._untrack(capture)
        capture.stderr.close()
        if os.environ.get("E2R_WRITE_CAPTURE"):
            shutil.copyfile(path, os.environ["E2R_WRITE_CAPTURE"])
        self.check_capture(path)


if __name__ == "__main__":
    unittest.main()
