#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

Each seed is laid out as its target's header comment describes. The seeds are real
traffic: datagrams of the sizes the protocol uses and the sizes around them, typed lines,
the escape sequences of common terminals. Run it again after changing a layout; the
files it writes are kept in the repository.
"""
import pathlib
import shutil

HERE = pathlib.Path(__file__).resolve().parent
CORPUS = HERE / "corpus"

PEER = bytes([192, 168, 7, 50])
OTHER = bytes([192, 168, 7, 51])
MODULE_PORT = 1021


def le16(n):
    return bytes([n & 0xFF, n >> 8])


def summary(name, ip, mac):
    return name.ljust(16).encode() + bytes(ip) + bytes(mac)


def config(name, ip, port, mode=1, baud=4, dhcp=0):
    rec = name.ljust(16).encode()
    rec += bytes(ip) + bytes([255, 255, 255, 0]) + bytes([192, 168, 7, 1])
    rec += le16(port) + bytes([0, 20, 74, 1, 2, 3]) + bytes([192, 168, 7, 33])
    rec += le16(4001) + bytes([mode, baud, dhcp, 0, 0, 0])
    assert len(rec) == 48
    return rec


REPLY = summary("E2R-MODULE-01", [192, 168, 7, 50], [0, 20, 74, 1, 2, 3])
RECORD = config("E2R-MODULE-01", [192, 168, 7, 50], 8080)
STORE_REQUEST = bytes([0x9A]) + RECORD


def datagram(payload, sender="peer", port=MODULE_PORT):
    """One datagram: length, sender selector (+ address), port, bytes."""
    assert len(payload) <= 64
    head = bytes([len(payload)])
    if sender == "peer":
        head += bytes([0])
    elif sender == "near":  # the peer's address with its last byte changed
        head += bytes([2 | (3 << 2) | (1 << 4)])
    else:
        head += bytes([3]) + bytes(sender)
    return head + le16(port) + payload


def write(target, name, data):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def search_seeds():
    t = "fuzz_search_wait"
    write(t, "one-reply", bytes([0, 0]) + datagram(REPLY, OTHER))
    write(t, "every-size",
          bytes([0, 7]) + b"".join(datagram(bytes([0x76] * n), OTHER) if n != 26 else
                                   datagram(REPLY, OTHER) for n in (0, 1, 25, 26, 27, 48, 49, 64)))
    write(t, "table-fills", bytes([253, 1]) + b"".join(datagram(REPLY, OTHER) for _ in range(4)))
    write(t, "table-full", bytes([255, 2]) + datagram(REPLY, OTHER) + datagram(RECORD, OTHER))
    write(t, "store-request-and-config",
          bytes([10, 3]) + datagram(STORE_REQUEST, OTHER) + datagram(RECORD, PEER))


def config_seeds():
    t = "fuzz_config_wait"
    head = PEER + le16(MODULE_PORT) + bytes([0])
    write(t, "reply-48", head + datagram(RECORD))
    write(t, "reply-other-port", head + datagram(RECORD, port=5000))
    write(t, "foreign-then-reply", head + datagram(RECORD, OTHER) + datagram(RECORD, "near") +
          datagram(RECORD))
    write(t, "short-replies", head + datagram(bytes([0xAB])) + datagram(REPLY) + datagram(b""))
    write(t, "too-long-49-64", head + datagram(STORE_REQUEST) + datagram(STORE_REQUEST + b"\0" * 15))
    write(t, "search-reply-26", head + datagram(REPLY, port=1021))


def ack_seeds():
    t = "fuzz_ack_wait"
    head = PEER + le16(MODULE_PORT)
    write(t, "ack", head + datagram(bytes([0xAB])))
    write(t, "ack-other-port", head + datagram(bytes([0xAB]), port=6000))
    write(t, "foreign-ack-then-ack",
          head + datagram(bytes([0xAB]), OTHER) + datagram(bytes([0xAB]), "near") +
          datagram(bytes([0xAB])))
    write(t, "not-acks", head + b"".join(datagram(p) for p in (
        b"", bytes([0xAC]), bytes([0xAB, 0xAB]), REPLY, RECORD, STORE_REQUEST,
        STORE_REQUEST + b"\0" * 15, bytes([0xAB]))))


def word_seeds():
    t = "fuzz_word_reader"
    write(t, "address-and-name", bytes([8, 1]) + b"1.2.3.4 NAME\n")
    write(t, "blank-lines-first", bytes([0, 2]) + b"  \t\n\r\n\n192.168.7.50\r\n")
    write(t, "word-255", bytes([5, 3]) + b"W" * 255 + b"\n")
    write(t, "word-300-then-next", bytes([6, 4]) + b"L" * 300 + b" next\n")
    write(t, "every-byte", bytes([3, 5]) + bytes(range(256)) + b"\n")
    write(t, "escape-in-word", bytes([2, 6]) + b"\x1b[A\x1b]0;title\x07 8080\n")
    line = b" ".join(b"w%d" % i for i in range(900)) + b"\n"
    write(t, "longer-than-buffer", bytes([12, 7]) + line)


def parser_seeds():
    t = "fuzz_parsers"
    texts = {
        "ipv4": b"192.168.1.5", "ipv4-leading-zeros": b"0001.002.03.4",
        "ipv4-wraps": b"1.2.3.300", "ipv4-clamped": b"1.2.3.99999999999",
        "ipv4-empty-first": b".1.2.3", "ipv4-empty-middle": b"1..2.3", "ipv4-dots-only": b"...",
        "ipv4-five-numbers": b"1.2.3.4.5", "ipv4-minus": b"1.-2.3.4", "ipv4-plus": b"+1.2.3.4",
        "mac-tail": b"10.20.30", "mac-tail-wraps": b"255.256.1", "mac-tail-hex": b"0a.1.2",
        "decimal-trailing-letters": b"12ab", "decimal-minus-one": b"-1",
        "port-wraps": b"65537", "decimal-above-int32": b"2147483648",
        "decimal-below-int32": b"-2147483649", "decimal-hex-prefix": b"0x10",
        "decimal-space-sign-zeros": b" \t+0000000000000000042",
    }
    for name, text in texts.items():
        write(t, name, text)
    write(t, "no-terminator", b"1" * 100 + b"." + b"2" * 100 + b"." + b"3" * 54)


def key_events(*parts):
    """Terminal bytes and MOMENT marks, as groups of a mask byte and eight bytes."""
    events = []
    for p in parts:
        events.extend([p] if p is MOMENT else list(p))
    out = bytearray()
    group = []
    mask = 0
    pending_moment = False
    for e in events:
        if e is MOMENT:
            pending_moment = True
            continue
        if pending_moment:
            mask |= 1 << len(group)
            pending_moment = False
        group.append(e)
        if len(group) == 8:
            out += bytes([mask]) + bytes(group)
            group, mask = [], 0
    if group:
        out += bytes([mask]) + bytes(group)
    return bytes(out)


MOMENT = object()


def key_seeds():
    t = "fuzz_key_decoder"
    ESC = b"\x1b"
    write(t, "plain-keys", key_events(b"12qQ\r\x03\x7f\x00\x08\t"))
    write(t, "xterm-arrows", key_events(ESC + b"[A", ESC + b"[B", ESC + b"OC", ESC + b"OD"))
    write(t, "vt220-keys", key_events(ESC + b"[5~", ESC + b"[6~", ESC + b"[2~", ESC + b"[3~",
                                      ESC + b"[1~", ESC + b"[4~"))
    write(t, "function-keys", key_events(ESC + b"OP", ESC + b"[15~", ESC + b"[21~",
                                         ESC + b"[23~", ESC + b"[24~", ESC + b"[[A",
                                         ESC + b"[[E"))
    write(t, "modifiers", key_events(ESC + b"[1;5A", ESC + b"[1;2D", ESC + b"[5;3~",
                                     ESC + b"O5A", ESC + b"[Z"))
    write(t, "lone-escapes", key_events(ESC, MOMENT, b"x", ESC, ESC + b"[A", ESC + b"[", MOMENT,
                                        ESC + b"O", MOMENT, b"q"))
    write(t, "unknown-sequences", key_events(ESC + b"[99z", ESC + b"[?1h", ESC + b"[>0;1c",
                                             ESC + b"[1;1;1;1;1;1;1;1~", b"x"))
    write(t, "broken-sequences", key_events(ESC + b"[1\x03", ESC + b"O\x7f", ESC + b"[[\x1b[A",
                                            ESC + b"[12345678901234567890A", b"x"))
    write(t, "keypad", key_events(ESC + b"Op", ESC + b"Oy", ESC + b"OM", ESC + b"OX"))


def console_event(virtual_key, char=0, down=True, repeat=1, shift=False, ctrl=False,
                  alt=False):
    """One event of fuzz_console_keys: flags, repeat count, virtual key, character, scan."""
    flags = (1 if down else 0) | (0x02 if shift else 0) | (0x04 if ctrl else 0)
    flags |= 0x10 if alt else 0
    return bytes([flags, repeat]) + le16(virtual_key) + le16(char) + le16(0)


def console_key_seeds():
    t = "fuzz_console_keys"
    write(t, "characters", console_event(0x41, ord("a")) + console_event(0x41, ord("a"), down=False)
          + console_event(0xDE, 0xE9) + console_event(0x0D, 13))
    write(t, "extended-keys", console_event(0x22) + console_event(0x70, ctrl=True)
          + console_event(0x79, alt=True) + console_event(0x26, shift=True, alt=True))
    write(t, "repeats", console_event(0x58, ord("x"), repeat=40) + console_event(0x22, repeat=0))
    write(t, "surrogates", console_event(0xE7, 0xD83D) + console_event(0xE7, 0xD83D, down=False)
          + console_event(0xE7, 0xDE00, repeat=2) + console_event(0xE7, 0xDE00))
    write(t, "interrupt-marker", console_event(0x07) + console_event(0x1B, 27))


# The targets whose seeds this script writes; other targets keep seed files of their own
# in fuzz/corpus/, which it leaves as they are.
TARGETS = ("fuzz_search_wait", "fuzz_config_wait", "fuzz_ack_wait", "fuzz_word_reader",
           "fuzz_parsers", "fuzz_key_decoder", "fuzz_console_keys")


def main():
    for target in TARGETS:
        if (CORPUS / target).exists():
            shutil.rmtree(CORPUS / target)
    search_seeds()
    config_seeds()
    ack_seeds()
    word_seeds()
    parser_seeds()
    key_seeds()
    console_key_seeds()


if __name__ == "__main__":
    main()
