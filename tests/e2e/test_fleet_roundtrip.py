"""e2r-fleet's records go back in as plans: what `get --csv`, `get --json`, `backup`, `scan
--csv` and `scan --json` write, fed to `apply` unedited, leaves every module `unchanged` and
sends no store, also for records no `set` would write (a zero-padded name, bytes shown as
"?", an unknown mode and rate, DHCP flags other than 0 and 1). A cell edited in such an
export, in a spreadsheet's own form (";" between cells, headers in capitals, the other
spelling of a field, the formula guard), applies that one field."""

import csv
import io
import json
import unittest

import harness
from fleet_plant import (FLEET_TOOL, LAN_INTERFACE, PLANT_INTERFACE, Module, PlantCase,
                         PlantHost, changed, plant_module, record)


class RoundTripPlant:
    def __init__(self):
        m = {}
        m["press"] = Module("192.168.7.50", record(
            "192.168.7.50", "Press-Line-1", mac="00:08:dc:01:02:32", gateway="192.168.7.1",
            remote_ip="192.168.7.10"))
        # Padded with zero bytes, holding bytes outside 0x20..0x7E, codes outside the three
        # modes and eight rates, a DHCP flag byte with more than its lowest bit.
        m["odd"] = Module("192.168.7.51", record(
            "192.168.7.51", name_bytes=b"Mix\xe9r\t2 \x00 \x00\x00\x00\x00\x00\x00",
            mac="00:08:dc:5e:00:51", port=502, remote_port=0, mode=7, baud_index=9,
            dhcp_flags=0x81, reserved=b"\xde\xad\x01"))
        # A name a spreadsheet would run as a formula, padded with zero bytes.
        m["formula"] = Module("192.168.7.52", record(
            "192.168.7.52", name_bytes=b"=Line+1".ljust(16, b"\x00"), mode=2, baud_index=7,
            dhcp_flags=2))
        m["p50"] = Module("10.20.0.50", plant_module("10.20.0.50", "-Oven-1", mode=3,
                                                     dhcp_flags=1))
        # No gateway and a broadcast remote end: values a plan may keep, not write anew.
        m["nogw"] = Module("192.168.7.53", record(
            "192.168.7.53", "No-Gateway", gateway="0.0.0.0", remote_ip="192.168.7.255"))
        self.m = m
        lan = [m[k] for k in ("press", "odd", "formula", "nogw")]
        self.hosts = [PlantHost("lan", tuple(f"{x.ip}/24" for x in lan), lan),
                      PlantHost("plant", ("10.20.0.50/22",), [m["p50"]])]


def csv_rows(text):
    return list(csv.reader(io.StringIO(text, newline="")))


def csv_text(rows, delimiter=","):
    out = io.StringIO(newline="")
    csv.writer(out, delimiter=delimiter, lineterminator="\r\n").writerows(rows)
    return out.getvalue()


