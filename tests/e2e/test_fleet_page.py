"""The fleet's page in a real browser: `e2r-fleet serve` in the plant's tool host, headless
chromium in the same namespace, and the wire read from the simulators' logs.

Every view is photographed into the build folder (page-screenshots/, under Wine
page-screenshots-wine/), so a failure can be looked at and the pictures stay those of the
page as it is. Under Wine the server is the Windows build's, the browser the same.
"""

import json
import re
import time
import unittest
from pathlib import Path

import browser
import fleet_plant
import harness
from browser import By, Keys, NoAlertPresentException, TimeoutException
from fleet_plant import (FLEET_TOOL, LAN_INTERFACE, PLANT_INTERFACE, Module, PlantCase,
                         SmallPlant, changed, ip_key, record, record_json)

SHOTS = harness.BUILD_DIR / ("page-screenshots-wine" if harness.WINE else "page-screenshots")
# Sixteen bytes that a page writing names as HTML would turn into an element and a call.
SVG_NAME = b"<svg onload=f()>"
assert len(SVG_NAME) == 16


def serve_missing():
    """Why there is no server to test: the binary is not built, or has no serve command."""
    if not FLEET_TOOL.exists():
        return f"not built: {FLEET_TOOL}"
    if b"--token-file" not in FLEET_TOOL.read_bytes():
        return f"needs the serve command ({FLEET_TOOL} was built without it)"
    return None


def serve_address(server, timeout=60):
    """The address with the token that a started `e2r-fleet serve` (a FleetProcess) prints."""
    out = server.stem.with_suffix(".out")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        match = re.search(rb"http://127\.0\.0\.1:\d+/#token=[0-9A-Za-z_-]+", out.read_bytes())
        if match:
            return match.group().decode()
        if server.proc.poll() is not None:
            break
        time.sleep(0.1)
    err = server.stem.with_suffix(".err").read_bytes().decode(errors="replace")
    raise AssertionError(f"serve printed no address: {out.read_bytes()!r}; stderr {err}")


def skip_reason():
    return (harness.namespaces_unavailable() or harness.binaries_missing(harness.SIM)
            or browser.browser_missing() or serve_missing())


