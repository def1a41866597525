"""The broadcast search of e2r-config against e2r-sim: the datagram it sends, the listing,
the 3-second rule and the choice of the host's own address."""

import signal
import time
import unittest

import harness
from expected import (MENU, NO_MODULE, SEARCHING, assert_clean_end, assert_quiet_end, echo,
                      listing, quit_cleanly, search, start_at_menu, summary)
from harness import ModuleHost, module_line

TOOL_IP = "192.168.7.33"
SEARCH_DATAGRAM = b"\x76"

MODULE_ADDRESSES = tuple(f"192.168.7.{n}/24" for n in range(50, 60))
# Many modules on one host, outside the tool's subnet; they reply to the tool directly.
MANY = 300
MANY_ADDRESSES = tuple(f"10.7.{1 + i // 250}.{1 + i % 250}" for i in range(MANY))
SECOND_SUBNET = "192.168.9.33/24"  # a second address of the tool host


def silent_module(ip="192.168.7.50"):
    return module_line(ip, search_copies=0)


class SearchCase(harness.NetworkCase):
    """Shared steps; each test class makes its network once."""

    def replies_to_tool(self, sim):
        return [r for r in sim.sent() if r.dst == (TOOL_IP, 1022)]

    def assert_one_search_datagram(self, sim, source=(TOOL_IP, 1022),
                                   destination=("192.168.7.255", 1021)):
        received = sim.received()
        self.assertEqual([(r.src, r.dst, r.data) for r in received],
                         [(source, destination, SEARCH_DATAGRAM)])
        return received[0]


