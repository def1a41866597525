"""The steps that bring e2r-config from its main menu into each kind of wait, for the tests
that do something to the tool while it waits there (a fatal signal, a hang-up). A key read
holds the terminal in raw mode; a word read runs with the terminal's own settings; a
datagram wait holds typed keys back (no echo, no line editing) until its limit."""

from editor_support import ADDRESS_PROMPT, CHOICE_PROMPT, GETTING, PAUSE_END, SENDING
from expected import SEARCHING

# Every place, and how long its wait lasts at most (0: a wait for input, without end).
LIMITS = {
    "at_menu_key": 0,     # the main menu's key read
    "at_editor_key": 0,   # the editor's key read, after a fetch
    "at_pause": 0,        # "Press any key to continue...", after a refused address
    "at_word_prompt": 0,  # the module address prompt
    "in_search_wait": 3,  # the search's 3 quiet seconds
    "in_fetch_wait": 1,   # a fetch that no module answers
    "in_store_wait": 3,   # a store that the module never acknowledges
}
PLACES = tuple(LIMITS)
KEY_READS = ("at_menu_key", "at_editor_key", "at_pause")


class WaitPlaces:
    """`answering`: a module address that answers a fetch and never acknowledges a store;
    `silent`: one that answers no fetch."""

    def __init__(self, answering, silent):
        self.answering = answering.encode()
        self.silent = silent.encode()

    def enter(self, place, expect, press, send):
        """Brings the tool from its menu to `place`: `expect` waits for a text of the
        tool's, `press` sends keys once it waits for a key, `send` types a word on its
        standard input (a second terminal may stand in for the output and the words).
        Returns the wait's limit in seconds. The wait may not have begun yet: settle."""
        steps = {
            "at_menu_key": [],
            "at_editor_key": [(press, b"2"), (expect, ADDRESS_PROMPT),
                              (send, self.answering + b"\r"), (expect, CHOICE_PROMPT)],
            "at_pause": [(press, b"2"), (expect, ADDRESS_PROMPT), (send, b"1.2.3\r"),
                         (expect, PAUSE_END)],
            "at_word_prompt": [(press, b"2"), (expect, ADDRESS_PROMPT)],
            "in_search_wait": [(press, b"1"), (expect, SEARCHING)],
            "in_fetch_wait": [(press, b"2"), (expect, ADDRESS_PROMPT),
                              (send, self.silent + b"\r"), (expect, GETTING)],
            "in_store_wait": [(press, b"2"), (expect, ADDRESS_PROMPT),
                              (send, self.answering + b"\r"), (expect, CHOICE_PROMPT),
                              (press, b"s"), (expect, SENDING)],
        }[place]
        for step, data in steps:
            # Texts are awaited without their line end, which a terminal with output
            # post-processing on shows as "\r\r\n".
            step(data.rstrip(b"\r\n") if step is expect else data)
        return LIMITS[place]


def settle(term, place):
    """Waits until the tool on `term` is in the wait of `place`: in a datagram wait, until
    it holds typed keys back; at a key read, until it is blocked in it; at a word read,
    until the terminal has its own settings again."""
    if LIMITS[place]:
        term.wait_until(term.holding_keys, timeout=2.5, what="keys held in the wait")
    elif place in KEY_READS:
        term.wait_key_read()
    else:
        term.wait_until(lambda: term.attrs() == term.attrs_before, what="the word read")