@unittest.skipIf(skip_reason() is not None, skip_reason() or "")
class PageCase(PlantCase):
    """The small plant with one more module whose name is markup, the server started once
    for the class, and one browser for it."""

    @classmethod
    def make_hosts(cls):
        cls.small = SmallPlant()
        cls.svg = Module("192.168.7.55", record("192.168.7.55", name_bytes=SVG_NAME,
                                                mac="00:08:dc:5e:00:55"))
        hosts = list(cls.small.hosts)
        spare = hosts[SmallPlant.SPARE]
        hosts[SmallPlant.SPARE] = fleet_plant.PlantHost(spare.bridge, spare.addresses, [cls.svg])
        return hosts

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.journals = cls.plant.tmpdir / "journals"
            cls.journals.mkdir()
            cls.server = cls.plant.start_fleet("serve", "--listen", "127.0.0.1:0",
                                               "--journal-dir", cls.plant.path(cls.journals))
            cls.url = cls.wait_for_address()
            cls.browser = browser.Browser(cls.plant, cls.plant.tool_ns, SHOTS)
            # A wait that times out says whether the server is still there, and its words.
            cls.browser.context = cls.server.state
        except BaseException:
            cls.stop_server()
            cls.plant.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if getattr(cls, "browser", None) is not None:
                cls.browser.close()
        finally:
            cls.stop_server()
            super().tearDownClass()

    @classmethod
    def stop_server(cls):
        server = getattr(cls, "server", None)
        if server is not None:
            server.kill()
            cls.server = None

    @classmethod
    def wait_for_address(cls):
        return serve_address(cls.server)

    def tearDown(self):
        # The server's standard error so far: the sanitizer build's reports would be there.
        err = self.server.stem.with_suffix(".err").read_bytes().decode(errors="replace")
        self.assertNotRegex(err, fleet_plant.SANITIZER_REPORT, self.server.state())
        # The server outlives every test of the class: one that ended it says how.
        self.assertIsNone(self.server.proc.poll(), self.server.state())
        super().tearDown()

    # -- the plant's expectations

    def expected_rows(self):
        return self.small.search_rows() + [self.svg.scan_row(LAN_INTERFACE)]

    def module(self, key):
        return self.small.m[key]

    # -- the page

    @property
    def driver(self):
        return self.browser.driver

    def wait(self, condition, message="", timeout=60):
        try:
            return self.browser.wait(condition, timeout, message)
        except TimeoutException:
            # What the page said, to tell a refusal from a page that did nothing.
            said = self.js("return [...document.querySelectorAll('[role=status], [role=alert]')]"
                           ".map((e) => e.id + ': ' + e.textContent).filter((t) => !t.endsWith(': '))")
            self.browser.screenshot(f"failed-{self.id().split('.')[-1]}")
            self.fail(f"waited {timeout} s for {message}; the page says {said}; at "
                      f"{self.driver.current_url}, console {self.browser.console_errors()}; "
                      f"{self.server.state()}")

    def js(self, script, *args):
        return self.browser.js(script, *args)

    def open_page(self, url=None):
        """A fresh load of the page (about:blank first: a new fragment alone is no load)."""
        self.driver.get("about:blank")
        self.driver.get(url or self.url)

    def open_inventory(self):
        self.open_page()
        if self.browser.wait_quietly(self.page_ready, 60):
            return
        errors = self.browser.console_errors()
        if not any("ERR_NETWORK_CHANGED" in e.get("message", "") for e in errors):
            self.fail(f"the page did not show the scan's rows with its events live; "
                      f"console {errors}")
        # Chromium drops the page's loads when it sees its namespace's network change (the
        # plant's hosts come and go beside it): no fault of the page, which is loaded again.
        self.open_page()
        self.wait_scanned()

    def page_ready(self, driver=None):
        """The scan done, every row drawn, and the event stream live: what a test does next
        (a rescan, a store) is then seen through the events."""
        want = len(self.expected_rows())
        return (self.js("return document.getElementById('scan-progress').dataset.state") ==
                "done" and len(self.table_rows()) == want and
                self.js("return document.getElementById('connection').dataset.state") == "open")

    def wait_scanned(self):
        want = len(self.expected_rows())
        self.wait(self.page_ready, f"{want} rows after the scan, the events live")

    def table_rows(self):
        """The inventory's rows as drawn, in order, with each cell's text as it is."""
        return self.js("""
            return [...document.querySelectorAll('#inventory-rows tr')].map((tr) => ({
              name: tr.querySelector('.col-name button').textContent,
              ip: tr.querySelector('.col-ip').textContent,
              mac: tr.querySelector('.col-mac').textContent,
              interface: tr.querySelector('.col-interface').textContent,
              source: tr.querySelector('.col-source').textContent,
              problems: [...tr.querySelectorAll('[data-problem]')].map((b) => b.dataset.problem),
              badges: [...tr.querySelectorAll('[data-problem]')].map((b) => b.textContent),
              group: tr.className,
            }));""")

    def click(self, element_id):
        self.driver.find_element(By.ID, element_id).click()

    def type_into(self, element_id, text):
        field = self.driver.find_element(By.ID, element_id)
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.DELETE)
        field.send_keys(text)
        return field

    def text_of(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]);"
                       " return e ? e.textContent : null;", element_id)

    def open_module(self, ip):
        self.driver.find_element(
            By.CSS_SELECTOR, f"#inventory-rows tr[data-ip='{ip}'] button[data-open]").click()
        self.wait(lambda d: self.js("return !!document.getElementById('module-form')"),
                  f"the form of {ip}")

    def shot(self, name):
        self.browser.screenshot(name)

    def assertNoSevereConsoleErrors(self):
        errors = [e for e in self.browser.console_errors()
                  if "Failed to load resource" not in e.get("message", "")]
        self.assertEqual(errors, [])

    def stores_to(self, mark, ip):
        return [r.data[1:] for r in self.plant.stores_since(mark) if r.dst[0] == ip]


