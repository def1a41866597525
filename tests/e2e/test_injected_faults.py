"""e2r-config when a system call of its platform layer fails: each call made to fail on
purpose, one at a time, by the preloaded fault shim (fault_shim.cpp), in a whole session
that reaches it. For a call made many times the first call and a later one fail, each in a
session of its own. Every session checks what the user sees byte for byte, how long each
wait took, that the shim did inject the failure where meant, and that the tool ended with
status 0, nothing on standard error (sanitizer reports) and the terminal's settings as they
were before it started."""

import concurrent.futures
import queue
import time
import traceback
import unittest

import harness
from editor_support import (ADDRESS_IS_ERROR, ADDRESS_PROMPT, CHOICE_PROMPT, GETTING, INVALID,
                            NOT_STORED, SENDING, STORED, config_record, field_prompt, screen)
from expected import (BIND_ERROR, MENU, NO_MODULE, SEARCHING, assert_clean_end, echo, listing,
                      summary)
from fault_support import shim_missing, start_with_fault
from harness import ModuleHost, module_line

MODULE_IP = "192.168.7.50"
RECORD = config_record(ip=MODULE_IP, name="FAULTS", mac="0.8.220.1.2.50")
ROW = summary("FAULTS", MODULE_IP, "0.8.220.1.2.50")
NO_KEY = b"\r\nNo key can be read from the terminal: the tool ends.\r\n"

# The host name maps to the tool's second address, so a search whose own address comes
# from the name goes to 192.168.9.255, and one whose address comes from the interfaces
# (the first address of eth0) to 192.168.7.255.
BY_NAME, BY_INTERFACE = "192.168.9.255", "192.168.7.255"
HOSTS_BY_NAME = "127.0.0.1\tlocalhost\n192.168.9.33\te2r-tool\n"
HOSTS_LOOPBACK_ONLY = "127.0.0.1\tlocalhost\n127.0.1.1\te2r-tool\n"

# Behaviour bounds, not measurements: a failed wait ends at once, a full one on time.
AT_ONCE = 0.5
QUIET_END = (2.9, 4.5)
FETCH_LIMIT = 1.6
STORE_WAIT = (2.9, 4.5)


