"""e2r-config on a hostile network: 300 modules answering one search in one burst, a flood
of junk datagrams from several senders during the search, the fetch and the store wait, and
module names holding every byte value, escape sequences included. All inside private
network namespaces (see harness.py)."""

import dataclasses
import random
import re
import time
import unittest

import harness
from editor_support import (ADDRESS_IS_ERROR, ADDRESS_PROMPT, GETTING, NOT_STORED, SENDING,
                            STORED)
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
TARGET_WORD = b"192.168.7.50"  # the flooded module's address, typed at every prompt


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


def tool_host_drops(net):
    """Datagrams the kernel dropped in the tool host so far: those the tool's full socket
    queue refused (the Udp InErrors, which count RcvbufErrors) and those its interfaces
    dropped before they reached a socket (a full backlog when the receiving side falls
    behind)."""
    udp = harness.udp_counters(net)
    dev = net.run_in(net.tool_ns, ["cat", "/proc/net/dev"]).stdout.decode()
    dropped = 0
    for line in dev.splitlines()[2:]:
        counts = line.split(":", 1)[1].split()
        dropped += int(counts[2]) + int(counts[3]) + int(counts[4])  # errs, drop, fifo
    return udp["InErrors"] + dropped


def delivered(request, sent, reply, limit, drops):
    """Whether the tool must have taken `reply` (a record of the simulator's log, or None
    when none was sent): the kernel dropped nothing in the tool host during the exchange,
    and the simulator, sending the flood before it, never paused for half the wait's
    `limit` (a simulator starved of the CPU that long, which load can do, may let the wait
    end by the rules)."""
    if reply is None or drops:
        return False
    times = [request.time] + [r.time for r in sent[:sent.index(reply) + 1]]
    return max(b - a for a, b in zip(times, times[1:])) < limit / 2


# Attempts at an exchange whose reply the kernel may drop under the flood: under Wine,
# whose receive path is slow, most of a flood is dropped, the reply of about every second
# fetch with it.
ATTEMPTS = 5


