"""e2r-config on a hostile network: 300 modules answering one search in one burst, a flood
of junk datagrams from several senders during the search, the fetch and the store wait, and
module names holding every byte value, escape sequences included. All inside private
network namespaces (see harness.py)."""

import dataclasses
import random
import time
import unittest

import harness
from editor_support import ADDRESS_PROMPT, GETTING, SENDING, STORED
from expected import (MENU, assert_quiet_end, echo, listing, quit_cleanly, search,
                      shown_name, start_at_menu)
from harness import ModuleHost, module_line
from hostile_support import SCREEN_END, config_screen, forbidden_bytes, listing_rows
from records import Record

TOOL = ("192.168.7.33", 1022)
# "Promptly": the next key is answered well within this, however long the flood was.
PROMPT_ANSWER = 2.0

LOCAL_ADDRESSES = tuple(f"192.168.7.{n}" for n in range(50, 80))
MANY = 300
MANY_ADDRESSES = tuple(f"10.7.{1 + i // 250}.{1 + i % 250}" for i in range(MANY))

FLOOD = 20000  # junk datagrams before each reply: every length 0..1500, over 13 times
JUNK_SENDERS = ("192.168.7.60", "192.168.7.61", "192.168.7.62", "192.168.7.63")
FLOOD_DROPS_THE_REPLY = ("under Wine the receive path is slow enough that most of a flood is "
                         "dropped for a full socket queue, the module's reply often with it; "
                         "the fetch then ends as not received, and the editor steps after it "
                         "need the fetch")


def exchanges(log):
    """The simulator's log cut into exchanges: each request it received with the datagrams
    it sent after it, in order."""
    out = []
    for record in log:
        if record.direction == "rx":
            out.append((record, []))
        elif out:
            out[-1][1].append(record)
    return out


class HostileNetworkCase(harness.NetworkCase):
    # The 300 addresses lie outside the tool's subnet: replies from them reach the tool
    # directly, the module host's own 192.168.7.0/24 address carries the route.
    network_options = dict(module_hosts=(ModuleHost(
        tuple(a + "/24" for a in LOCAL_ADDRESSES) + tuple(a + "/16" for a in MANY_ADDRESSES)),))

    def words(self, *words):
        """Start options for a run that takes `words` from standard input: a file. Under
        Wine, whose console gets no keys when standard input is redirected, each word is
        typed right after the key that opens its prompt instead (typed_word)."""
        if harness.WINE:
            return {}
        return {"stdin": self.stdin_file(b"".join(word + b"\n" for word in words))}

    def typed_word(self, word):
        """What is typed after the key that opens the prompt for `word` (see words)."""
        return word + b"\r" if harness.WINE else b""

    def press_answered(self, term, key, answer, timeout=harness.DEFAULT_TIMEOUT, word=None):
        """Presses `key` (and types `word` for the prompt it opens, see typed_word) and
        returns what follows up to `answer`, checking that the key was taken promptly: its
        echo is on the screen within PROMPT_ANSWER."""
        term.wait_key_read()
        pressed_at = time.monotonic()
        term.send(key + (self.typed_word(word) if word is not None else b""))
        out = term.expect(answer, timeout)
        self.assertTrue(out.startswith(key), out[:100])
        self.assertLess(term.began_at - pressed_at, PROMPT_ANSWER, f"key {key!r} taken late")
        return out


@harness.skip_unless_ready(harness.TOOL, harness.SIM)
class BurstOf300Test(HostileNetworkCase):
    def test_300_replies_in_one_burst(self):
        # File order is the order of sending; shuffled, so a listing sorted by address or
        # name would show.
        order = list(MANY_ADDRESSES)
        random.Random(300).shuffle(order)
        sim = self.start_simulator([module_line(ip, name=f"BURST-{n:03d}") for n, ip in
                                    enumerate(order)], duration=120)
        term = start_at_menu(self)
        listed, listed_at = search(term)

        replies = [r for r in sim.sent() if r.dst == TOOL]
        self.assertEqual(len(replies), MANY)
        self.assertLess(replies[-1].time - replies[0].time, 1.0, "not one burst")
        self.assertEqual([r.data[:16] for r in replies[:3]],
                         [f"BURST-{n:03d}".encode().ljust(16) for n in range(3)])
        # Exactly the first 255 in the order they were sent; the other 45 are not stored
        # but do count as traffic: the quiet 3 s are counted from the very last one.
        self.assertEqual(listed, listing([r.data for r in replies[:255]]))
        self.assertTrue(listed.startswith(b"There are 255 Ethernet to RS232 modules in all."))
        assert_quiet_end(self, listed_at, replies[-1].time)
        quit_cleanly(self, term)