@harness.skip_unless_ready(harness.TOOL, harness.SIM)
class SearchTest(SearchCase):
    network_options = dict(
        module_hosts=(ModuleHost(MODULE_ADDRESSES + ("192.168.9.50/24",)
                                 + tuple(a + "/16" for a in MANY_ADDRESSES)),),
        tool_extra_addresses=(SECOND_SUBNET,))

    def test_no_module_answers(self):
        sim = self.start_simulator([silent_module()])
        term = start_at_menu(self)
        listed, listed_at = search(term)
        self.assertEqual(listed, NO_MODULE)
        request = self.assert_one_search_datagram(sim)
        self.assertEqual(sim.sent(), [])
        assert_quiet_end(self, listed_at, request.time)
        quit_cleanly(self, term)

    def test_one_module_and_keys_typed_during_the_wait(self):
        sim = self.start_simulator([module_line("192.168.7.51", name="ALPHA",
                                                mac="0.26.43.60.77.94")])
        term = start_at_menu(self)

        typed_at = []

        def type_ahead(t):
            # The terminal echoes typed keys unless the tool holds them back while it waits.
            t.wait_until(t.holding_keys, timeout=2.5, what="keys held back in the wait")
            typed_at.append(time.monotonic())
            t.send(b"xq")

        listed, listed_at = search(term, type_ahead)
        row = summary("ALPHA", "192.168.7.51", "0.26.43.60.77.94")
        self.assertEqual(listed, listing([row]))
        self.assertTrue(listed.startswith(b"There are 1 Ethernet to RS232 modules in all.\r\n"))
        replies = self.replies_to_tool(sim)
        self.assertEqual([r.data for r in replies], [row])
        assert_quiet_end(self, listed_at, replies[-1].time)
        self.assertLess(typed_at[0], listed_at, "keys typed before the search ended")
        # "x" is dropped, "q" quits: taken in order, after the listing and the menu.
        self.assertEqual(term.rest(), echo(b"q"))
        assert_clean_end(self, term)

    def test_replies_listed_in_arrival_order_with_duplicates_and_safe_names(self):
        control_name = bytes.fromhex("00011b5b324a1f7f809fa0ff7e204100")
        modules = [  # (module line, the summaries it sends), in the order of their delays
            (module_line("192.168.7.52", name="ALPHA", mac="0.26.43.60.77.94"),
             [summary("ALPHA", "192.168.7.52", "0.26.43.60.77.94")]),
            (module_line("192.168.7.53", name_hex=control_name.hex(), mac="0.8.220.1.2.3",
                         search_copies=2, delay_ms=250),
             [summary(control_name, "192.168.7.53", "0.8.220.1.2.3")] * 2),
            # The listing shows the address in the record, not the sender's.
            (module_line("192.168.7.54", delay_ms=500, summary=summary(
                "RECORD-ADDRESS-7", "10.0.0.7", "255.0.128.9.10.200").hex()),
             [summary("RECORD-ADDRESS-7", "10.0.0.7", "255.0.128.9.10.200")]),
            (module_line("192.168.7.55", name_hex="00" * 16, mac="1.2.3.4.5.6", delay_ms=750),
             [summary(bytes(16), "192.168.7.55", "1.2.3.4.5.6")]),
        ]
        sim = self.start_simulator([line for line, _ in modules])
        term = start_at_menu(self)
        listed, listed_at = search(term)
        rows = [row for _, sent in modules for row in sent]
        replies = self.replies_to_tool(sim)
        self.assertEqual([r.data for r in replies], rows)
        self.assertEqual(listed, listing(rows))
        shown_control_name = b" ??[2J????\xa0\xff~ A "
        for number in (b"2", b"3"):
            self.assertIn(b"\n" + number + b"\t" + shown_control_name
                          + b"\t192.168.7.53\t\t0.8.220.1.2.3\r\n", listed)
        self.assertIn(b"\n4\tRECORD-ADDRESS-7\t10.0.0.7\t\t255.0.128.9.10.200\r\n", listed)
        self.assertIn(b"\n5\t" + b" " * 16 + b"\t192.168.7.55\t", listed)
        assert_quiet_end(self, listed_at, replies[-1].time)

        # A second search replaces the first one's records.
        sim.stop()
        second = self.start_simulator([module_line("192.168.7.56", name="SECOND",
                                                   mac="0.0.0.0.0.1")])
        listed, _ = search(term)
        self.assertEqual(listed, listing([summary("SECOND", "192.168.7.56", "0.0.0.0.0.1")]))
        self.assert_one_search_datagram(second)
        quit_cleanly(self, term)

    def test_datagrams_of_other_sizes_are_not_listed_but_restart_the_wait(self):
        # Each one comes 1.8 s after the one before, so a wait not restarted by any of them
        # would end the search before the next.
        sizes = [(26, 0), (25, 1800), (27, 3600), (100, 5400)]
        sim = self.start_simulator([
            module_line(f"192.168.7.{50 + i}", name=f"SIZE-{size}", mac=f"0.8.220.0.0.{i}",
                        search_size=size, delay_ms=delay)
            for i, (size, delay) in enumerate(sizes)])
        term = start_at_menu(self)
        listed, listed_at = search(term)
        self.assertEqual(listed, listing([summary("SIZE-26", "192.168.7.50", "0.8.220.0.0.0")]))
        replies = self.replies_to_tool(sim)
        self.assertEqual([r.length for r in replies], [size for size, _ in sizes])
        assert_quiet_end(self, listed_at, replies[-1].time)
        quit_cleanly(self, term)

    def test_replies_beyond_255_are_not_stored_but_restart_the_wait(self):
        # 255 replies 4 ms apart, then the remaining ones from 2.5 s on: only they keep the
        # search going past 1 s + 3 s.
        lines = [module_line(ip, delay_ms=(4 * i if i < 255 else 2500 + 4 * (i - 255)))
                 for i, ip in enumerate(MANY_ADDRESSES)]
        sim = self.start_simulator(lines, duration=120)
        term = start_at_menu(self)
        listed, listed_at = search(term)
        replies = self.replies_to_tool(sim)
        self.assertEqual(len(replies), MANY)
        self.assertEqual(listed, listing([r.data for r in replies[:255]]))
        self.assertTrue(listed.startswith(b"There are 255 Ethernet to RS232 modules in all."))
        assert_quiet_end(self, listed_at, replies[-1].time)
        quit_cleanly(self, term)

    def test_signal_keys_during_the_wait_end_the_tool_at_once(self):
        # Outside a key read Ctrl+C and Ctrl+\ keep their ordinary meaning, and the terminal
        # gets its settings back although the keys were held back in raw mode.
        for key, sig in ((b"\x03", signal.SIGINT), (b"\x1c", signal.SIGQUIT)):
            with self.subTest(key=key):
                if sig == signal.SIGQUIT:
                    harness.skip_under_wine(self, "on Windows Ctrl+\\ is a key, which waits in "
                                            "the console's queue; Wine raises SIGQUIT")
                term = start_at_menu(self)
                term.press(b"1")
                term.expect(SEARCHING)
                term.wait_until(term.holding_keys, timeout=2.5, what="keys held in the wait")
                term.send(b"7" + key)  # a key before it changes nothing
                # Under Wine Ctrl+C is the console's interrupt event, whose default handler
                # ends the program with status 0 (on Windows: 0xC000013A).
                self.assertEqual(term.wait(1.5), 0 if harness.WINE else -sig)
                self.assertEqual(term.rest(), b"")
                self.assertEqual(term.attrs(), term.attrs_before)
                term.close()

    def test_own_address_from_the_hosts_file_or_an_interface(self):
        name = self.net.tool_hostname
        local = "127.0.0.1\tlocalhost\n"
        fallback = ((TOOL_IP, 1022), ("192.168.7.255", 1021))
        cases = [  # (case, hosts file, (source, destination) of the search, or None: not sent)
            ("loopback addresses of the name are skipped",
             f"{local}127.0.1.1\t{name}\n192.168.9.33\t{name}\n",
             (("192.168.9.33", 1022), ("192.168.9.255", 1021))),
            ("name only on loopback: an interface's address", f"{local}127.0.1.1\t{name}\n",
             fallback),
            ("name unknown: an interface's address", local, fallback),
            ("the name's address is used even when unreachable", f"{local}10.1.2.3\t{name}\n",
             None),
        ]
        self.addCleanup(self.net.set_hosts)
        for case, hosts, endpoints in cases:
            with self.subTest(case):
                if "127.0.1.1" in hosts and "192.168.9.33" in hosts or "10.1.2.3" in hosts:
                    harness.skip_under_wine(self, "Wine answers a lookup of the host's own name "
                                            "with the addresses of its interfaces, not from "
                                            "the hosts file")
                self.net.set_hosts(hosts)
                sim = self.net.simulator([silent_module()])
                try:
                    self.check_search_sent(sim, endpoints)
                finally:
                    sim.stop()

        with self.subTest("no name and no interface up: not sent"):
            self.net.set_hosts(local)
            self.net.run_in(self.net.tool_ns, [harness.IP, "link", "set", "eth0", "down"])
            try:
                sim = self.net.simulator([silent_module()])
                try:
                    self.check_search_sent(sim, None)
                finally:
                    sim.stop()
            finally:
                self.net.run_in(self.net.tool_ns, [harness.IP, "link", "set", "eth0", "up"])

    def check_search_sent(self, sim, endpoints):
        term = start_at_menu(self)
        if endpoints is None:
            # Not sent: the menu follows the echo at once, with no message.
            term.press(b"1")
            self.assertEqual(term.expect(MENU), echo(b"1") + MENU)
            self.assertEqual(sim.received(), [])
        else:
            listed, _ = search(term)
            self.assertEqual(listed, NO_MODULE)
            self.assert_one_search_datagram(sim, *endpoints)
        quit_cleanly(self, term)


@harness.skip_unless_ready(harness.TOOL, harness.SIM)
class WideMaskSearchTest(SearchCase):
    """With a 255.255.0.0 mask the search still goes to a.b.c.255: the fourth byte is
    replaced whatever the mask. In this subnet 192.168.7.255 is an ordinary host address,
    held here by the module host so that the datagram is delivered."""

    network_options = dict(tool_address=TOOL_IP + "/16", module_hosts=(
        ModuleHost(("192.168.7.50/16", "192.168.7.255/16")),))

    def test_search_goes_to_the_fourth_byte_255(self):
        sim = self.start_simulator([module_line("192.168.7.50", name="WIDE", mac="0.8.220.7.0.50")])
        term = start_at_menu(self)
        listed, _ = search(term)
        self.assert_one_search_datagram(sim)
        self.assertEqual(listed, listing([summary("WIDE", "192.168.7.50", "0.8.220.7.0.50")]))
        quit_cleanly(self, term)


if __name__ == "__main__":
    unittest.main()