class TestInventory(PageCase):

    def test_opens_with_the_token_and_shows_exactly_the_plants_modules(self):
        self.open_inventory()
        self.assertNotIn("token", self.driver.current_url, "the token left the address bar")
        got = self.table_rows()
        want = self.expected_rows()
        self.assertEqual(
            sorted((r["ip"], r["mac"], r["name"], r["interface"], r["source"],
                    tuple(sorted(r["problems"]))) for r in got),
            sorted((r["ip"], r["mac"], r["name"], r["interface"], r["source"],
                    tuple(sorted(r["problems"]))) for r in want))
        # Sorted by address as it opens, the rows of one address side by side and grouped.
        self.assertEqual([ip_key(r["ip"]) for r in got], sorted(ip_key(r["ip"]) for r in got))
        dup = [r for r in got if r["ip"] == "192.168.7.90"]
        self.assertEqual(len(dup), 2)
        self.assertEqual(sorted(r["group"] for r in dup), ["group group-first", "group group-member"])
        # Findings in words, the mismatch naming where the reply came from.
        badges = {r["mac"]: r["badges"] for r in got}
        self.assertEqual(badges[self.module("dup1").mac], ["duplicate address"])
        self.assertEqual(badges[self.module("twin_a").mac], ["duplicate MAC"])
        self.assertEqual(badges[self.module("outside").mac], ["outside subnet"])
        self.assertEqual(badges[self.module("mismatch").mac],
                         ["address mismatch: replies from 192.168.7.61"])
        macs = {r["mac"] for r in want}
        troubled = {r["mac"] for r in want if r["problems"]}
        self.assertEqual(self.text_of("inventory-counts"),
                         f"{len(macs)} modules on 2 interfaces, {len(troubled)} with problems")
        self.assertNoSevereConsoleErrors()

        # The whole records fill the columns a search reply does not carry.
        self.click("read-records")
        self.wait(lambda d: self.text_of("inventory-status").endswith("records read"),
                  "every record read", timeout=90)
        cells = self.js("""return Object.fromEntries([...document.querySelectorAll(
            '#inventory-rows tr')].map((tr) => [tr.dataset.ip, ['mode', 'port', 'remote', 'baud',
            'dhcp'].map((c) => tr.querySelector('.col-' + c).textContent)]));""")
        self.assertEqual(cells[self.module("press").ip],
                         ["udp", "1021", "192.168.7.10:4001", "9600", "off"])
        self.assertEqual(cells[self.module("tcp").ip],
                         ["tcp-server", "1021", "192.168.7.1:4001", "115200", "on"])
        self.assertEqual(cells[self.module("odd").ip],
                         ["unknown (7)", "502", "192.168.7.1:0", "unknown (9)", "on"])
        self.assertEqual(cells[self.module("p120").ip][3], "19200")
        # One MAC at two addresses: each row with the record it answered with there.
        self.assertEqual(cells[self.module("twin_a").ip][2], "192.168.7.1:4001")
        self.assertEqual(cells[self.module("twin_b").ip][2], "10.20.0.10:4001")
        # A module that answers no fetch keeps its row, its record's cells empty.
        self.assertEqual(cells[self.module("mute").ip], ["", "", "", "", ""])
        self.shot("inventory")

    def test_rescan_fills_the_table_again_from_the_events(self):
        self.open_inventory()
        mark = self.plant.log_mark()
        self.click("rescan")
        self.wait(lambda d: self.js(
            "return document.getElementById('scan-progress').dataset.state") == "scanning",
            "the progress line while the scan runs", timeout=30)
        self.assertRegex(self.text_of("scan-progress"),
                         r"^scanning eth0, eth1: \d+ modules?, \d+\.\d s$")
        self.wait_scanned()
        searches = [r for r in self.plant.received_since(mark) if r.data[:1] == b"\x76"]
        self.assertTrue(searches, "the rescan searched")

    def test_sort_by_any_column_and_filter_over_every_column(self):
        self.open_inventory()
        self.click("tab-inventory")
        ip_button = self.driver.find_element(By.CSS_SELECTOR, "button[data-sort='ip']")
        ip_button.click()  # it was ascending: now descending, by number
        self.wait_order(lambda ips: ips == sorted(ips, key=ip_key, reverse=True), "by IP, descending")
        self.assertEqual(self.js("return document.querySelector('th.col-ip')"
                                 ".getAttribute('aria-sort')"), "descending")
        self.driver.find_element(By.CSS_SELECTOR, "button[data-sort='name']").click()
        self.wait(lambda d: self.js("return document.querySelector('th.col-name')"
                                    ".getAttribute('aria-sort')") == "ascending", "by name")
        self.wait(lambda d: [r["name"] for r in self.table_rows()][:2] == ["<svg onload=f()>", "Conveyor"],
                  "by name: '<' first, then the letters whatever their case")
        # By keyboard: the header's button takes Enter.
        ip_button.send_keys(Keys.ENTER)
        self.wait_order(lambda ips: ips == sorted(ips, key=ip_key), "by IP again, by keyboard")

        cases = [
            ("eth1", {r["mac"] for r in self.expected_rows() if r["interface"] == PLANT_INTERFACE}),
            ("Dup-", {self.module("dup1").mac, self.module("dup2").mac}),
            ("duplicate mac", {self.module("twin_a").mac}),
            ("192.168.7.61", {self.module("mismatch").mac}),
            ("00:08:DC:AA", {self.module("twin_a").mac}),
            ("no such module", set()),
        ]
        for text, macs in cases:
            with self.subTest(filter=text):
                self.type_into("inventory-filter", text)
                self.wait(lambda d: {r["mac"] for r in self.table_rows()} == macs,
                          f"the rows of filter {text!r}")
        # The table redraws after the input event: what is judged is the redrawn table.
        self.type_into("inventory-filter", "")
        expected = {r["mac"] for r in self.expected_rows()}
        self.wait(lambda d: {r["mac"] for r in self.table_rows()} == expected,
                  "every row again once the filter is cleared")
        self.assertEqual(len(self.table_rows()), len(self.expected_rows()))

    def wait_order(self, condition, message):
        self.wait(lambda d: condition([r["ip"] for r in self.table_rows()]), message)

    def test_a_name_that_is_markup_is_shown_as_text_and_runs_nothing(self):
        # Before any script of the page: a function the markup would call, and a count of
        # the elements made from then on.
        self.browser.cdp("Page.addScriptToEvaluateOnNewDocument", {"source": """
            window.__calls = 0;
            window.f = () => { window.__calls += 1; alert('ran'); };"""})
        self.open_inventory()
        name = SVG_NAME.decode()
        cell = self.driver.find_element(By.CSS_SELECTOR, "tr[data-ip='192.168.7.55'] .col-name button")
        self.assertEqual(self.js("return arguments[0].textContent", cell), name)
        self.open_module("192.168.7.55")
        self.assertEqual(self.driver.find_element(By.ID, "field-name").get_attribute("value"), name)
        self.assertEqual(self.text_of("module-heading"), f"Module {name}")
        self.assertEqual(self.js("return document.querySelectorAll('svg').length"), 0)
        self.assertEqual(self.js("return window.__calls"), 0)
        with self.assertRaises(NoAlertPresentException):
            self.driver.switch_to.alert.text
        self.shot("module-markup-name")

    def test_without_the_token_the_page_says_so_and_loads_no_data(self):
        self.open_page(self.url.split("#")[0])
        self.wait(lambda d: self.js("return !document.getElementById('notice').hidden"),
                  "the notice")
        self.assertIn('printed, with its #token=', self.text_of("notice"))
        requests = self.js("return performance.getEntriesByType('resource').map((e) => e.name)")
        self.assertEqual([r for r in requests if "/api/" in r], [])
        self.assertEqual(self.js("return document.querySelectorAll('#inventory-rows tr').length"), 0)
        self.shot("no-token")