class Session:
    """Drives one run through the terminal step by step, each step checking its exact
    output and timing. Steps name the outcome the injected failure should give."""

    def __init__(self, test, term, sim):
        self.test, self.term, self.sim = test, term, sim

    def eq(self, got, wanted, what):
        self.test.assertEqual(got, wanted, what)

    def within(self, seconds, bounds, what):
        self.test.assertTrue(bounds[0] <= seconds <= bounds[1], f"{what}: {seconds:.3f} s")

    def menu(self):
        self.eq(self.term.expect(MENU), MENU, "the menu")

    def banner_and_menu(self):
        out = self.term.expect(MENU)
        self.test.assertTrue(out.startswith(b"\n") and b"Ethernet to RS232" in out, out[:80])

    def received_since(self, mark):
        return [r for r in self.sim.received() if r.time > mark]

    def requests_since(self, mark):
        """What the module got since `mark`, once it has got something. A failed wait ends
        at once, maybe before the simulator has logged the request it got: its log is read
        until the request is there (or long past any delivery)."""
        deadline = time.monotonic() + 30
        while not (got := self.received_since(mark)) and time.monotonic() < deadline:
            time.sleep(0.05)
        return got

    def search(self, to=BY_NAME, listed=True, failed_wait=False):
        """Choice 1. `to`: where the search must go, or None: not sent (no message, the
        menu again). `failed_wait`: the wait fails, which ends the search at once."""
        mark = time.monotonic()
        self.term.press(b"1")
        if to is None:
            self.eq(self.term.expect(MENU), echo(b"1") + MENU, "search not sent")
            self.eq(self.received_since(mark), [], "nothing sent")
            return
        self.eq(self.term.expect(SEARCHING), echo(b"1") + SEARCHING, "search started")
        searching_at = self.term.matched_at
        self.eq(self.term.expect(MENU, timeout=15),
                (listing([ROW]) if listed else NO_MODULE) + MENU, "the listing")
        listed_at = self.term.began_at
        sent = self.requests_since(mark)
        self.eq([(r.dst, r.data) for r in sent][:1], [((to, 1021), b"\x76")], "the search")
        if failed_wait:
            self.within(listed_at - searching_at, (0, AT_ONCE), "failed search wait")
        else:
            replies = [r for r in self.sim.sent() if r.time > mark]
            self.within(listed_at - replies[-1].time, QUIET_END, "quiet end of the search")

    def fetch(self, outcome="screen"):
        """Choice 2 with the module's address typed. outcome: "screen" (the editor),
        "not sent" or "failed" (the error text at once), "refused" (the word read fails:
        the pause, ended by a key)."""
        mark = time.monotonic()
        self.term.press(b"2")
        self.eq(self.term.expect(ADDRESS_PROMPT), echo(b"2") + ADDRESS_PROMPT, "prompt")
        if outcome == "refused":
            # The read fails as soon as it is made, before anything is typed.
            self.eq(self.term.expect(INVALID), b"\r\n" + INVALID, "refused")
            self.term.press(b"x")
            self.menu()
            self.eq(self.received_since(mark), [], "nothing sent")
            return
        typed = MODULE_IP.encode()
        self.term.type_line(typed + b"\r")
        if outcome == "not sent":
            self.eq(self.term.expect(MENU), typed + b"\n\r\n" + ADDRESS_IS_ERROR + MENU,
                    "fetch not sent")
            self.within(self.term.matched_at - self.term.began_at, (0, AT_ONCE), "no wait")
            self.eq(self.received_since(mark), [], "nothing sent")
            return
        self.eq(self.term.expect(GETTING), typed + b"\n\r\n" + GETTING, "fetch started")
        getting_at = self.term.matched_at
        if outcome == "failed":
            self.eq(self.term.expect(MENU), ADDRESS_IS_ERROR + MENU, "fetch failed")
            self.within(self.term.began_at - getting_at, (0, AT_ONCE), "failed fetch wait")
        else:
            self.eq(self.term.expect(CHOICE_PROMPT), screen(RECORD), "the editor")
            self.within(self.term.matched_at - getting_at, (0, FETCH_LIMIT), "fetch wait")
        self.eq([(r.dst, r.data) for r in self.requests_since(mark)][:1],
                [((MODULE_IP, 1021), b"\x88")], "the fetch request")

    def store(self, acknowledged=True, failed_wait=False):
        self.term.press(b"S")
        self.eq(self.term.expect(SENDING), b"S\r\n" + SENDING, "store started")
        sending_at = self.term.matched_at
        if acknowledged:
            self.eq(self.term.expect(MENU), STORED + MENU, "stored")
            self.within(self.term.began_at - sending_at, (0, AT_ONCE), "store wait")
            return
        self.eq(self.term.expect(CHOICE_PROMPT, timeout=10), NOT_STORED + screen(RECORD),
                "not stored")
        waited = self.term.began_at - sending_at
        self.within(waited, (0, AT_ONCE) if failed_wait else STORE_WAIT, "store wait")

    def rename_refused(self):
        """Key 0 in the editor, and no word can be read: refused, the screen again."""
        self.term.press(b"0")
        prompt = field_prompt(b"0", RECORD)
        self.eq(self.term.expect(INVALID), b"0\r\n" + prompt + b"\r\n" + INVALID, "refused")
        self.term.press(b"x")
        self.eq(self.term.expect(CHOICE_PROMPT), screen(RECORD), "the screen again")

    def cancel(self):
        self.term.press(b"q")
        self.eq(self.term.expect(MENU), b"q\r\n" + MENU, "cancel")

    def keys(self, keys):
        """Keys at the menu that the filter drops: nothing written."""
        self.term.press(keys)
        self.eq(self.term.read_for(0.3), b"", f"keys {keys!r}")

    def quit(self, shown=True):
        self.term.press(b"q")
        self.eq(self.term.rest(), echo(b"q") if shown else b"", "the end")

    def no_key(self, after=b""):
        """A key read fails: the tool's own ending."""
        self.eq(self.term.rest(), after + NO_KEY, "the no-key ending")


def steps(*names_and_options):
    """A session's steps: names of Session methods, or (name, keyword options)."""
    out = []
    for step in names_and_options:
        name, options = (step, {}) if isinstance(step, str) else step
        out.append((name, options))
    return out


