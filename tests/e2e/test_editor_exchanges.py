"""The fetch and the store of e2r-config's configuration editor against e2r-sim: the
requests on the wire, the one-second fetch wait, replies from other addresses, short and
empty replies, the 49-byte store request and where it goes, acknowledgements that do not
count, the retry, and a store that the module applied."""

import time
import unittest

import harness
from editor_support import (ADDRESS_IS_ERROR, BROADCAST, CHOICE_PROMPT, CONTROL_NAME,
                            FETCH_REQUEST, GETTING, INVALID, NOT_STORED, PAUSE_END, SENDING,
                            EditorDriver, config_record, ip_of, screen, send_datagram)
from expected import MENU, quit_cleanly, start_at_menu
from harness import ModuleHost, module_line

TOOL = ("192.168.7.33", 1022)
# Behaviour checks with generous bounds, not measurements.
FETCH_WAIT = (0.9, 2.0)   # the fetch gives up 1 s after the last datagram
STORE_WAIT = (2.9, 4.5)   # the store gives up 3 s after the last datagram

RECORDS = {
    50: config_record(ip=ip_of(50), name=CONTROL_NAME, dhcp=0xFE, board_port=1021,
                      remote_port=4001, reserved=b"\xde\xad\xbe"),
    51: config_record(ip=ip_of(51), name="SILENT"),
    52: config_record(ip=ip_of(52), name="ELSEWHERE"),
    54: config_record(ip=ip_of(54), name="AFTER-STRAYS", reserved=b"\x01\x02\x03"),
    56: config_record(ip=ip_of(56), name="SHORT-REPLY", mode=2, baud=5),
    57: config_record(ip=ip_of(57), name="EMPTY-REPLY"),
    58: config_record(ip=ip_of(58), name="OTHER-PORT"),
    59: config_record(ip=ip_of(59), name="FULL-REPLY", mode=3, baud=6, dhcp=0,
                      mask="255.255.0.0", gateway="192.168.9.1", board_port=9000,
                      mac="1.2.3.4.5.6", remote="10.0.0.1", remote_port=7000,
                      reserved=b"\x44\x55\x66"),
    60: config_record(ip=ip_of(60), name="ACK-AB00"),
    61: config_record(ip=ip_of(61), name="ACK-AA"),
    62: config_record(ip=ip_of(62), name="LONG-REPLY"),
    63: config_record(ip=ip_of(63), name="TYPE-AHEAD"),
    64: config_record(ip=ip_of(64), name="100-BYTE-REPLY"),
    65: config_record(ip=ip_of(65), name="100-BYTE-ACK"),
}
# 100 bytes, longer than the tool's 64-byte receive buffer, that begin like an
# acknowledgement.
LONG_DATAGRAM = b"\xab" + bytes(range(99))
MODULE_LINES = [
    module_line(ip_of(50), config=RECORDS[50].hex()),
    module_line(ip_of(51), config=RECORDS[51].hex(), fetch="none"),
    # Its reply leaves from another address of its host, 0.6 s after the request.
    module_line(ip_of(52), config=RECORDS[52].hex(), reply_from=ip_of(53), fetch_delay_ms=600),
    # 70 stray datagrams from another address (0 to 69 bytes, the last five longer than the
    # receive buffer) come just before the reply.
    module_line(ip_of(54), config=RECORDS[54].hex(), junk=70, junk_from=ip_of(55),
                junk_on="fetch"),
    module_line(ip_of(56), config=RECORDS[56].hex(), config_size=20),
    module_line(ip_of(57), config=RECORDS[57].hex(), config_size=0),
    module_line(ip_of(58), config=RECORDS[58].hex(), reply_port=5000),
    module_line(ip_of(59), config=RECORDS[59].hex()),
    module_line(ip_of(60), config=RECORDS[60].hex(), ack="ab00", store_delay_ms=1500),
    module_line(ip_of(61), config=RECORDS[61].hex(), ack="aa"),
    # Its reply is one byte longer than a record: no reply at all, at once.
    module_line(ip_of(62), config=RECORDS[62].hex(), config_size=49),
    module_line(ip_of(63), config=RECORDS[63].hex(), fetch_delay_ms=800),
    # Replies longer than the receive buffer: the fetch ends at once, the store waits on.
    module_line(ip_of(64), config=RECORDS[64].hex(), config_size=100),
    module_line(ip_of(65), config=RECORDS[65].hex(), ack=LONG_DATAGRAM.hex()),
]
SHARED_ADDRESSES = tuple(f"{ip_of(n)}/24" for n in range(50, 66))
RETRY_IP = ip_of(100)      # on a host of its own: its simulator is replaced in the test
STRANGER = (ip_of(200), 1021)  # an address that is no module's