class TestLayout(PageCase):

    def tearDown(self):
        self.browser.cdp("Emulation.setEmulatedMedia", {"features": []})
        self.driver.set_window_size(1280, 800)
        super().tearDown()

    def test_narrow_and_dark_the_page_stays_readable(self):
        for width, scheme in ((1280, "light"), (1280, "dark"), (420, "dark"), (420, "light")):
            with self.subTest(width=width, scheme=scheme):
                self.browser.cdp("Emulation.setEmulatedMedia", {
                    "features": [{"name": "prefers-color-scheme", "value": scheme}]})
                self.driver.set_window_size(width, 800)
                self.open_inventory()
                # Only the table scrolls sideways, never the page.
                self.assertLessEqual(self.js("return document.documentElement.scrollWidth"),
                                     self.js("return window.innerWidth"))
                background = self.js("return getComputedStyle(document.body).backgroundColor")
                dark = sum(map(int, re.findall(r"\d+", background)[:3])) < 3 * 128
                self.assertEqual(dark, scheme == "dark", background)
                self.shot(f"inventory-{width}-{scheme}")

    def test_the_keyboard_reaches_every_control_in_order_with_labels(self):
        self.open_inventory()
        self.js("document.activeElement.blur(); window.scrollTo(0, 0);")
        body = self.driver.find_element(By.TAG_NAME, "body")
        body.send_keys(Keys.TAB)
        order = []
        for _ in range(12):
            active = self.driver.switch_to.active_element
            order.append(active.get_attribute("id") or active.get_attribute("data-sort")
                         or active.tag_name)
            active.send_keys(Keys.TAB)
        self.assertEqual(order[:12], ["a", "tab-inventory", "tab-plans", "tab-journals",
                                      "tab-doctor", "sweep-ranges", "rescan", "inventory-filter",
                                      "plan-from-selection", "export-selection", "read-records",
                                      "select-all"])
        # Every control of every view has a name a screen reader says.
        unnamed = self.js("""return [...document.querySelectorAll('input, select, textarea, button')]
            .filter((e) => !(e.labels && e.labels.length) && !e.getAttribute('aria-label')
                           && !e.textContent.trim()).map((e) => e.outerHTML.slice(0, 80));""")
        self.assertEqual(unnamed, [])
        # A module opens from its name by Enter, and its heading takes the focus.
        name = self.driver.find_element(By.CSS_SELECTOR, "#inventory-rows tr button[data-open]")
        name.send_keys(Keys.ENTER)
        self.wait(lambda d: self.js("return !!document.getElementById('module-form')"), "the form")
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "module-heading")


