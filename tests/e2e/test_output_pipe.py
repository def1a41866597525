"""e2r-config with standard output a pipe whose reader goes away (`e2r-config | head -3`, a
log viewer closed): the writes that follow fail, the tool goes on without output and ends
with status 0 and the terminal's settings as it found them. The tool is started with
SIGPIPE at its default disposition, checked on the very process that becomes the tool."""

import itertools
import os
import select
import shlex
import signal
import time
import unittest

import harness
from expected import MENU, assert_clean_end
from fault_support import tool_command

_runs = itertools.count(1)


def signal_masks(status_text):
    """The SigIgn and SigCgt masks of a /proc/<pid>/status text, as integers."""
    masks = {}
    for line in status_text.splitlines():
        name, _, value = line.partition(":")
        if name in ("SigIgn", "SigCgt"):
            masks[name] = int(value.strip(), 16)
    return masks


def has_signal(mask, signum):
    return bool(mask >> (signum - 1) & 1)


class PipeReader:
    """The reading end of a named pipe that the tool's standard output is redirected to."""

    def __init__(self, path):
        # Opened first and without blocking, so that the tool's shell opens the writing end
        # at once.
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.data = b""

    def expect(self, wanted, timeout=harness.DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while wanted not in self.data:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {wanted!r} on the pipe; got {self.data!r}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                chunk = os.read(self.fd, 65536)
                if not chunk:
                    raise AssertionError(f"the pipe ended before {wanted!r}; got {self.data!r}")
                self.data += chunk
        return self.data

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


@harness.skip_unless_ready(harness.TOOL)
@harness.not_under_wine("Windows has no SIGPIPE, and the harness gives the Windows run no "
                        "standard output of the test's choosing")
class OutputPipeTest(harness.NetworkCase):
    def start(self, reader_gone_at_start):
        """The tool with standard output on a named pipe. Its shell records its own signal
        dispositions just before it becomes the tool, and returns them with the run and,
        while the reader is there, the reader. With `reader_gone_at_start` the shell opens
        the pipe itself, its writing end on standard output, and closes its reading end:
        the tool's first write already has no reader."""
        fifo = self.net.tmpdir / f"output-{next(_runs)}.fifo"
        os.mkfifo(fifo)
        dispositions = fifo.with_suffix(".status")
        path = shlex.quote(str(fifo))
        before = f"cat /proc/$$/status > {shlex.quote(str(dispositions))};"
        if reader_gone_at_start:
            reader = None
            before += f" exec 3<> {path}; exec > {path}; exec 3<&-;"
            redirect = ""
        else:
            reader = PipeReader(fifo)
            self.addCleanup(reader.close)
            redirect = f"> {path}"
        term = harness.Terminal(tool_command(self.net, before=before, redirect=redirect), True,
                                None, self.net.tmpdir)
        self.addCleanup(term.close)
        return term, dispositions, reader

    def test_the_tool_outlives_the_reader_of_its_output(self):
        cases = [  # (case, reader gone at the start, keys pressed without it, one per key read)
            ("no reader from the start: the banner is the first write that fails", True,
             [b"q"]),
            ("the reader goes after the menu: the quitting key's echo fails", False, [b"q"]),
            ("the reader goes after the menu: a search's messages, the menu and the "
             "quitting key's echo fail", False, [b"1", b"q"]),
        ]
        for case, reader_gone_at_start, keys in cases:
            with self.subTest(case):
                term, dispositions, reader = self.start(reader_gone_at_start)
                if reader is not None:
                    self.assertTrue(reader.expect(MENU).endswith(MENU))
                    reader.close()
                # At its first key read the tool's shell has long written the dispositions.
                term.wait_key_read(timeout=10)
                # The disposition the tool was started with: SIGPIPE neither ignored nor
                # caught, so that a tool which left it so would die of the first write.
                masks = signal_masks(dispositions.read_text())
                self.assertFalse(has_signal(masks["SigIgn"], signal.SIGPIPE), masks)
                self.assertFalse(has_signal(masks["SigCgt"], signal.SIGPIPE), masks)
                for key in keys:
                    # Without output the key read is seen on the terminal's settings alone.
                    term.press(key, timeout=10)
                    if key == b"1":
                        # Past that key read: the next one is the menu's after the search.
                        term.wait_until(term.holding_keys, what="keys held in the search")
                assert_clean_end(self, term)
                self.assertEqual(term.output, b"", "nothing reaches the terminal itself")

if __name__ == "__main__":
    unittest.main()
