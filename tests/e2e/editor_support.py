"""What the end-to-end tests of the configuration editor share: the editor's screen and
texts byte for byte, a driver that walks the editor through the terminal while keeping its
own model of the record, and a sender of stray datagrams from an address that is no
module's. The record itself is built in records.py."""

import sys
import time

from expected import MENU, shown_name
# The record's builders (records.py); config_record and with_fields stay importable here.
from records import config_record, dotted, field, port, with_fields  # noqa: F401

# -- texts ----------------------------------------------------------------------------

ADDRESS_PROMPT = b"Input the module IP address: "
GETTING = b"Getting the module configuration ....\r\n"
ADDRESS_IS_ERROR = b"The IP address is error.\r\n"
SENDING = b"Sending the module configuration ....\r\n"
STORED = b"The module is set successfully.\r\n"
NOT_STORED = b"The module is not set successfully.\r\nPlease try again.\r\n"
CHOICE_PROMPT = b"Enter your choice: "
INVALID = b"\r\nInvalid input received - Input ignored.\r\nPress any key to continue...\r\n"
BROADCAST = (b"\r\nCan not use broadcast address - Input ignored.\r\n"
             b"Press any key to continue...\r\n")
ADDRESS_ERROR = b"\r\nAddress config error - Input ignored.\r\nPress any key to continue...\r\n"
PAUSE_END = b"Press any key to continue...\r\n"

MODE_TEXTS = {1: b"UDP Mode\r\n", 2: b"TCP Server Mode\r\n", 3: b"TCP Client Mode\r\n"}
BAUD_TEXTS = {0: b"1200.\r\n", 1: b"2400.\r\n", 2: b"4800.\r\n", 3: b"9600.\r\n",
              4: b"19200.\r\n", 5: b"38400.\r\n", 6: b"57600.\r\n", 7: b"115200.\r\n"}

STORE_CODE = b"\x9a"
FETCH_REQUEST = b"\x88"

# -- module records ------------------------------------------------------------------

# A name of control bytes, an escape sequence among them, as a module may hold it.
CONTROL_NAME = bytes.fromhex("00011b5b324a1f7f809fa0ff7e204100")


def ip_of(n):
    """The module address 192.168.7.n."""
    return f"192.168.7.{n}"


# -- the screen and the typed fields ---------------------------------------------------


def screen(record):
    """The editor's screen for `record`, up to and including the choice prompt."""
    mode, baud, dhcp_on = record[42], record[43], record[44] & 1
    out = b"Ethernet to RS232 Configuration:\r\n\r\n"
    out += b"\t 0: Change Module Name: " + shown_name(record[0:16]) + b"\r\n"
    out += b"\t 1: Change Connection Mode (UDP/TCP Server/TCP Client): " + MODE_TEXTS.get(mode, b"")
    out += b"\t 2: Change MAC Address: " + dotted(field(record, "mac")) + b"\r\n"
    out += b"\t 3: Change DHCP Config (Enable/Disable): "
    out += b"ENABLE\r\n" if dhcp_on else b"DISABLE\r\n"
    if not dhcp_on:
        out += b"\t 4: Change IP Address: " + dotted(field(record, "ip")) + b"\r\n"
        out += b"\t 5: Change Mask: " + dotted(field(record, "mask")) + b"\r\n"
        out += b"\t 6: Change Gateway IP Address: " + dotted(field(record, "gateway")) + b"\r\n"
    if mode != 3:
        out += b"\t 7: Change Port Address: %d\r\n" % port(record, "board_port")
    if mode != 2:
        out += b"\t 8: Change Remote IP Address: " + dotted(field(record, "remote")) + b"\r\n"
    if mode in (1, 3):
        out += b"\t 9: Change Remote Port Address: %d\r\n" % port(record, "remote_port")
    out += b"\t A: Change COM Port Baud (1200-115200): " + BAUD_TEXTS.get(baud, b"")
    out += b"\t S: Save.\r\n\t Q: Cancel.\r\n\r\n" + CHOICE_PROMPT
    return out


# key: (field, old-value label, prompt)
TYPED_FIELDS = {
    b"0": ("name", b"\r\n Old Module Name: ", b" New Module Name: "),
    b"2": ("mac", b"\r\n Old Board MAC Address: ", b" New Board MAC Address: "),
    b"4": ("ip", b"\r\n Old Board IP Address: ", b" New Board IP Address: "),
    b"5": ("mask", b"\r\n Old Local MASK Address: ", b" New Local MASK Address: "),
    b"6": ("gateway", b"\r\n Old Gateway IP Address: ", b" New Gateway IP Address: "),
    b"7": ("board_port", b"\r\n Old Board Port Address: ", b" New Board Port Address: "),
    b"8": ("remote", b"\r\n Old Remote IP Address: ", b" New Remote IP Address: "),
    b"9": ("remote_port", b"\r\n Old Remote Port Address: ", b" New Remote Port Address: "),
}


def field_prompt(key, record):
    """The old-value line and the prompt that key `key` writes for `record`."""
    name, label, prompt = TYPED_FIELDS[key]
    if name == "name":
        old = shown_name(record[0:16])
    elif name in ("board_port", "remote_port"):
        old = b"%d" % port(record, name)
    else:
        old = dotted(field(record, name))
    if name == "mac":
        prompt += dotted(field(record, "mac")[:3]) + b"."
    return label + old + b"\r\n" + prompt


# -- driving the editor ----------------------------------------------------------------