class TestModule(PageCase):

    def tearDown(self):
        # Every simulator back to the plant's records for the next test.
        self.plant.reset()
        super().tearDown()

    def test_edit_name_and_rate_shows_the_diff_then_stores_once_verified(self):
        self.open_inventory()
        oven = self.module("p50")
        self.open_module(oven.ip)
        self.assertEqual(self.text_of("module-raw").split(), hex_dump_words(oven.raw))
        self.type_into("field-name", "Oven-1b")
        self.type_into("field-baud", "19200")
        mark = self.plant.log_mark()
        self.click("module-store")
        self.wait(lambda d: self.js("return !!document.getElementById('module-diff')"), "the diff")
        diff = self.js("""return [...document.querySelectorAll('#module-diff tbody tr')].map(
            (tr) => [tr.dataset.field, tr.querySelector('.old').textContent,
                     tr.querySelector('.new').textContent]);""")
        self.assertEqual(sorted(diff), [["baud", "9600", "19200"], ["name", "Oven-1", "Oven-1b"]])
        self.assertEqual(self.plant.stores_since(mark), [], "the dry run stores nothing")
        self.shot("module-diff")
        self.click("module-store-now")
        self.wait(lambda d: self.js(
            "const r = document.getElementById('module-result'); return r && r.dataset.result"),
            "the result")
        self.assertEqual(self.js("return document.getElementById('module-result').dataset.result"),
                         "changed")
        self.assertIn("changed and read back", self.text_of("module-result"))
        want = changed(oven.raw, name="Oven-1b", baud="19200")
        self.assertEqual(self.stores_to(mark, oven.ip), [want])
        self.assertEqual(len(self.plant.stores_since(mark)), 1)
        # The form shows the record read back; the journal holds the record as it was.
        self.assertEqual(self.driver.find_element(By.ID, "field-name").get_attribute("value"),
                         "Oven-1b")
        journal = self.text_of("module-journal")
        self.assertTrue(journal)
        records = json.loads((self.journals / journal).read_text())
        self.assertEqual([r["raw"] for r in records], [oven.raw.hex()])
        self.shot("module-stored")

    def test_a_bad_value_shows_the_servers_error_at_the_field_and_sends_nothing(self):
        self.open_inventory()
        self.open_module(self.module("p120").ip)
        cases = [("field-baud", "9601", "baud"), ("field-remote-port", "70000", "remote-port"),
                 ("field-gateway", "0.0.0.0", "gateway")]
        for element_id, value, field in cases:
            with self.subTest(field=field):
                self.open_module_again("p120")
                self.type_into(element_id, value)
                mark = self.plant.log_mark()
                self.click("module-store")
                self.wait(lambda d: self.js(
                    "return !document.getElementById(arguments[0]).hidden", f"{element_id}-error"),
                    f"the error at {field}")
                message = self.text_of(f"{element_id}-error")
                self.assertIn(value, message)
                self.assertEqual(self.driver.find_element(By.ID, element_id)
                                 .get_attribute("aria-invalid"), "true")
                self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"),
                                 element_id, "the field with the error has the focus")
                self.assertEqual(self.plant.received_since(mark), [])
                self.assertFalse(self.js("return !!document.getElementById('module-diff')"))
        self.shot("module-bad-value")

    def open_module_again(self, key):
        self.click("module-reload")
        self.wait(lambda d: self.js("return !!document.getElementById('module-form')"
                                    " && document.getElementById('field-name').value"),
                  "the form again")

    def test_an_address_clash_is_refused_with_its_reason(self):
        self.open_inventory()
        oven, other = self.module("p50"), self.module("p120")
        self.open_module(oven.ip)
        self.type_into("field-ip", other.ip)
        mark = self.plant.log_mark()
        self.click("module-store")
        self.wait(lambda d: self.js(
            "return !document.getElementById('field-ip-error').hidden"), "the clash at ip")
        message = self.text_of("field-ip-error")
        self.assertIn(other.ip, message)
        self.assertIn(other.mac, message)
        self.assertTrue(message.startswith("Refused: "), message)
        self.assertEqual(self.plant.stores_since(mark), [])
        self.shot("module-clash")