@harness.skip_unless_ready(harness.TOOL, harness.SIM)
class EditorExchangesTest(harness.NetworkCase):
    network_options = dict(module_hosts=(ModuleHost(SHARED_ADDRESSES),
                                         ModuleHost((RETRY_IP + "/24",)),
                                         ModuleHost((STRANGER[0] + "/24",))))
    modules = MODULE_LINES
    simulator_options = dict(duration=900)

    def start(self):
        term = start_at_menu(self)
        return term, EditorDriver(self, term)

    def assert_between(self, seconds, bounds, what):
        self.assertTrue(bounds[0] <= seconds <= bounds[1], f"{what}: {seconds:.3f} s")

    def to_tool(self, sim=None, since=0.0):
        """The datagrams the simulator sent to the tool after `since`."""
        return [r for r in (sim or self.sim).sent() if r.dst == TOOL and r.time > since]

    def last_request_at(self, ip, sim=None):
        return [r.time for r in (sim or self.sim).received() if r.dst[0] == ip][-1]

    def requests(self, ip, sim=None):
        """(destination, bytes) of what the module at `ip` received; all from the tool."""
        got = [r for r in (sim or self.sim).received() if r.dst[0] == ip]
        for r in got:
            self.assertEqual(r.src, TOOL)
        return [(r.dst, r.data) for r in got]

    # -- the fetch

    def test_fetch_refusals_and_failures(self):
        term, driver = self.start()
        cases = [  # (case, typed line, refusal message or None: the fetch fails)
            ("two dots", b"1.2.3", INVALID),
            ("a letter", b"0x1.2.3.4", INVALID),
            ("a byte 255, also where it would be a host address", b"10.0.0.255", BROADCAST),
            ("no reply within a second", ip_of(51).encode(), None),
            ("the reply comes from another address", ip_of(52).encode(), None),
            ("the reply is longer than a record", ip_of(62).encode(), None),
            ("the reply is longer than the receive buffer", ip_of(64).encode(), None),
        ]
        # The records padded with zero bytes to 49 and to 100 bytes.
        long_replies = {ip_of(62): RECORDS[62] + bytes(1), ip_of(64): RECORDS[64] + bytes(52)}
        for case, line, refusal in cases:
            before = len(self.sim.received())
            driver.choose_fetch()
            driver.type_line(line)
            if refusal is not None:
                self.assertEqual(term.expect(PAUSE_END),
                                 driver.typed_echo(line) + b"\r\n" + refusal, case)
                driver.check_console_echo(line)
                term.press(b"Q")  # taken by the pause: the menu again, not the end
                self.assertEqual(term.expect(MENU), MENU)
                self.assertEqual(len(self.sim.received()), before, f"{case}: nothing sent")
                continue
            self.assertEqual(term.expect(GETTING), driver.typed_echo(line) + b"\r\n" + GETTING,
                             case)
            driver.check_console_echo(line)
            getting_at = term.matched_at
            self.assertEqual(term.expect(MENU), ADDRESS_IS_ERROR + MENU, case)
            failed_at = term.began_at
            ip = line.decode()
            self.assertEqual(self.requests(ip), [((ip, 1021), FETCH_REQUEST)])
            strays = self.to_tool(since=self.last_request_at(ip))
            if ip == ip_of(51):
                self.assertEqual(strays, [])
                self.assert_between(failed_at - getting_at, FETCH_WAIT, "fetch wait")
            elif ip in long_replies:
                self.assertEqual([(r.src, r.data) for r in strays],
                                 [((ip, 1021), long_replies[ip])])
                self.assertLess(failed_at - strays[0].time, 0.5, "no wait after it")
                # That the record stays unwritten is checked by the unit and fuzz tests.
            else:
                # The record came, from the wrong address: ignored, and the wait began
                # afresh after it.
                self.assertEqual([(r.src, r.data) for r in strays],
                                 [((ip_of(53), 1021), RECORDS[52])])
                self.assert_between(failed_at - strays[0].time, FETCH_WAIT,
                                    "fetch wait after the stray reply")
                self.assertGreater(failed_at - getting_at, 1.4)
        quit_cleanly(self, term)

    def test_fetch_to_an_address_without_a_route_fails_at_once(self):
        # The tool host has no route beyond its own subnet: the send fails, nothing waits.
        term, driver = self.start()
        before = len(self.sim.received())
        driver.choose_fetch()
        driver.type_line(b"10.1.2.3")
        self.assertEqual(term.expect(MENU),
                         driver.typed_echo(b"10.1.2.3") + b"\r\n" + ADDRESS_IS_ERROR + MENU)
        self.assertLess(term.matched_at - term.began_at, 0.5, "no wait")
        driver.check_console_echo(b"10.1.2.3")
        self.assertEqual(len(self.sim.received()), before, "nothing sent")
        quit_cleanly(self, term)

    def test_typed_ahead_during_the_fetch_a_key_then_a_word(self):
        # Typed blind while the tool waits for the reply: "0" is the editor's next key, and
        # the rest of the line answers the name prompt that "0" opens, echoed then.
        term, driver = self.start()
        driver.choose_fetch()
        driver.type_line(ip_of(63).encode())
        term.expect(GETTING)
        term.wait_until(term.holding_keys, timeout=0.7, what="keys held in the fetch wait")
        term.send(b"0NewNamx\x7fe\r")
        self.assertEqual(term.expect(CHOICE_PROMPT), screen(RECORDS[63]))
        renamed = bytearray(RECORDS[63])
        renamed[0:16] = b"NewName".ljust(16)
        self.assertEqual(term.expect(CHOICE_PROMPT),
                         b"0\r\n\r\n Old Module Name: TYPE-AHEAD      \r\n New Module Name: "
                         + (b"NewNamx\b \be\n" if term.output_is_terminal else b"")
                         + b"\r\n" + screen(bytes(renamed)))
        if term.console is not None:  # under Wine the console shows the line as edited
            # Its echo reaches the terminal on a path of its own, after the output under load.
            term.wait_until(lambda: term.console.echo().endswith(b"NewName\r\n"),
                            what="the console's echo of the name as edited")
        term.press(b"q")
        term.expect(MENU)
        quit_cleanly(self, term)

    def test_datagrams_from_other_addresses_before_the_reply_are_skipped(self):
        term, driver = self.start()
        driver.fetch(ip_of(54).encode(), RECORDS[54])
        strays = [r for r in self.to_tool() if r.src[0] == ip_of(55)]
        self.assertEqual([r.length for r in strays], list(range(70)))
        # The store goes to the module, not to where the strays came from.
        driver.store(acknowledged=True)
        self.assertEqual(self.requests(ip_of(54)), [((ip_of(54), 1021), FETCH_REQUEST),
                                                    ((ip_of(54), 1021), driver.store_request())])
        self.assertEqual(self.requests(ip_of(55)), [])
        quit_cleanly(self, term)

    def test_short_and_empty_replies_replace_the_front_of_the_record(self):
        term, driver = self.start()
        # At start the record is all zero: a 20-byte reply fills name and address only.
        driver.fetch(ip_of(56).encode(), RECORDS[56][:20] + bytes(28))
        driver.cancel()
        driver.fetch(ip_of(59).encode(), RECORDS[59])
        driver.cancel()
        # Now the rest is what the previous fetch left.
        mixed = RECORDS[56][:20] + RECORDS[59][20:]
        driver.fetch(ip_of(56).encode(), mixed)
        driver.cancel()
        # A 0-byte reply counts as the reply and changes nothing.
        driver.fetch(ip_of(57).encode(), mixed)
        driver.store(acknowledged=True)
        self.assertEqual([r.length for r in self.to_tool() if r.src[0] == ip_of(57)][:1], [0])
        self.assertEqual(self.requests(ip_of(57)), [((ip_of(57), 1021), FETCH_REQUEST),
                                                    ((ip_of(57), 1021), b"\x9a" + mixed)])
        self.assertEqual(self.requests(ip_of(56)), [((ip_of(56), 1021), FETCH_REQUEST)] * 2)
        quit_cleanly(self, term)

    # -- the store

    def test_store_request_on_the_wire_and_applied(self):
        term, driver = self.start()
        driver.fetch(ip_of(50).encode(), RECORDS[50])
        driver.typed(b"9", b"502", remote_port=502)
        driver.key(b"3", dhcp=0x01)  # 0xFE had the bit clear: the whole byte becomes 1
        driver.store(acknowledged=True)
        request = bytes.fromhex(
            "9a"
            "00011b5b324a1f7f809fa0ff7e204100"  # the name's bytes as fetched
            "c0a80732" "ffffff00" "c0a80701"    # address, mask, gateway
            "fd03"                              # board port 1021, little-endian
            "001a2b3c4d5e"                      # MAC
            "c0a80709"                          # remote address
            "f601"                              # remote port 502, little-endian
            "01" "03" "01"                      # mode, baud index, DHCP flags
            "deadbe")                           # reserved, as fetched
        self.assertEqual(driver.store_request(), request)
        self.assertEqual(self.requests(ip_of(50)), [((ip_of(50), 1021), FETCH_REQUEST),
                                                    ((ip_of(50), 1021), request)])
        # The module applied it: the next fetch shows it (DHCP on: no address lines).
        driver.fetch(ip_of(50).encode(), request[1:])
        # Cancelling right after the fetch sends nothing.
        driver.cancel()
        time.sleep(0.3)
        self.assertEqual(len(self.requests(ip_of(50))), 3)
        quit_cleanly(self, term)

    def test_store_goes_to_the_port_the_module_answered_from(self):
        term, driver = self.start()
        driver.fetch(ip_of(58).encode(), RECORDS[58])
        self.assertEqual([r.src for r in self.to_tool() if r.src[0] == ip_of(58)],
                         [(ip_of(58), 5000)])
        driver.typed(b"0", b"MOVED", name="MOVED")
        driver.store(acknowledged=True)
        self.assertEqual(self.requests(ip_of(58)), [((ip_of(58), 1021), FETCH_REQUEST),
                                                    ((ip_of(58), 5000), driver.store_request())])
        quit_cleanly(self, term)

    def test_acknowledgements_of_the_wrong_size_do_not_count(self):
        term, driver = self.start()
        for n, ack in ((60, b"\xab\x00"), (61, b"\xaa"), (65, LONG_DATAGRAM)):
            driver.fetch(ip_of(n).encode(), RECORDS[n])
            sending_at, failed_at = driver.store(acknowledged=False)
            acks = self.to_tool(since=self.last_request_at(ip_of(n)))
            self.assertEqual([r.data for r in acks], [ack], "what the module answered")
            # The wait begins afresh after a datagram that is no acknowledgement.
            self.assert_between(failed_at - acks[0].time, STORE_WAIT,
                                f"store wait after the acknowledgement {ack!r}")
            if n == 60:  # that one came 1.5 s after the request
                self.assertGreater(failed_at - sending_at, 4.2)
            driver.cancel()
        quit_cleanly(self, term)

    def test_retry_after_no_acknowledgement(self):
        silent = self.net.simulator([module_line(RETRY_IP, name="RETRY-ME", ack="none")],
                                    host=1)
        self.addCleanup(silent.stop)
        record = config_record(ip=RETRY_IP, name="RETRY-ME", mac="0.8.220.168.7.100",
                               mask="255.255.255.0", gateway="192.168.7.1", board_port=1021,
                               remote="192.168.7.1", remote_port=1021, mode=1, baud=3, dhcp=0,
                               reserved=b"\x11\x22\x33")
        term, driver = self.start()
        driver.fetch(RETRY_IP.encode(), record)
        driver.typed(b"0", b"EDITED", name="EDITED")
        driver.key(b"A", baud=4)

        # An acknowledgement from an address that is no module's, 1 s into the wait, does
        # not count: the wait goes on for 3 s after it.
        term.press(b"S")
        self.assertEqual(term.expect(SENDING), b"S\r\n" + SENDING)
        time.sleep(1.0)
        stray_at = send_datagram(self.net, self.net.module_ns[2], STRANGER, TOOL, b"\xab")
        self.assertEqual(term.expect(CHOICE_PROMPT, timeout=10),
                         NOT_STORED + screen(driver.model))
        self.assert_between(term.began_at - stray_at, STORE_WAIT, "store wait after the stray")
        silent.stop()

        # S again sends the same record to the same place; now the module answers.
        answering = self.net.simulator([module_line(RETRY_IP, name="OTHER")], host=1)
        self.addCleanup(answering.stop)
        driver.store(acknowledged=True)
        first = self.requests(RETRY_IP, silent)
        second = self.requests(RETRY_IP, answering)
        self.assertEqual(first, [((RETRY_IP, 1021), FETCH_REQUEST),
                                 ((RETRY_IP, 1021), driver.store_request())])
        self.assertEqual(second, [((RETRY_IP, 1021), driver.store_request())])
        driver.fetch(RETRY_IP.encode(), bytes(driver.model))
        driver.cancel()
        quit_cleanly(self, term)


if __name__ == "__main__":
    unittest.main()