class EditorDriver:
    """Walks the editor through the terminal and checks every byte it writes against a
    model of the record. `words_echoed`: words are typed at the terminal, which echoes
    them; False when standard input is a file."""

    def __init__(self, test, term, words_echoed=True):
        self.test = test
        self.term = term
        self.words_echoed = words_echoed
        self.model = None
        self.console_echo_seen = 0

    def check(self, got, wanted, what):
        self.test.assertEqual(got, wanted, what)

    def typed_echo(self, line):
        """The echo of a typed line among the tool's output."""
        # The terminal echoes the typed line; Enter (carriage return) comes back as "\n".
        # Under Wine the console echoes it apart from the output (check_console_echo).
        if not self.term.output_is_terminal:
            return b""
        return line + b"\n" if self.words_echoed and line is not None else b""

    def check_console_echo(self, line):
        """Under Wine: the console echoed the typed line, taken by now, on the terminal, with
        a line end. Lines that wrap or hold editing keys are not checked."""
        console = self.term.console
        if console is None or not self.words_echoed or line is None:
            return
        # The console draws no blanks at the end of a line on an empty screen.
        wanted = line.rstrip(b" ") + b"\r\n"
        deadline = time.monotonic() + 2
        while not console.echo()[self.console_echo_seen:].endswith(b"\r\n"):
            if time.monotonic() > deadline:
                break
            time.sleep(0.01)
        echo = console.echo()
        got, self.console_echo_seen = echo[self.console_echo_seen:], len(echo)
        if len(line) < 79 and all(0x20 <= b < 0x7F for b in line):
            self.check(got, wanted, f"the console's echo of {line!r}")

    def type_line(self, line):
        if line is not None:
            self.term.send(line + b"\r")

    def choose_fetch(self):
        """Chooses 2 at the main menu and waits at the address prompt."""
        self.term.press(b"2")
        self.check(self.term.expect(ADDRESS_PROMPT), b"2\r\n\r\n" + ADDRESS_PROMPT,
                   "choice 2 and the address prompt")

    def fetch(self, address_line, record):
        """Choice 2 with the typed line `address_line` (None: answered by pending input);
        the module's reply must bring `record` onto the screen."""
        self.choose_fetch()
        self.type_line(address_line)
        got = self.term.expect(CHOICE_PROMPT)
        self.check(got, self.typed_echo(address_line) + b"\r\n" + GETTING + screen(record),
                   f"fetch by {address_line!r}")
        self.check_console_echo(address_line)
        self.model = bytearray(record)
        return self.term.matched_at

    def key(self, key, **change):
        """A key without a prompt: echoed, the record changed by `change`, the screen again."""
        self.term.press(key)
        self.model[:] = with_fields(self.model, **change)
        self.check(self.term.expect(CHOICE_PROMPT), key + b"\r\n" + screen(self.model),
                   f"key {key!r}")

    def typed(self, key, line, refusal=None, pause_key=b"Q", **change):
        """A typed field: key, old-value line and prompt, the line typed (None: answered by
        pending input), then either the refusal and its pause or the changed record."""
        self.term.press(key)
        prompt = field_prompt(key, self.model)
        self.check(self.term.expect(prompt), key + b"\r\n" + prompt, f"prompt of key {key!r}")
        self.type_line(line)
        if refusal is not None:
            self.test.assertEqual(change, {})
            self.check(self.term.expect(PAUSE_END), self.typed_echo(line) + b"\r\n" + refusal,
                       f"refusal of {line!r} at key {key!r}")
            self.check_console_echo(line)
            self.term.press(pause_key)
            # The pause took the key: nothing echoed, the unchanged screen again.
            self.check(self.term.expect(CHOICE_PROMPT), screen(self.model),
                       f"screen after the pause ended by {pause_key!r}")
            return
        self.model[:] = with_fields(self.model, **change)
        self.check(self.term.expect(CHOICE_PROMPT),
                   self.typed_echo(line) + b"\r\n" + screen(self.model),
                   f"answer {line!r} at key {key!r}")
        self.check_console_echo(line)

    def cancel(self, key=b"q"):
        self.term.press(key)
        self.check(self.term.expect(MENU), key + b"\r\n" + MENU, "cancel")

    def store(self, acknowledged, key=b"S", store_wait=20):
        """S: the sending message, then success and the menu, or the failure text and the
        screen again. Returns the arrival times of the sending message and of the result."""
        self.term.press(key)
        self.check(self.term.expect(SENDING), key + b"\r\n" + SENDING, "store started")
        sending_at = self.term.matched_at
        if acknowledged:
            self.check(self.term.expect(MENU, timeout=store_wait), STORED + MENU, "stored")
        else:
            self.check(self.term.expect(CHOICE_PROMPT, timeout=store_wait),
                       NOT_STORED + screen(self.model), "store not acknowledged")
        return sending_at, self.term.began_at

    def store_request(self):
        return STORE_CODE + bytes(self.model)


# -- the log ---------------------------------------------------------------------------


def exchanges_with(sim, ip):
    """(direction, source, destination, bytes) of every datagram the simulator logged to or
    from the module address `ip`, in order."""
    return [(r.direction, r.src, r.dst, r.data) for r in sim.log()
            if r.src[0] == ip or r.dst[0] == ip]


def send_datagram(net, ns, source, destination, data):
    """Sends one UDP datagram inside namespace `ns` from `source` (address, port) to
    `destination`, and returns the time just after it left."""
    code = ("import socket, sys\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "s.bind((sys.argv[1], int(sys.argv[2])))\n"
            "s.sendto(bytes.fromhex(sys.argv[5]), (sys.argv[3], int(sys.argv[4])))\n")
    net.run_in(ns, [sys.executable, "-c", code, source[0], source[1], destination[0],
                    destination[1], data.hex()])
    return time.monotonic()