# (case, fault, hosts file, steps). Counts run over the whole session: in a session of
# fetches and stores the sends are fetch 1, store 2, fetch 3, store 4.
CASES = [
    # -- the endpoint: one call each, at the start
    ("socket fails", "socket:1:EMFILE", None, "bind message"),
    ("setsockopt fails", "setsockopt:1:ENOPROTOOPT", None, "bind message"),
    ("bind fails", "bind:1:EACCES", None, "bind message"),
    # -- the own address: once per search; the interfaces stand in for the name
    ("gethostname, the first search", "gethostname:1:EFAULT", HOSTS_BY_NAME,
     steps(("search", {"to": BY_INTERFACE}), "search", "quit")),
    ("gethostname, a later search", "gethostname:2:ENAMETOOLONG", HOSTS_BY_NAME,
     steps("search", ("search", {"to": BY_INTERFACE}), "quit")),
    ("getaddrinfo, the first search", "getaddrinfo:1:EIO", HOSTS_BY_NAME,
     steps(("search", {"to": BY_INTERFACE}), "search", "quit")),
    ("getaddrinfo, a later search", "getaddrinfo:2:EIO", HOSTS_BY_NAME,
     steps("search", ("search", {"to": BY_INTERFACE}), "quit")),
    ("getifaddrs, the first search", "getifaddrs:1:ENOMEM", HOSTS_LOOPBACK_ONLY,
     steps(("search", {"to": None}), ("search", {"to": BY_INTERFACE}), "quit")),
    ("getifaddrs, a later search", "getifaddrs:2:ENOMEM", HOSTS_LOOPBACK_ONLY,
     steps(("search", {"to": BY_INTERFACE}), ("search", {"to": None}), "quit")),
    # -- sendto: the search is not sent, the fetch writes its error at once, the store
    # shows as not acknowledged after its whole wait
    ("sendto, the first search", "sendto:1:ENETUNREACH", HOSTS_BY_NAME,
     steps(("search", {"to": None}), "search", "quit")),
    ("sendto, a later search", "sendto:2:ENOBUFS", HOSTS_BY_NAME,
     steps("search", ("search", {"to": None}), "quit")),
    ("sendto, the first fetch", "sendto:1:EPERM", HOSTS_BY_NAME,
     steps(("fetch", {"outcome": "not sent"}), "fetch", "cancel", "quit")),
    ("sendto, a later fetch", "sendto:3:ENOBUFS", HOSTS_BY_NAME,
     steps("fetch", "store", ("fetch", {"outcome": "not sent"}), "quit")),
    ("sendto, the first store", "sendto:2:ENOBUFS", HOSTS_BY_NAME,
     steps("fetch", ("store", {"acknowledged": False}), "cancel", "quit")),
    ("sendto, a later store", "sendto:4:EPERM", HOSTS_BY_NAME,
     steps("fetch", "store", "fetch", ("store", {"acknowledged": False}), "cancel", "quit")),
    # -- poll in a datagram wait: a failure is a limit that passed; an interruption by a
    # signal changes nothing
    ("poll fails, the search wait", "poll_wait:1:ENOMEM", HOSTS_BY_NAME,
     steps(("search", {"listed": False, "failed_wait": True}), "quit")),
    ("poll fails, the first fetch wait", "poll_wait:1:EINVAL", HOSTS_BY_NAME,
     steps(("fetch", {"outcome": "failed"}), "quit")),
    ("poll fails, a later store wait", "poll_wait:2:ENOMEM", HOSTS_BY_NAME,
     steps("fetch", ("store", {"acknowledged": False, "failed_wait": True}), "cancel",
           "quit")),
    ("poll fails, a later search wait", "poll_wait:3:ENOMEM", HOSTS_BY_NAME,
     steps("fetch", "store", ("search", {"listed": False, "failed_wait": True}), "quit")),
    ("poll interrupted, the first search wait", "poll_wait:1:EINTR", HOSTS_BY_NAME,
     steps("search", "quit")),
    ("poll interrupted, a later store wait", "poll_wait:2:EINTR", HOSTS_BY_NAME,
     steps("fetch", "store", "quit")),
    # -- poll for the rest of an escape sequence (a lone Escape at the menu)
    ("poll fails, the first Escape", "poll_key:1:ENOMEM", None,
     steps(("keys_then_no_key", {"keys": b"\x1b"}))),
    ("poll fails, a later Escape", "poll_key:2:ENOMEM", None,
     steps(("keys", {"keys": b"\x1b"}), ("keys_then_no_key", {"keys": b"\x1b"}))),
    ("poll interrupted, the first Escape", "poll_key:1:EINTR", None,
     steps(("keys", {"keys": b"\x1b"}), "quit")),
    # -- recvfrom: in the search and the store a fresh wait, in the fetch not received
    ("recvfrom, the search's reply", "recvfrom:1:ENOMEM", HOSTS_BY_NAME,
     steps("search", "quit")),
    ("recvfrom, the first fetch", "recvfrom:1:ENOMEM", HOSTS_BY_NAME,
     steps(("fetch", {"outcome": "failed"}), "quit")),
    ("recvfrom, a later store", "recvfrom:2:ENOBUFS", HOSTS_BY_NAME,
     steps("fetch", "store", "quit")),
    ("recvfrom, a later fetch", "recvfrom:3:ENOMEM", HOSTS_BY_NAME,
     steps("fetch", "store", ("fetch", {"outcome": "failed"}), "quit")),
    # -- the terminal: no key can be read, and the tool ends by itself
    ("open of /dev/tty fails", "open_tty:1:ENXIO", None, "no key at the menu"),
    ("tcgetattr fails, the terminal's probe", "tcgetattr:1:EIO", None, "no key at the menu"),
    ("tcgetattr fails, the first key read", "tcgetattr:2:EIO", None, "no key at the menu"),
    ("tcsetattr fails, the first key read", "tcsetattr:1:EIO", None, "no key at the menu"),
    ("read of the terminal fails, the first key", "read_tty:1:EIO", None, "no key at the menu"),
    # The read after "x" fails as soon as it is made.
    ("read of the terminal fails, a later key", "read_tty:2:EIO", None,
     steps(("keys_then_no_key", {"keys": b"x"}))),
    ("read of the terminal interrupted, the first key", "read_tty:1:EINTR", HOSTS_BY_NAME,
     steps("search", "quit")),
    ("tcgetattr fails, a later key read", "tcgetattr:4:EIO", HOSTS_BY_NAME,
     steps(("search_then_no_key", {}))),
    # -- holding keys during a wait fails: the wait is the same, keys stay in the terminal
    ("tcgetattr fails, holding keys in the search", "tcgetattr:3:EIO", HOSTS_BY_NAME,
     steps("search", "quit")),
    ("tcsetattr fails, holding keys in the search", "tcsetattr:3:EIO", HOSTS_BY_NAME,
     steps("search", "quit")),
    ("read of the terminal fails while keys are held", "read_tty:2:EIO", HOSTS_BY_NAME,
     steps(("search_typing_quit", {}))),
    # -- restoring the settings fails: tried again, and the terminal ends as it began
    ("tcsetattr fails, the restore after a key read", "tcsetattr:2:EIO", HOSTS_BY_NAME,
     steps("fetch", "cancel", "quit")),
    ("tcsetattr fails, the restore after the search", "tcsetattr:4:EIO", HOSTS_BY_NAME,
     steps("search", "fetch", "cancel", "quit")),
    ("tcsetattr fails, the restore after the quit key", "tcsetattr:2:EIO", None,
     steps("quit")),
    # -- reading words from standard input
    ("read of standard input fails, the first word", "read_stdin:1:EIO", HOSTS_BY_NAME,
     steps(("fetch", {"outcome": "refused"}), "quit")),
    ("read of standard input interrupted, the first word", "read_stdin:1:EINTR",
     HOSTS_BY_NAME, steps("fetch", "cancel", "quit")),
    ("read of standard input fails, a later word", "read_stdin:2:EIO", HOSTS_BY_NAME,
     steps("fetch", "rename_refused", "cancel", "quit")),
    # -- writing to standard output
    ("write fails, the banner and menu", "write_stdout:1:EIO", None, "banner lost"),
    ("write interrupted, the banner and menu", "write_stdout:1:EINTR", None,
     steps("quit")),
    ("write short, the banner and menu", "write_stdout:1:SHORT", None, steps("quit")),
    ("write fails, a later listing", "write_stdout:3:EIO", HOSTS_BY_NAME, "listing lost"),
]