@harness.skip_unless_ready(FLEET_TOOL, harness.SIM)
class RoundTripTest(PlantCase):
    @classmethod
    def make_hosts(cls):
        cls.layout = RoundTripPlant()
        return cls.layout.hosts

    def setUp(self):
        self.plant.reset()
        self.m = self.layout.m
        self.addresses = [x.ip for x in self.m.values()]

    def apply(self, name, text):
        plan = self.file(name, text)
        journal = self.plant.tmpdir / f"journal-{name}.json"
        if journal.exists():
            journal.unlink()
        mark = self.plant.log_mark()
        done = self.fleet("apply", self.plant.path(plan), "--json", "--journal",
                          self.plant.path(journal))
        stores = {}
        for r in self.plant.stores_since(mark):
            stores.setdefault(r.dst[0], []).append(r.data[1:])
        return done, stores, journal

    def assertUnchanged(self, name, text):
        done, stores, journal = self.apply(name, text)
        self.assertStatus(done, 0)
        self.assertEqual(sorted((r["mac"], r["result"], r["fields"]) for r in done.json()),
                         sorted((x.mac, "unchanged", []) for x in self.m.values()))
        self.assertEqual(stores, {}, "an unedited export stores nothing")
        self.assertFalse(journal.exists(), "nothing to store, no journal")

    def test_get_and_backup_go_back_in_unchanged(self):
        for form in ("--csv", "--json"):
            with self.subTest(f"get {form}"):
                got = self.fleet("get", form, *self.addresses)
                self.assertStatus(got, 0)
                self.assertUnchanged(f"get{form}.txt", got.stdout)
        with self.subTest("backup --out"):
            backup = self.plant.tmpdir / "plant.json"
            done = self.fleet("backup", "--out", self.plant.path(backup), *self.addresses)
            self.assertStatus(done, 0)
            self.assertUnchanged("backup.json", backup.read_bytes())

    def test_scan_goes_back_in_unchanged(self):
        for form in ("--csv", "--json"):
            with self.subTest(f"scan {form}"):
                found = self.fleet("scan", form, "--expect", str(len(self.m)))
                self.assertStatus(found, 0)
                self.assertUnchanged(f"scan{form}.txt", found.stdout)

    def test_the_formula_guard_and_back(self):
        got = self.fleet("get", "--csv", self.m["formula"].ip, self.m["p50"].ip)
        self.assertStatus(got, 0)
        rows = csv_rows(got.out)
        names = [row[rows[0].index("name")] for row in rows[1:]]
        self.assertEqual(names, ["'=Line+1", "'-Oven-1"], "no cell starts a formula")

    def test_an_edited_cell_in_a_spreadsheets_form_applies(self):
        got = self.fleet("get", "--csv", *self.addresses)
        self.assertStatus(got, 0)
        rows = csv_rows(got.out)
        header = rows[0]
        mac, name, remote = header.index("mac"), header.index("name"), header.index("remote_ip")
        by_mac = {row[mac]: row for row in rows[1:]}
        by_mac[self.m["press"].mac][name] = "'@Press-2"  # the guard, as the output writes it
        by_mac[self.m["odd"].mac][remote] = "192.168.7.19"
        # A European spreadsheet's export: ';' between cells, its own header case, the
        # other spelling of a field.
        header = [h.upper() for h in header]
        header[remote] = "Remote-IP"
        text = "\ufeff" + csv_text([header] + rows[1:], delimiter=";")
        done, stores, journal = self.apply("edited.csv", text)
        self.assertStatus(done, 0)
        self.assertEqual(sorted((r["mac"], r["result"], r["fields"]) for r in done.json()),
                         sorted([(self.m["press"].mac, "changed", ["name"]),
                                 (self.m["odd"].mac, "changed", ["remote_ip"]),
                                 (self.m["formula"].mac, "unchanged", []),
                                 (self.m["nogw"].mac, "unchanged", []),
                                 (self.m["p50"].mac, "unchanged", [])]))
        self.assertEqual(stores, {
            self.m["press"].ip: [changed(self.m["press"].raw, name="@Press-2")],
            # Every other byte as it was: the zero padding, the "?" bytes, mode 7, rate 9.
            self.m["odd"].ip: [changed(self.m["odd"].raw, remote_ip="192.168.7.19")]})
        kept = {r["mac"]: r["raw"] for r in json.loads(journal.read_text())}
        self.assertEqual(kept, {self.m[k].mac: self.m[k].raw.hex() for k in ("press", "odd")})

    def test_a_value_only_kept_refuses_the_plan_where_it_would_be_written(self):
        got = self.fleet("get", "--csv", self.m["press"].ip, self.m["nogw"].ip)
        self.assertStatus(got, 0)
        rows = csv_rows(got.out)
        gateway = rows[0].index("gateway")
        rows[1][gateway] = "0.0.0.0"  # the press had 192.168.7.1
        done, stores, journal = self.apply("nogateway.csv", csv_text(rows))
        self.assertStatus(done, 2)
        self.assertIn("line 2: invalid value for gateway: \"0.0.0.0\": the gateway cannot be "
                      "0.0.0.0", done.err)
        self.assertEqual(stores, {}, "refused before any store")
        self.assertFalse(journal.exists())

    def test_set_takes_the_values_the_output_writes(self):
        mark = self.plant.log_mark()
        done = self.fleet("set", self.m["odd"].ip, "--json", "name=Mix?r?2", "mode=7",
                          "dhcp=true", "Remote-Port=0", "remote_ip=192.168.7.1")
        self.assertStatus(done, 0)
        self.assertEqual([(r["result"], r["fields"]) for r in done.json()], [("unchanged", [])])
        self.assertEqual(self.plant.stores_since(mark), [])


if __name__ == "__main__":
    unittest.main()