@harness.skip_unless_ready(harness.TOOL, harness.SIM)
class JunkFloodTest(HostileNetworkCase):
    """The flood runs before every reply. However much of it the kernel drops for a full
    queue (more on a loaded machine), the tool must list, show and report only what its
    module sent, take the reply whenever it was delivered, and answer the next key at
    once."""

    def assert_flood(self, sent, what):
        junk = [r for r in sent if r.data is None]
        self.assertGreaterEqual(len(junk), FLOOD, what)
        self.assertEqual({r.length for r in junk}, set(range(1501)), what)
        self.assertEqual({r.src[0] for r in junk}, set(JUNK_SENDERS), what)
        self.assertEqual({r.dst for r in junk}, {TOOL}, what)
        return junk

    def exchange(self, sim, term, key, answers, word, request_data):
        """Presses `key` (typing `word` for the prompt it opens, see words) and returns
        what the tool wrote up to one of `answers`, the simulator's request record, what
        it sent after it, and whether the kernel dropped anything meanwhile."""
        drops_before = tool_host_drops(self.net)
        received_before = len(sim.received())
        pattern = re.compile(b"|".join(re.escape(answer) for answer in answers))
        out = self.press_answered(term, key, pattern, timeout=60, word=word)
        drops = tool_host_drops(self.net) - drops_before
        log = sim.log()
        self.assertEqual(len([r for r in log if r.direction == "rx"]), received_before + 1,
                         "one request")
        request, sent = exchanges(log)[-1]
        self.assertEqual((request.src, request.dst, request.data[:1]),
                         (TOOL, ("192.168.7.50", 1021), request_data[:1]))
        self.assertEqual(request.data, request_data)
        self.assert_flood(sent, f"flood before the reply to {key!r}")
        from_module = [r for r in sent if r.src == ("192.168.7.50", 1021) and r.data]
        return out, request, sent, (from_module[-1] if from_module else None), drops

    def fetch(self, sim, term, record):
        """Choice 2 for the target until its screen, showing `record`, comes (the reply may
        be dropped); every attempt is judged by what was delivered."""
        shown = echo(b"2") + ADDRESS_PROMPT + b"\r\n" + GETTING + config_screen(record.pack())
        not_received = echo(b"2") + ADDRESS_PROMPT + b"\r\n" + GETTING + ADDRESS_IS_ERROR + MENU
        for attempt in range(ATTEMPTS):
            out, request, sent, reply, drops = self.exchange(
                sim, term, b"2", [SCREEN_END, ADDRESS_IS_ERROR + MENU], TARGET_WORD, b"\x88")
            self.assertIn(out, (shown, not_received), f"attempt {attempt + 1}")
            if out == shown:
                # Only the module's own reply fills the screen, never a stranger's junk.
                self.assertEqual(reply.data, record.pack())
                return True
            self.assertFalse(delivered(request, sent, reply, 1.0, drops),
                             f"reply {reply} delivered ({drops} drops) but not taken")
        return False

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
        ], duration=600)
        # Every word typed is the target's address, also as its new name, so that the
        # words stay in step whichever exchange has to be tried again.
        term = start_at_menu(self, **self.words(*[TARGET_WORD] * (4 * ATTEMPTS)))

        with self.subTest("search"):
            drops_before = tool_host_drops(self.net)
            listed, listed_at = search(term)
            drops = tool_host_drops(self.net) - drops_before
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
            target_reply = [r for r in sent if r.src[0] == "192.168.7.50"][-1]
            if delivered(request, sent, target_reply, 3.0, drops):
                self.assertEqual(rows[-1], target)
                self.assertEqual(count, 2 + junk_replies)
            else:
                # The kernel dropped some of the flood: fewer junk rows, and the target's
                # reply, which came last, may be among them (a slower receiver, as under
                # Wine or on a loaded machine, drops more).
                self.assertLessEqual(count, 2 + junk_replies)
                self.assertTrue(rows[-1] == target or target[1:] not in [r[1:] for r in rows],
                                f"{drops} datagrams dropped; rows {rows[-3:]}")
            assert_quiet_end(self, listed_at, sent[-1].time)

        # The steps after a fetch need the editor; those after the store need the menu.
        with self.subTest("fetch"):
            fetched = self.fetch(sim, term, record)
            if not fetched:
                self.skipTest(f"the kernel dropped the reply in all {ATTEMPTS} fetches")

        edited = dataclasses.replace(record, name=TARGET_WORD)
        with self.subTest("store"):
            if not fetched:
                self.skipTest("no fetch came through")
            out = self.press_answered(term, b"0", SCREEN_END, word=TARGET_WORD)
            self.assertTrue(out.endswith(config_screen(edited.pack())), out)
            stored = b"s\r\n" + SENDING + STORED + MENU
            not_stored = b"s\r\n" + SENDING + NOT_STORED + config_screen(edited.pack())
            for attempt in range(ATTEMPTS):
                out, request, sent, ack, drops = self.exchange(
                    sim, term, b"s", [MENU, SCREEN_END], None, b"\x9a" + edited.pack())
                self.assertIn(out, (stored, not_stored), f"attempt {attempt + 1}")
                if out == stored:
                    # Only the module's acknowledgement counts, never a stranger's junk.
                    self.assertEqual(ack.data, b"\xab")
                    break
                self.assertFalse(delivered(request, sent, ack, 3.0, drops),
                                 f"acknowledgement {ack} delivered ({drops} drops) but not "
                                 f"taken")
            else:
                term.press(b"q")
                term.expect(MENU)
                self.skipTest(f"the kernel dropped the acknowledgement in all {ATTEMPTS} "
                              f"stores")

        with self.subTest("fetch after the store shows the module's new record"):
            # The module took the record with the first store, acknowledged or not.
            if not fetched:
                self.skipTest("no fetch came through")
            if not self.fetch(sim, term, edited):
                self.skipTest(f"the kernel dropped the reply in all {ATTEMPTS} fetches")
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
                replies_before = len(sim.sent())
                term.press(b"2" + self.typed_word(ip.encode()))
                out = term.expect(SCREEN_END)
                # The simulator logs a reply after sending it: under load the tool's screen
                # can come first.
                log = sim.wait_log(lambda log: sum(r.direction == "tx" for r in log)
                                   > replies_before, what=f"the reply to the fetch of {ip}")
                config = [r for r in log if r.direction == "tx"][replies_before]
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
