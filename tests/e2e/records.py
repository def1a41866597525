"""The 48-byte module configuration record the editor fetches and stores, built from named
fields: `Record` (a dataclass, for tests that change fields one by one) and
`config_record(**fields)` (its bytes), both from one table of fields and one set of
defaults."""

import dataclasses
from dataclasses import dataclass

RECORD_SIZE = 48

# field: (offset, width)
FIELDS = {
    "name": (0, 16), "ip": (16, 4), "mask": (20, 4), "gateway": (24, 4),
    "board_port": (28, 2), "mac": (30, 6), "remote": (36, 4), "remote_port": (40, 2),
    "mode": (42, 1), "baud": (43, 1), "dhcp": (44, 1), "reserved": (45, 3),
}


def encode(field, value):
    """The bytes of one field: a name (text or bytes, padded with blanks to 16), a port (a
    number, little-endian), a one-byte number, or an address or MAC (dotted text, bytes or
    a sequence of numbers)."""
    width = FIELDS[field][1]
    if field == "name":
        raw = value.encode() if isinstance(value, str) else bytes(value)
        assert len(raw) <= 16, value
        return raw.ljust(16, b" ")
    if field in ("board_port", "remote_port"):
        return int(value).to_bytes(2, "little")
    if width == 1:
        return bytes([value])
    raw = bytes(int(part) for part in value.split(".")) if isinstance(value, str) else bytes(value)
    assert len(raw) == width, (field, value)
    return raw


def with_fields(record, **fields):
    """The record with the named fields replaced."""
    out = bytearray(record)
    for name, value in fields.items():
        offset, width = FIELDS[name]
        out[offset:offset + width] = encode(name, value)
    return bytes(out)


def field(record, name):
    offset, width = FIELDS[name]
    return record[offset:offset + width]


def port(record, name):
    return int.from_bytes(field(record, name), "little")


def dotted(raw):
    return b".".join(b"%d" % b for b in raw)


@dataclass
class Record:
    """A module configuration record by field. The name is kept as its 16 bytes and the
    MAC as its 6 numbers, whatever form they were given in, so that a test can build a
    search summary from them."""

    name: bytes = b"EDIT-ME"
    ip: str = "192.168.7.50"
    mask: str = "255.255.255.0"
    gateway: str = "192.168.7.1"
    board_port: int = 1021
    mac: tuple = (0, 26, 43, 60, 77, 94)
    remote: str = "192.168.7.9"
    remote_port: int = 4001
    mode: int = 1
    baud: int = 3
    dhcp: int = 0
    reserved: bytes = b"\xde\xad\xbe"

    def __post_init__(self):
        self.name = encode("name", self.name)
        self.mac = tuple(encode("mac", self.mac))
        self.reserved = encode("reserved", self.reserved)

    def pack(self):
        """The 48 bytes in wire layout."""
        return with_fields(bytes(RECORD_SIZE), **dataclasses.asdict(self))


def config_record(**fields):
    """The 48 bytes of a Record with the named fields, the defaults for the others."""
    return Record(**fields).pack()