@harness.skip_unless_ready(harness.TOOL, harness.SIM)
class JunkFloodTest(HostileNetworkCase):
    def assert_flood(self, sent, what):
        junk = [r for r in sent if r.data is None]
        self.assertGreaterEqual(len(junk), FLOOD, what)
        self.assertEqual({r.length for r in junk}, set(range(1501)), what)
        self.assertEqual({r.src[0] for r in junk}, set(JUNK_SENDERS), what)
        self.assertEqual({r.dst for r in junk}, {TOOL}, what)
        return junk

    def test_flood_during_search_fetch_and_store(self):
        record = Record(name=b"FLOOD-TARGET".ljust(16), board_port=4001,
                        mac=(0, 8, 220, 9, 9, 9), remote="192.168.7.99", remote_port=5002,
                        baud=7, reserved=b"\xa5\x5a\x00")
        sim = self.start_simulator([
            module_line("192.168.7.51", name="BYSTANDER", mac="0.8.220.7.0.51"),
            # Junk from other addresses than the module's: by the protocol's rules a datagram
            # from the module's own address would be its reply.
            module_line("192.168.7.50", config=record.pack().hex(), junk=FLOOD,
                        junk_from=",".join(JUNK_SENDERS)),
        ], duration=300)
        term = start_at_menu(self, **self.words(b"192.168.7.50", b"STORED-BY-TOOL",
                                                b"192.168.7.50"))

        with self.subTest("search"):
            drops_before = harness.udp_counters(self.net)["RcvbufErrors"]
            listed, listed_at = search(term)
            drops = harness.udp_counters(self.net)["RcvbufErrors"] - drops_before
            request, sent = exchanges(sim.log())[0]
            self.assertEqual(request.data, b"\x76")
            junk = self.assert_flood(sent, "search")
            count, rows = listing_rows(listed)
            self.assertEqual(count, len(rows))
            # Both modules' replies are taken, in the order sent: the bystander's before
            # the flood, the target's after it. Junk that happens to be 26 bytes long is a
            # search reply by the protocol's rules and is listed between them.
            self.assertEqual(rows[0], (b"1", b"BYSTANDER       ", b"192.168.7.51",
                                       b"0.8.220.7.0.51"))
            target = (b"%d" % count, b"FLOOD-TARGET    ", b"192.168.7.50", b"0.8.220.9.9.9")
            junk_replies = sum(1 for r in junk if r.length == 26)
            if drops == 0:
                self.assertEqual(rows[-1], target)
                self.assertEqual(count, 2 + junk_replies)
            else:
                # The kernel dropped some of the flood for a full queue: fewer junk rows, and
                # the target's reply, which came last, may be among them (a slower receiver,
                # as under Wine, drops more).
                self.assertLessEqual(count, 2 + junk_replies)
                self.assertTrue(rows[-1] == target or target[1:] not in [r[1:] for r in rows],
                                f"{drops} datagrams dropped; rows {rows[-3:]}")
            assert_quiet_end(self, listed_at, sent[-1].time)

        with self.subTest("fetch"):
            harness.skip_under_wine(self, FLOOD_DROPS_THE_REPLY)
            # The key is taken at once after the search's flood.
            out = self.press_answered(term, b"2", SCREEN_END, timeout=60, word=b"192.168.7.50")
            self.assertEqual(out, echo(b"2") + ADDRESS_PROMPT + b"\r\n" + GETTING
                             + config_screen(record.pack()))
            request, sent = exchanges(sim.log())[1]
            self.assertEqual((request.src, request.dst, request.data),
                             (TOOL, ("192.168.7.50", 1021), b"\x88"))
            self.assert_flood(sent, "fetch")
            reply = sent[-1]
            self.assertEqual((reply.src, reply.data), (("192.168.7.50", 1021), record.pack()))
            self.assertLess(term.matched_at - reply.time, PROMPT_ANSWER)

        with self.subTest("store"):
            harness.skip_under_wine(self, FLOOD_DROPS_THE_REPLY)
            edited = dataclasses.replace(record, name=b"STORED-BY-TOOL".ljust(16))
            out = self.press_answered(term, b"0", SCREEN_END, word=b"STORED-BY-TOOL")
            self.assertTrue(out.endswith(config_screen(edited.pack())), out)
            out = self.press_answered(term, b"s", MENU, timeout=60)
            self.assertEqual(out, b"s\r\n" + SENDING + STORED + MENU)
            request, sent = exchanges(sim.log())[2]
            self.assertEqual((request.src, request.dst, request.data),
                             (TOOL, ("192.168.7.50", 1021), b"\x9a" + edited.pack()))
            self.assert_flood(sent, "store")
            self.assertEqual(sent[-1].data, b"\xab")
            self.assertLess(term.matched_at - sent[-1].time, PROMPT_ANSWER)

        with self.subTest("fetch after the store shows the module's new record"):
            harness.skip_under_wine(self, FLOOD_DROPS_THE_REPLY)
            out = self.press_answered(term, b"2", SCREEN_END, timeout=60, word=b"192.168.7.50")
            self.assertTrue(out.endswith(GETTING + config_screen(edited.pack())), out)
            self.assert_flood(exchanges(sim.log())[3][1], "second fetch")
            term.press(b"q")
            term.expect(MENU)

        # Junk listed as names is neutralised like every other name.
        self.assertEqual(forbidden_bytes(term.output), [])
        quit_cleanly(self, term)


