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

    def __init__(self, directory):
        self.path = directory / f"output-{next(_runs)}.fifo"
        os.mkfifo(self.path)
        # Opened first and without blocking, so that the tool's shell opens the writing end
        # at once.
        self.fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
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
    def start(self, pipe):
        """The tool with standard output on `pipe`; its shell records its own signal
        dispositions just before it becomes the tool."""
        dispositions = pipe.path.with_suffix(".status")
        before = f"cat /proc/$$/status > {shlex.quote(str(dispositions))};"
        redirect = f"> {shlex.quote(str(pipe.path))}"
        term = harness.Terminal(tool_command(self.net, before=before, redirect=redirect), True,
                                None, self.net.tmpdir)
        self.addCleanup(term.close)
        return term, dispositions

    def test_the_tool_outlives_the_reader_of_its_output(self):
        cases = [  # (case, the keys pressed after the reader has gone)
            ("the quitting key's echo is the first write that fails", [b"q"]),
            ("a search's messages and the menu fail, then the quitting key's echo",
             [b"1", b"q"]),
        ]
        for case, keys in cases:
            with self.subTest(case):
                pipe = PipeReader(self.net.tmpdir)
                self.addCleanup(pipe.close)
                term, dispositions = self.start(pipe)
                self.assertTrue(pipe.expect(MENU).endswith(MENU))
                # The disposition the tool was started with: SIGPIPE neither ignored nor
                # caught, so that a tool which left it so would die of the first write.
                masks = signal_masks(dispositions.read_text())
                self.assertFalse(has_signal(masks["SigIgn"], signal.SIGPIPE), masks)
                self.assertFalse(has_signal(masks["SigCgt"], signal.SIGPIPE), masks)
                pipe.close()
                for key in keys:
                    # Without output the key read is seen on the terminal's settings alone.
                    term.press(key, timeout=10)
                assert_clean_end(self, term)
                self.assertEqual(term.output, b"", "nothing reaches the terminal itself")


if __name__ == "__main__":
    unittest.main()