@harness.skip_unless_ready(harness.TOOL, harness.SIM)
@unittest.skipIf(shim_missing() is not None, shim_missing() or "")
class InjectedFaultTest(unittest.TestCase):
    # The sessions run this many at a time, each in a network and simulator of its own
    # while it runs.
    WORKERS = 4

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.hosts = []
        try:
            for _ in range(cls.WORKERS):
                net = harness.Network(
                    module_hosts=(ModuleHost((MODULE_IP + "/24", "192.168.9.50/24")),),
                    tool_extra_addresses=("192.168.9.33/24",), hosts=HOSTS_BY_NAME)
                cls.hosts.append((net, None))
                sim = net.simulator([module_line(MODULE_IP, config=RECORD.hex(),
                                                 search_copies=1)], duration=900)
                cls.hosts[-1] = (net, sim)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for net, sim in cls.hosts:
            if sim is not None:
                sim.stop()
            net.close()
        super().tearDownClass()

    def run_case(self, host, fault, hosts, plan):
        net, sim = host
        net.set_hosts(hosts or HOSTS_BY_NAME)
        term, log = start_with_fault(net, fault)
        try:
            session = Session(self, term, sim)
            if plan == "bind message":
                self.assertEqual(term.rest(), BIND_ERROR)
            elif plan == "no key at the menu":
                session.banner_and_menu()
                session.no_key()
            elif plan == "banner lost":
                # The first write fails: banner and menu are lost, the tool goes on.
                term.press(b"q")
                self.assertEqual(term.rest(), echo(b"q"))
            elif plan == "listing lost":
                session.banner_and_menu()
                term.press(b"1")
                self.assertEqual(term.expect(SEARCHING), echo(b"1") + SEARCHING)
                # The listing and the menu go in the third write: lost; the tool waits.
                term.wait_until(term.in_key_read, timeout=10, what="the menu's key read")
                self.assertEqual(term.output[term.pos:], b"")
                session.quit()
            else:
                session.banner_and_menu()
                for name, options in plan:
                    step = getattr(self, "step_" + name, None)
                    if step is not None:
                        step(session, **options)
                    else:
                        getattr(session, name)(**options)
            assert_clean_end(self, term)
        finally:
            term.close()
        self.assertEqual(log.injected(), [tuple(self.expected_injection(fault))],
                         "the failure was injected once, where meant")

    @staticmethod
    def expected_injection(fault):
        call, n, error = fault.split(":")
        return call, int(n), error

    # Steps that need more than one Session method.

    def step_keys_then_no_key(self, session, keys):
        session.term.press(keys)
        session.no_key()

    def step_search_then_no_key(self, session):
        session.term.press(b"1")
        self.assertEqual(session.term.expect(SEARCHING), echo(b"1") + SEARCHING)
        session.no_key(after=listing([ROW]) + MENU)

    def step_search_typing_quit(self, session):
        # "q" typed during the wait: the held read fails, the key stays in the terminal's
        # queue and the menu after the listing takes it.
        term = session.term
        term.press(b"1")
        self.assertEqual(term.expect(SEARCHING), echo(b"1") + SEARCHING)
        term.wait_until(term.holding_keys, timeout=2.5, what="keys held in the wait")
        term.send(b"q")
        self.assertEqual(term.rest(), listing([ROW]) + MENU + echo(b"q"))

    def test_each_call_fails_once(self):
        free = queue.Queue()
        for host in self.hosts:
            free.put(host)

        def run(case):
            host = free.get()
            try:
                self.run_case(host, *case[1:])
                return None
            except Exception:  # reported below, in the test's own thread
                return traceback.format_exc()
            finally:
                free.put(host)

        with concurrent.futures.ThreadPoolExecutor(self.WORKERS) as pool:
            failures = list(pool.map(run, CASES))
        for (case, fault, _, _), failure in zip(CASES, failures):
            with self.subTest(case, fault=fault):
                if failure:
                    self.fail(failure)


if __name__ == "__main__":
    unittest.main()