class TestPlans(PageCase):

    def tearDown(self):
        self.plant.reset()
        super().tearDown()

    def test_a_plan_file_dry_run_apply_and_roll_back_to_the_first_bytes(self):
        self.open_inventory()
        oven1, oven2, packer = self.module("p50"), self.module("p120"), self.module("p3200")
        plan = self.file("plan.csv", f"mac,name,baud\n{oven1.mac},Plan-A,\n"
                                     f"{oven2.mac},,115200\n{packer.mac},Packer,\n")
        self.click("tab-plans")
        self.driver.find_element(By.ID, "plan-file").send_keys(str(plan))
        self.wait(lambda d: self.js("return document.getElementById('plan-text').value")
                  .startswith("mac,name,baud"), "the file read")
        mark = self.plant.log_mark()
        self.click("plan-dry-run-button")
        self.wait(lambda d: self.js("return !!document.getElementById('plan-dry-run')"), "the dry run")
        dry = self.result_rows("plan-dry-run")
        self.assertEqual(dry, {
            oven1.mac: ("would-change", ["name: Oven-1 → Plan-A"]),
            oven2.mac: ("would-change", ["baud: 19200 → 115200"]),
            packer.mac: ("unchanged", []),
        })
        self.assertEqual(self.plant.stores_since(mark), [])
        self.shot("plan-dry-run")

        self.click("plan-apply")
        self.wait(lambda d: self.js("return !!document.getElementById('plan-journal')"),
                  "the plan's end and journal", timeout=90)
        results = self.result_rows("plan-results")
        self.assertEqual({mac: r[0] for mac, r in results.items()},
                         {oven1.mac: "changed", oven2.mac: "changed", packer.mac: "unchanged"})
        self.assertEqual(self.stores_to(mark, oven1.ip), [changed(oven1.raw, name="Plan-A")])
        self.assertEqual(self.stores_to(mark, oven2.ip), [changed(oven2.raw, baud="115200")])
        self.assertEqual(len(self.plant.stores_since(mark)), 2)
        self.assertIn("2 changed", self.text_of("plan-progress"))
        journal = self.js("return document.querySelector('#plan-journal code').textContent")
        self.assertTrue((self.journals / journal).exists())
        self.shot("plan-applied")

        mark = self.plant.log_mark()
        self.click("plan-roll-back")
        self.wait(lambda d: self.js("return !!document.getElementById('roll-back-dry-run')"),
                  "the roll-back's dry run", timeout=90)
        self.assertEqual({mac: r[0] for mac, r in self.result_rows("roll-back-dry-run").items()},
                         {oven1.mac: "would-change", oven2.mac: "would-change"})
        self.assertEqual(self.plant.stores_since(mark), [])
        self.click("roll-back-now")
        self.wait(lambda d: self.js("return !!document.getElementById('roll-back-results')"),
                  "the roll-back's results", timeout=90)
        self.assertEqual({mac: r[0] for mac, r in self.result_rows("roll-back-results").items()},
                         {oven1.mac: "changed", oven2.mac: "changed"})
        # Back to the first bytes, on the wire.
        self.assertEqual(self.stores_to(mark, oven1.ip), [oven1.raw])
        self.assertEqual(self.stores_to(mark, oven2.ip), [oven2.raw])
        self.shot("plan-rolled-back")

    def test_the_selection_becomes_a_plan(self):
        self.open_inventory()
        odd, oven = self.module("odd"), self.module("p50")
        for ip in (odd.ip, oven.ip):
            self.driver.find_element(By.CSS_SELECTOR, f"tr[data-ip='{ip}'] input[type=checkbox]").click()
        self.click("plan-from-selection")
        self.wait(lambda d: self.js("return !document.getElementById('view-plans').hidden"), "plans")
        text = self.js("return document.getElementById('plan-text').value")
        lines = text.splitlines()
        self.assertEqual(lines[0], "mac,name,mode,dhcp,ip,mask,gateway,remote-ip,port,remote-port,baud")
        # A name the table can show only with question marks is left out, not rewritten.
        self.assertEqual(sorted(lines[1:]), sorted([f"{odd.mac},,,,{odd.ip},,,,,,",
                                                    f"{oven.mac},Oven-1,,,{oven.ip},,,,,,"]))
        # The same plan as a file for a spreadsheet.
        self.click("tab-inventory")
        self.click("export-selection")
        exported = wait_download(self, "e2r-fleet-plan-", ".csv")
        # (CRLF line ends, as RFC 4180 has them; a text area gives LF.)
        self.assertEqual(exported.read_bytes().decode(), text.replace("\n", "\r\n"))
        mark = self.plant.log_mark()
        self.click("plan-dry-run-button")
        self.wait(lambda d: self.js("return !!document.getElementById('plan-dry-run')"), "the dry run")
        self.assertEqual({mac: r[0] for mac, r in self.result_rows("plan-dry-run").items()},
                         {odd.mac: "unchanged", oven.mac: "unchanged"})
        self.assertEqual(self.plant.stores_since(mark), [])

    def test_a_json_plan_dropped_on_the_page(self):
        self.open_inventory()
        oven = self.module("p120")
        plan = json.dumps([{"mac": oven.mac, "port": 4002}])
        self.click("tab-plans")
        # A file dropped on the plan's area, as a file manager drops it.
        self.js("""const data = new DataTransfer();
            data.items.add(new File([arguments[0]], 'plan.json', {type: 'application/json'}));
            document.getElementById('plan-drop').dispatchEvent(
              new DragEvent('drop', {dataTransfer: data, bubbles: true, cancelable: true}));""", plan)
        self.wait(lambda d: self.js("return document.getElementById('plan-text').value") == plan,
                  "the dropped file read")
        self.click("plan-dry-run-button")
        self.wait(lambda d: self.js("return !!document.getElementById('plan-dry-run')"), "the dry run")
        self.assertEqual(self.result_rows("plan-dry-run"),
                         {oven.mac: ("would-change", ["port: 1021 → 4002"])})

    def result_rows(self, table_id):
        rows = self.js("""return [...document.querySelectorAll('#' + arguments[0] + ' tbody tr')]
            .map((tr) => [tr.dataset.mac, tr.dataset.result,
                          [...tr.querySelectorAll('.changes div')].map((d) => d.textContent)]);""",
                       table_id)
        return {mac: (result, changes) for mac, result, changes in rows}