# Every byte value 0..255, spread over 16 names, and names made of escape sequences that
# would retitle the window, clear the screen, ask the terminal to answer (input injection)
# or use the 8-bit C1 forms, plain and UTF-8 encoded.
SPREAD_NAMES = [bytes(range(16 * i, 16 * i + 16)) for i in range(16)]
ESCAPE_NAMES = [
    b"\x1b]0;PWN\x07\x1b[2J\x1b[H",
    b"\x1b[6n\x1bP$q\"p\x1b\\\x1b[c",
    b"\x9b2J\x9d0;X\x07\x90q\x9c\x1b",
    b"\xc2\x9b2J\xc2\x9d0;X\x07\r\n\t\x08",
    b"\x1b[31m\x1b(0lq\x1b)B\x0e\x0f\x7f",
]
assert all(len(name) <= 16 for name in ESCAPE_NAMES)
NAMES = SPREAD_NAMES + [name.ljust(16, b"\0") for name in ESCAPE_NAMES]


@harness.skip_unless_ready(harness.TOOL, harness.SIM)
class HostileNamesTest(HostileNetworkCase):
    def test_names_with_every_byte_value_never_reach_the_terminal_raw(self):
        self.assertEqual(set(b"".join(SPREAD_NAMES)), set(range(256)))
        addresses = LOCAL_ADDRESSES[:len(NAMES)]
        sim = self.start_simulator([module_line(ip, name_hex=name.hex()) for ip, name in
                                    zip(addresses, NAMES)])
        words = [word for ip in addresses for word in (ip.encode(), b"KEEP")]
        term = start_at_menu(self, **self.words(*words))

        with self.subTest("listing"):
            listed, _ = search(term)
            replies = [r.data for r in sim.sent() if r.dst == TOOL]
            self.assertEqual([r[:16] for r in replies], NAMES)
            self.assertEqual(listed, listing(replies))
            _, rows = listing_rows(listed)
            self.assertEqual([name for _, name, _, _ in rows],
                             [shown_name(name) for name in NAMES])

        for ip, name in zip(addresses, NAMES):
            with self.subTest("editor", name=name):
                term.press(b"2" + self.typed_word(ip.encode()))
                out = term.expect(SCREEN_END)
                config = sim.sent()[-1]
                self.assertEqual((config.src[0], config.data[:16]), (ip, name))
                self.assertEqual(out, echo(b"2") + ADDRESS_PROMPT + b"\r\n" + GETTING
                                 + config_screen(config.data))
                self.assertIn(b"\t 0: Change Module Name: " + shown_name(name) + b"\r\n", out)
                term.press(b"0" + self.typed_word(b"KEEP"))
                self.assertEqual(term.expect(b" New Module Name: "),
                                 b"0\r\n\r\n Old Module Name: " + shown_name(name) + b"\r\n"
                                 + b" New Module Name: ")
                term.expect(SCREEN_END)
                term.press(b"q")
                term.expect(MENU)

        self.assertEqual(forbidden_bytes(term.output), [])
        quit_cleanly(self, term)


if __name__ == "__main__":
    unittest.main()