class TestJournalsAndDoctor(PageCase):

    def tearDown(self):
        self.plant.reset()
        super().tearDown()

    def test_backup_download_and_a_journal_restored_after_its_dry_run(self):
        self.open_inventory()
        self.click("tab-journals")
        self.click("backup-all")
        backup = wait_download(self, "e2r-fleet-backup-", ".json")
        by_mac = {r["mac"]: r for r in json.loads(backup.read_text())}
        for key in ("press", "p50", "p3200"):
            self.assertEqual(by_mac[self.module(key).mac], record_json(self.module(key).raw))
        # That file restored, less the one MAC it holds twice (which restore refuses as
        # unclear): its dry run finds every module as the file has it.
        twin = self.module("twin_a").mac
        del by_mac[twin]
        kept = self.file("backup-kept.json", json.dumps(
            [r for r in json.loads(backup.read_text()) if r["mac"] != twin]))
        mark = self.plant.log_mark()
        self.driver.find_element(By.ID, "restore-file").send_keys(str(kept))
        self.wait(lambda d: self.js("return !!document.getElementById('restore-dry-run')"),
                  "the backup's dry run", timeout=90)
        results = self.js("""return [...document.querySelectorAll('#restore-dry-run tbody tr')]
            .map((tr) => tr.dataset.result);""")
        self.assertEqual(set(results), {"unchanged"})
        self.assertEqual(len(results), len(by_mac))
        self.assertEqual(self.plant.stores_since(mark), [])
        # A store from the module view leaves a journal; restoring it takes the name back.
        oven = self.module("p120")
        self.click("tab-inventory")
        self.open_module(oven.ip)
        self.type_into("field-name", "Renamed")
        self.click("module-store")
        self.wait(lambda d: self.js("return !!document.getElementById('module-store-now')"), "diff")
        self.click("module-store-now")
        self.wait(lambda d: self.text_of("module-journal"), "the journal", timeout=90)
        journal = self.text_of("module-journal")
        self.click("tab-journals")
        row = f"#journals-rows tr[data-journal='{journal}']"
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, row), "the journal listed")
        self.assertEqual(self.js(f"return document.querySelector(\"{row} td:nth-child(3)\").textContent"), "1")
        mark = self.plant.log_mark()
        self.driver.find_element(By.CSS_SELECTOR, f"{row} button").click()
        self.wait(lambda d: self.js("return !!document.getElementById('restore-dry-run')"),
                  "the restore's dry run", timeout=90)
        self.assertEqual(self.plant.stores_since(mark), [])
        self.shot("journals")
        self.click("restore-now")
        self.wait(lambda d: self.js("return !!document.getElementById('restore-results')"),
                  "the restore", timeout=90)
        self.assertEqual(self.stores_to(mark, oven.ip), [oven.raw])

    def test_doctor_shows_each_check_with_its_verdict(self):
        self.open_inventory()
        self.click("tab-doctor")
        self.wait(lambda d: d.find_elements(By.CSS_SELECTOR, "#doctor-checks li"), "the checks")
        checks = self.js("""return Object.fromEntries([...document.querySelectorAll(
            '#doctor-checks li')].map((li) => [li.dataset.check,
            li.querySelector('.verdict').textContent]));""")
        self.assertEqual(checks["interfaces"], "OK")
        self.assertEqual(checks["port"], "OK")
        self.assertIn("eth0: 192.168.7.33/255.255.255.0, up", self.text_of("doctor-output"))
        self.shot("doctor")


def wait_download(case, prefix, suffix):
    """The file the browser saved whose name starts with `prefix`, once it is whole."""
    folder = case.browser.downloads
    found = []

    def done(_driver):
        found[:] = [p for p in folder.iterdir() if p.name.startswith(prefix)
                    and p.suffix == suffix]
        return bool(found)
    case.wait(done, f"a download {prefix}*{suffix}", timeout=90)
    return found[0]


def hex_dump_words(raw):
    """The words of the page's hex view of `raw`: an offset, then sixteen bytes a line."""
    words = []
    for offset in range(0, len(raw), 16):
        words.append(f"{offset:02x}")
        words += [f"{b:02x}" for b in raw[offset:offset + 16]]
    return words


if __name__ == "__main__":
    unittest.main()
