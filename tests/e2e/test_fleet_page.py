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
from browser import By, Keys, NoAlertPresentException, Select, TimeoutException
from fleet_plant import (FLEET_TOOL, IP, LAN_INTERFACE, PLANT_INTERFACE, STORE, WINE, Module,
                         PlantCase, PlantHost, SmallPlant, changed, ip_key, record,
                         record_json)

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
            cls.prepare_plant()
            cls.journals = cls.plant.tmpdir / "journals"
            cls.journals.mkdir()
            cls.server = cls.plant.start_fleet("serve", "--listen", "127.0.0.1:0",
                                               "--journal-dir", cls.plant.path(cls.journals),
                                               *cls.serve_args())
            cls.url = cls.wait_for_address()
            cls.browser = browser.Browser(cls.plant, cls.plant.tool_ns, SHOTS)
            # A wait that times out says whether the server is still there, and its words.
            cls.browser.context = cls.server.state
        except BaseException:
            cls.stop_server()
            cls.plant.close()
            raise

    @classmethod
    def serve_args(cls):
        """What the class's server is started with besides its address and journals."""
        return ()

    @classmethod
    def prepare_plant(cls):
        """What the class's plant needs before its server starts."""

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

    def choose(self, element_id, value):
        Select(self.driver.find_element(By.ID, element_id)).select_by_value(value)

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
        # (The command line's words, which every result uses too.)
        self.assertEqual(badges[self.module("dup1").mac], ["duplicate-ip"])
        self.assertEqual(badges[self.module("twin_a").mac], ["duplicate-mac"])
        self.assertEqual(badges[self.module("outside").mac], ["outside-subnet"])
        self.assertEqual(badges[self.module("mismatch").mac],
                         ["address-mismatch: replies from 192.168.7.61"])
        macs = {r["mac"] for r in want}
        troubled = {r["mac"] for r in want if r["problems"]}
        self.assertEqual(self.text_of("inventory-counts"),
                         f"{len(macs)} modules on 2 interfaces, {len(troubled)} with problems")
        # One form for every time, with its zone.
        self.assertRegex(self.text_of("scan-progress"),
                         r"^scanned \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC: \d+ modules$")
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
        self.click("read-records")
        self.wait(lambda d: self.text_of("inventory-status").endswith("records read"),
                  "every record read", timeout=90)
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
        # The records read before still fill their columns; the old status line is gone.
        self.assertEqual(self.js("""return [...document.querySelectorAll("tr[data-ip='"""
                                 f"{self.module('press').ip}" """'] td")].slice(6, 11)
                                 .map((td) => td.textContent)"""),
                         ["udp", "1021", "192.168.7.10:4001", "9600", "off"])
        self.assertEqual(self.text_of("inventory-status"), "")

    def test_a_range_too_wide_says_the_bound_and_the_way_past_it(self):
        self.open_inventory()
        mark = self.plant.log_mark()
        self.type_into("sweep-ranges", "10.0.0.0/15")
        self.click("rescan")
        self.wait(lambda d: "/16" in self.text_of("inventory-status"), "the range refused")
        said = self.text_of("inventory-status")
        self.assertIn("10.0.0.0/15", said)
        self.assertIn("--range 10.0.0.0/15 --force", said)
        self.assertEqual(self.driver.find_element(By.ID, "sweep-ranges")
                         .get_attribute("aria-invalid"), "true")
        self.assertEqual(self.plant.received_since(mark), [])
        self.type_into("sweep-ranges", "")

    def test_the_header_stays_in_view_over_the_rows(self):
        self.driver.set_window_size(1280, 420)
        try:
            self.open_inventory()
            wrap = self.driver.find_element(By.ID, "inventory-wrap")
            self.js("arguments[0].scrollTop = arguments[0].scrollHeight", wrap)
            self.wait(lambda d: self.js("return arguments[0].scrollTop", wrap) > 100,
                      "the rows scrolled under the header")
            head = self.js("return document.querySelector('#inventory-head th')"
                           ".getBoundingClientRect().top")
            top = self.js("return arguments[0].getBoundingClientRect().top", wrap)
            self.assertLessEqual(abs(head - top), 2, "the header at the frame's top")
            self.shot("inventory-scrolled")
        finally:
            self.driver.set_window_size(1280, 800)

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
            ("duplicate-mac", {self.module("twin_a").mac}),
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
        # A tab that never had the token: the one this tab keeps is forgotten first.
        self.open_page(self.url.split("#")[0] + "favicon.svg")
        self.js("sessionStorage.clear()")
        self.open_page(self.url.split("#")[0])
        self.wait(lambda d: self.js("return !document.getElementById('notice').hidden"),
                  "the notice")
        self.assertIn('printed, with its #token=', self.text_of("notice"))
        requests = self.js("return performance.getEntriesByType('resource').map((e) => e.name)")
        self.assertEqual([r for r in requests if "/api/" in r], [])
        self.assertEqual(self.js("return document.querySelectorAll('#inventory-rows tr').length"), 0)
        self.shot("no-token")


class TestAddresses(PageCase):
    """Each view and each module at an address of its own, the token in none."""

    def view_shown(self):
        return self.js("return [...document.querySelectorAll('.view')].filter((v) => !v.hidden)"
                       ".map((v) => v.id)")

    def wait_view(self, fragment, view):
        self.wait(lambda d: d.current_url.endswith(fragment) and self.view_shown() == [view],
                  f"{view} at {fragment}")
        self.assertNotIn("token", self.driver.current_url)

    def test_back_forward_and_reload_keep_the_view_and_the_module(self):
        self.open_inventory()
        self.wait_view("#inventory", "view-inventory")
        self.click("tab-plans")
        self.wait_view("#plans", "view-plans")
        self.click("tab-journals")
        self.wait_view("#journals", "view-journals")
        self.driver.back()
        self.wait_view("#plans", "view-plans")
        self.driver.back()
        self.wait_view("#inventory", "view-inventory")
        self.driver.forward()
        self.wait_view("#plans", "view-plans")
        # F5 keeps the view, and the page has its token without an address that holds it.
        self.driver.refresh()
        self.wait_view("#plans", "view-plans")
        self.wait(lambda d: self.js("return document.getElementById('connection')"
                                    ".dataset.state") == "open", "the events live after F5")
        # A module's own address, kept over F5, its record fetched again.
        self.click("tab-inventory")
        self.wait_view("#inventory", "view-inventory")
        oven = self.module("p50")
        self.wait(lambda d: len(self.table_rows()) == len(self.expected_rows()), "the rows")
        self.open_module(oven.ip)
        self.wait_view(f"#module/{oven.mac}", "view-module")
        self.driver.refresh()
        self.wait(lambda d: self.js("const f = document.getElementById('field-name');"
                                    " return f && f.value") == "Oven-1", "the module after F5")
        self.wait_view(f"#module/{oven.mac}", "view-module")
        self.assertEqual(self.text_of("module-heading"), "Module Oven-1")
        self.driver.back()
        self.wait_view("#inventory", "view-inventory")
        # Back to the page's first entry, which the token's address was: no token there, and
        # one more step leaves the page.
        for _ in range(8):
            if self.driver.current_url.startswith("about:"):
                break
            self.assertNotIn("token", self.driver.current_url)
            self.driver.back()
        self.assertTrue(self.driver.current_url.startswith("about:"), self.driver.current_url)

    def test_a_refused_token_then_the_right_address_in_the_same_tab(self):
        base = self.url.split("#")[0]
        self.open_page(base + "#token=" + "0" * 32)
        self.wait(lambda d: "refused this page's token" in (self.text_of("notice") or ""),
                  "the refusal")
        self.assertNotIn("token", self.driver.current_url)
        self.js("window.__sameDocument = true")
        # The address serve printed, pasted into this tab: a new fragment, no load.
        self.driver.get(self.url)
        self.wait_scanned()
        self.assertTrue(self.js("return window.__sameDocument === true"), "reloaded")
        self.assertTrue(self.js("return document.getElementById('notice').hidden"))
        self.assertNotIn("token", self.driver.current_url)
        self.shot("token-refused-then-right")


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
        for _ in range(13):
            active = self.driver.switch_to.active_element
            order.append(active.get_attribute("id") or active.get_attribute("data-sort")
                         or active.tag_name)
            active.send_keys(Keys.TAB)
        self.assertEqual(order, ["a", "tab-inventory", "tab-plans", "tab-commission",
                                 "tab-journals", "tab-doctor", "sweep-ranges", "rescan",
                                 "inventory-filter", "plan-from-selection", "export-selection",
                                 "read-records", "select-all"])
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
        self.choose("field-baud", "19200")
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
        # The inventory names it as it is now, before any rescan.
        self.js("window.scrollTo(0, 0)")  # the button, not under the sticky header
        self.click("module-back")
        self.wait(lambda d: {r["ip"]: r["name"] for r in self.table_rows()}.get(oven.ip)
                  == "Oven-1b", "the new name in the inventory")

    def test_a_bad_value_shows_the_servers_error_at_the_field_and_sends_nothing(self):
        self.open_inventory()
        self.open_module(self.module("p120").ip)
        cases = [("field-port", "65536", "port"), ("field-remote-port", "70000", "remote-port"),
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

    def test_every_fields_error_at_once_and_the_rate_a_choice(self):
        self.open_inventory()
        self.open_module(self.module("p120").ip)
        rates = self.js("return [...document.querySelectorAll('#field-baud option')]"
                        ".map((o) => o.value)")
        self.assertEqual(rates, ["1200", "2400", "4800", "9600", "19200", "38400", "57600",
                                 "115200"])
        bad = {"name": "Seventeen-bytes-1", "port": "65536", "gateway": "0.0.0.0",
               "remote-port": "70000"}
        for field, value in bad.items():
            self.type_into(f"field-{field}", value)
        mark = self.plant.log_mark()
        self.click("module-store")
        self.wait(lambda d: all(self.js("return !document.getElementById(arguments[0]).hidden",
                                        f"field-{f}-error") for f in bad),
                  "an error at every field at once")
        for field, value in bad.items():
            with self.subTest(field=field):
                self.assertIn(value, self.text_of(f"field-{field}-error"))
                self.assertEqual(self.driver.find_element(By.ID, f"field-{field}")
                                 .get_attribute("aria-invalid"), "true")
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "field-name",
                         "the first field with an error has the focus")
        self.assertEqual(self.plant.received_since(mark), [])
        self.shot("module-every-error")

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


    def test_a_dry_run_the_pipeline_fails_offers_no_store_and_says_why(self):
        self.open_inventory()
        oven = self.module("p120")  # on 10.20.0.0/22
        # Values a field alone cannot judge: the pipeline's check of the whole record fails
        # them (a mask with a gap; a mask that makes the module's address its network's).
        cases = [("field-mask", "255.0.255.0", "mask 255.0.255.0 is not a mask"),
                 ("field-mask", "255.255.255.252", "ip 10.20.1.20 is the network address of 10.20.1.20/30")]
        self.open_module(oven.ip)
        for element_id, value, case in cases:
            with self.subTest(case=case):
                self.open_module_again("p120")
                self.type_into(element_id, value)
                mark = self.plant.log_mark()
                self.click("module-store")
                self.wait(lambda d: self.js("return !!document.getElementById("
                                            "'module-dry-run-failed')"), "the failed dry run")
                box = self.driver.find_element(By.ID, "module-dry-run-failed")
                self.assertEqual(box.get_attribute("data-result"), "failed")
                self.assertIn(f"failed: {case}", box.text, "the pipeline's reason")
                self.assertFalse(self.js("return !!document.getElementById('module-store-now')"))
                self.assertEqual(self.plant.stores_since(mark), [])
        self.shot("module-dry-run-failed")

    def test_the_downloaded_record_is_a_file_restore_takes(self):
        self.open_inventory()
        oven = self.module("p50")
        self.open_module(oven.ip)
        self.click("module-download")
        saved = wait_download(self, "e2r-record-", ".json")
        self.assertEqual(json.loads(saved.read_text()), [record_json(oven.raw)])
        self.js("window.scrollTo(0, 0)")
        self.click("tab-journals")
        mark = self.plant.log_mark()
        self.driver.find_element(By.ID, "restore-file").send_keys(str(saved))
        self.wait(lambda d: self.js("return !!document.getElementById('restore-dry-run')"),
                  "the record's restore dry run", timeout=90)
        rows = self.js("""return [...document.querySelectorAll('#restore-dry-run tbody tr')]
            .map((tr) => [tr.dataset.mac, tr.dataset.result]);""")
        self.assertEqual(rows, [[oven.mac, "unchanged"]])
        self.assertEqual(self.plant.stores_since(mark), [])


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
        self.assertEqual(lines[0], "mac,name,mode,dhcp,ip,mask,gateway,remote_ip,port,remote_port,baud")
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

    def test_unknown_macs_a_body_too_large_and_the_file_replaced(self):
        self.open_inventory()
        self.click("tab-plans")
        oven = self.module("p50")
        unknown = [f"00:08:dc:77:00:{n:02x}" for n in range(3)]
        plan = self.file("unknown.csv", "mac,name\n" + "".join(f"{m},X\n" for m in unknown)
                         + f"{oven.mac},Oven-1\n")
        self.driver.find_element(By.ID, "plan-file").send_keys(str(plan))
        self.wait(lambda d: "00:08:dc:77" in self.js(
            "return document.getElementById('plan-text').value"), "the file read")
        self.click("plan-dry-run-button")
        self.wait(lambda d: self.js("return !!document.getElementById('plan-dry-run')"), "the dry run")
        self.assertEqual(self.text_of("plan-status"), "dry run: 3 not-found, 1 unchanged")
        cells = self.js("""return [...document.querySelectorAll('#plan-dry-run tbody tr')].map(
            (tr) => [tr.querySelector('.name').textContent, tr.dataset.mac,
                     tr.querySelector('.result').textContent]);""")
        self.assertEqual(cells, [["", m, "not-found"] for m in unknown]
                         + [["Oven-1", oven.mac, "unchanged"]])
        # The text replaced: the chooser no longer names the file.
        self.type_into("plan-text", f"mac,name\n{oven.mac},Oven-1\n")
        self.assertEqual(self.js("return document.getElementById('plan-file').value"), "")
        # A body past the server's bound is refused naming the bound.
        self.js("const t = document.getElementById('plan-text');"
                " t.value = 'mac,name\\n' + '00:08:dc:77:00:01,X\\n'.repeat(60000);")
        self.click("plan-dry-run-button")
        self.wait(lambda d: "at most" in self.text_of("plan-status"), "the size refused")
        self.assertIn("1 MiB (1048576 bytes)", self.text_of("plan-status"))

    def test_a_plan_the_pipeline_refuses_has_no_apply(self):
        self.open_inventory()
        oven1, oven2, packer = self.module("p50"), self.module("p120"), self.module("p3200")
        # Oven-1 onto Oven-2's address, beside a change the pipeline would make alone.
        self.click("tab-plans")
        self.type_into("plan-text", f"mac,name,ip\n{oven1.mac},,{oven2.ip}\n"
                                    f"{packer.mac},Packer-2,\n")
        mark = self.plant.log_mark()
        self.click("plan-dry-run-button")
        self.wait(lambda d: self.js("return !!document.getElementById('plan-dry-run')"), "the dry run")
        rows = self.js("""return Object.fromEntries([...document.querySelectorAll(
            '#plan-dry-run tbody tr')].map((tr) => [tr.dataset.mac,
            [tr.dataset.result, tr.querySelector('.result').textContent]]));""")
        self.assertEqual(rows[oven1.mac][0], "failed")
        self.assertIn("address clash", rows[oven1.mac][1])
        self.assertIn(oven2.ip, rows[oven1.mac][1])
        self.assertTrue(self.driver.find_element(By.ID, "plan-apply").get_attribute("disabled"))
        self.assertIn("refused", self.text_of("plan-refused"))
        self.assertEqual(self.plant.stores_since(mark), [])
        self.shot("plan-refused")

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
        # The modules that gave no record are named, and only they: Mute answers no fetch.
        self.wait(lambda d: "without" in self.text_of("journals-status"), "the missing named")
        said = self.text_of("journals-status")
        named = set(re.findall(r"(?:[0-9a-f]{2}:){5}[0-9a-f]{2}", said))
        self.assertIn(self.module("mute").mac, named, said)
        self.assertFalse(named & set(by_mac), said)
        self.assertIn(f"without {len(named)} module", said)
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
        # The journal names its module, by its new name and MAC.
        self.assertEqual(self.js(f"return document.querySelector(\"{row} td:nth-child(3)\").textContent"),
                         f"Renamed ({oven.mac})")
        mark = self.plant.log_mark()
        # Found and clicked in one step: the list is drawn again as events arrive.
        self.js(f"document.querySelector(\"{row} button\").click()")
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


SLOW = [f"192.168.7.{n}" for n in range(100, 106)]


class TestLongRunsAndTheServerGone(PageCase):
    """Six modules whose stores are acknowledged 2 s late, stored one at a time: a plan
    that lasts, to follow and stop. The first keeps no store: its read-back fails. The server, with a token file and a range of its own,
    is stopped and started again by the last test."""

    @classmethod
    def make_hosts(cls):
        cls.slow = [Module(ip, record(ip, f"Slow-{n}", mac=f"00:08:dc:4d:01:{n:02x}"),
                           {"store_delay_ms": 2000}) for n, ip in enumerate(SLOW)]
        cls.slow[0].behaviour["store"] = "ignore"
        return [fleet_plant.PlantHost("lan", tuple(f"{ip}/24" for ip in SLOW), cls.slow)]

    @classmethod
    def serve_args(cls):
        cls.token_file = cls.plant.tmpdir / "token"
        cls.token_file.write_text("a-token-kept-over-a-restart\n")
        cls.token_file.chmod(0o600)
        return ("--parallel", "1", "--range", "172.16.9.0/30",
                "--token-file", cls.plant.path(cls.token_file))

    def expected_rows(self):
        return [m.scan_row(LAN_INTERFACE) for m in self.slow]

    def tearDown(self):
        self.plant.reset()
        super().tearDown()

    def test_a_long_apply_counts_says_the_server_is_busy_and_stops_cleanly(self):
        self.open_inventory()
        # The server's own range, shown where more are typed.
        self.assertEqual(self.js("return document.getElementById('sweep-ranges').value"),
                         "172.16.9.0/30")
        self.assertIn("the server sweeps 172.16.9.0/30", self.text_of("sweep-ranges-hint"))
        self.click("tab-plans")
        self.type_into("plan-text", "mac,name\n" + "".join(f"{m.mac},Stopped-{n}\n"
                                                            for n, m in enumerate(self.slow)))
        self.click("plan-dry-run-button")
        self.wait(lambda d: self.js("return !!document.getElementById('plan-dry-run')"), "the dry run")
        mark = self.plant.log_mark()
        self.click("plan-apply")
        self.wait(lambda d: self.plant.stores_since(mark), "the first store on the wire", timeout=90)
        self.assertRegex(self.text_of("plan-progress"), r"^applying: [0-5] of 6 done")
        # The failure as it comes, while the rest go on.
        self.wait(lambda d: self.js("return [...document.querySelectorAll('#plan-failures li')]"
                                    ".map((li) => li.textContent)") ==
                  [f"Slow-0 {self.slow[0].mac}: read-back differs"], "the first failure listed")
        self.assertRegex(self.text_of("plan-progress"), r"^applying: [1-5] of 6 done, 1 failed")
        # A module opened meanwhile: the server answers it after the plan, and says so.
        self.click("tab-inventory")
        self.driver.find_element(
            By.CSS_SELECTOR, f"#inventory-rows tr[data-ip='{SLOW[5]}'] button[data-open]").click()
        self.wait(lambda d: self.js("const l = document.getElementById('module-loading');"
                                    " return l && l.dataset.state") == "busy", "the busy line")
        self.assertRegex(self.text_of("module-loading"),
                         r"^The server is applying a plan \([0-5] of 6 done\)")
        self.shot("module-while-a-plan-applies")
        self.driver.back()
        self.driver.back()
        self.wait(lambda d: not self.js("return document.getElementById('view-plans').hidden"),
                  "the plan again, by Back")
        self.click("plan-stop")
        self.wait(lambda d: self.js("return !!document.getElementById('plan-journal')"),
                  "the stopped plan's end and journal", timeout=90)
        stored = [r.dst[0] for r in self.plant.stores_since(mark)]
        results = {tr: result for tr, result in self.js(
            "return [...document.querySelectorAll('#plan-results tbody tr')]"
            ".map((tr) => [tr.dataset.mac, tr.dataset.result])")}
        # What was in flight ended and was read back; nothing started after the Stop.
        self.assertEqual(results[self.slow[0].mac], "failed")
        changed_macs = [m.mac for m in self.slow if results[m.mac] == "changed"]
        self.assertEqual(sorted(set(stored)), sorted([self.slow[0].ip] + [
            m.ip for m in self.slow if m.mac in changed_macs]))
        self.assertLess(len(changed_macs), 5, "stopped before the end")
        rest = [results[m.mac] for m in self.slow[1:] if m.mac not in changed_macs]
        self.assertEqual(set(rest), {"not-attempted"})
        self.assertIn(f"Stopped: {len(rest)} module", self.text_of("plan-progress"))
        self.assertFalse(self.driver.find_elements(By.ID, "plan-stop"), "Stop gone at the end")
        # The journal, written before the first store, holds every record the run was to
        # change, as it was.
        journal = self.js("return document.querySelector('#plan-journal code').textContent")
        records = json.loads((self.journals / journal).read_text())
        self.assertEqual(sorted(r["raw"] for r in records), sorted(m.raw.hex() for m in self.slow))
        self.shot("plan-stopped")
        # The module opened meanwhile answers once the plan has ended.
        self.driver.forward()
        self.driver.forward()
        self.wait(lambda d: self.js("const f = document.getElementById('field-name');"
                                    " return f && f.value") == "Slow-5", "the module after the plan")

    def test_a_stopped_server_is_said_and_found_again(self):
        self.open_inventory()
        port = re.search(r":(\d+)/", self.url).group(1)
        type(self).stop_server()
        self.click("rescan")
        self.wait(lambda d: not self.js("return document.getElementById('server-gone').hidden"),
                  "the server said gone")
        self.assertIn("not answering", self.text_of("server-gone"))
        self.assertTrue(self.text_of("inventory-status").startswith("The server is not answering"),
                        self.text_of("inventory-status"))
        self.assertNotIn("Failed to fetch", self.js("return document.body.textContent"))
        self.shot("server-gone")
        type(self).server = self.start_again(port)
        self.wait(lambda d: self.js("return document.getElementById('server-gone').hidden") and
                  self.js("return document.getElementById('connection').dataset.state") == "open",
                  "the page live again", timeout=120)
        self.wait_scanned()
        self.assertEqual(self.text_of("inventory-status"), "", "the old word gone")

    def start_again(self, port):
        """The server again at its port with its token. Until the port is free of the last
        one's connections (a bind that is refused is tried again), then its address."""
        deadline = time.monotonic() + 120
        while True:
            server = self.plant.start_fleet(
                "serve", "--listen", f"127.0.0.1:{port}",
                "--journal-dir", self.plant.path(self.journals), *self.serve_args())
            try:
                serve_address(server)
                return server
            except AssertionError:
                server.kill()
                err = server.stem.with_suffix(".err").read_text()
                if "in use" not in err or time.monotonic() > deadline:
                    raise
            time.sleep(1)


FACTORY = "192.168.1.254"


class CommissionPage(PageCase):
    """Three new units at one factory address, each on a host whose interface carries its
    record's MAC (a pin of the factory address to that MAC reaches it alone), moving to the
    address a store gives them; the tool host has an address on the factory subnet."""

    UNITS = [(f"00:08:dc:10:00:{n:02x}", f"New-{n}", f"192.168.1.{10 + n}", f"Line-{n}")
             for n in range(1, 4)]

    @classmethod
    def make_hosts(cls):
        hosts = super().make_hosts()
        cls.first_unit = len(hosts)
        cls.units = []
        for mac, name, new_ip, new_name in cls.UNITS:
            unit = Module(FACTORY, record(FACTORY, name, mac=mac, gateway="192.168.1.1"),
                          {"store": "move"})
            cls.units.append((unit, new_ip, new_name))
            hosts.append(PlantHost("lan", (f"{FACTORY}/24", f"{new_ip}/24"), [unit]))
        return hosts

    @classmethod
    def prepare_plant(cls):
        plant = cls.plant
        plant.run_in(plant.tool_ns, [IP, "address", "add", "192.168.1.33/24", "dev", "eth0"])
        for k, (unit, _, _) in enumerate(cls.units):
            plant.run_in(plant.module_ns[cls.first_unit + k],
                         [IP, "link", "set", "dev", "eth0", "address", unit.mac])

    @classmethod
    def serve_args(cls):
        return ("--settle", "3")

    def expected_rows(self):
        return super().expected_rows() + [u.scan_row(LAN_INTERFACE, problems=["duplicate-ip"])
                                          for u, _, _ in self.units]

    def open_commissioning(self, from_module=False):
        """The commissioning view of the units, from their group's "Commission these", or
        from the module view of one of them (which cannot read one unit alone)."""
        self.open_inventory()
        note = self.js("""return [...document.querySelectorAll('#inventory-rows .group-note')]
            .map((n) => n.textContent)""")
        self.assertIn(f"3 modules answer at {FACTORY}", note)
        if from_module:
            self.driver.find_element(By.CSS_SELECTOR, f"#inventory-rows tr[data-mac="
                                     f"'{self.units[0][0].mac}'] button[data-open]").click()
            self.wait(lambda d: self.js("return !!document.getElementById('module-commission')"),
                      "the way to commissioning from the unit")
            self.click("module-commission")
        else:
            self.driver.find_element(
                By.CSS_SELECTOR, f"#inventory-rows button[data-commission='{FACTORY}']").click()
        self.wait(lambda d: self.js("return !document.getElementById('view-commission').hidden"),
                  "the commissioning view")
        self.assertEqual(self.driver.current_url.split("#")[1], "commission")
        macs = self.js("return [...document.querySelectorAll('#commission-rows tr')]"
                       ".map((tr) => tr.dataset.mac)")
        self.assertEqual(sorted(macs), sorted(u.mac for u, _, _ in self.units))
        return macs

    def paste(self, text):
        """`text` put into the paste area as a paste does (typed, a tab would move on)."""
        self.js("const t = document.getElementById('commission-paste'); t.value = arguments[0];"
                " t.dispatchEvent(new Event('input', {bubbles: true}));", text)

    def unit_store_logs(self, mark):
        """Each unit's stores since `mark`, from its own host's simulator."""
        out = []
        for k in range(len(self.units)):
            sim = self.plant.sims[self.first_unit + k]
            out.append([r.data[1:] for r in sim.log()[mark.get(self.first_unit + k, 0):]
                        if r.direction == "rx" and r.data and r.data[0] == STORE])
        return out

    def received_by_units(self, mark):
        return [r for k in range(len(self.units))
                for r in self.plant.sims[self.first_unit + k].log()[
                    mark.get(self.first_unit + k, 0):] if r.direction == "rx"]


class TestCommissioning(CommissionPage):

    def pins(self):
        text = self.plant.run_in(self.plant.tool_ns, [IP, "neigh", "show", "nud",
                                                      "permanent"]).stdout.decode()
        return [line for line in text.splitlines() if line.strip()]

    def wait_for(self, element_id, what, timeout=120):
        self.wait(lambda d: self.js("return !!document.getElementById(arguments[0])", element_id),
                  what, timeout=timeout)

    def results(self, table_id):
        return self.js("""return Object.fromEntries([...document.querySelectorAll(
            '#' + arguments[0] + ' tbody tr')].map((tr) => [tr.dataset.mac,
            [tr.dataset.result, tr.children[2].textContent, tr.textContent]]));""", table_id)

    def test_a_box_of_new_units_commissioned_from_the_page_and_rolled_back(self):
        self.open_commissioning(from_module=True)
        (first, first_ip, first_name), *rest = self.units
        # The first typed into the table; the others pasted as a spreadsheet's lines, the
        # last onto the tool host's own address first: the clash check refuses the run.
        row = f"#commission-rows tr[data-mac='{first.mac}']"
        self.driver.find_element(By.CSS_SELECTOR, f"{row} .unit-ip").send_keys(first_ip)
        self.driver.find_element(By.CSS_SELECTOR, f"{row} .unit-name").send_keys(first_name)
        (second, second_ip, second_name), (third, third_ip, third_name) = rest
        self.paste(f"MAC\tAddress\tName\n{second.mac}\t{second_ip}\t{second_name}\n"
                   f"{third.mac.upper()}\t192.168.1.33\t{third_name}\n")
        self.click("commission-fill")
        mark = self.plant.log_mark()
        self.click("commission-dry-run-button")
        self.wait_for("commission-dry-run", "the refused dry run")
        refusals = self.text_of("commission-refusals")
        self.assertIn("address clash, 192.168.1.33", refusals)
        self.assertIn(third.mac, refusals)
        self.assertEqual(self.results("commission-dry-run")[third.mac][0], "failed")
        self.assertTrue(self.driver.find_element(By.ID, "commission-now").get_attribute("disabled"))
        self.assertEqual(self.plant.stores_since(mark), [])
        self.shot("commission-refused")

        # Mended by a plan file (CSV, its header naming the columns); the dry run now
        # offers the run.
        plan = self.file("units.csv", f"name,mac,ip\n{third_name},{third.mac},{third_ip}\n")
        self.driver.find_element(By.ID, "commission-file").send_keys(str(plan))
        self.wait(lambda d: self.js(
            "return document.querySelector(arguments[0]).value", f"#commission-rows tr[data-mac="
            f"'{third.mac}'] .unit-ip") == third_ip, "the plan file read into the table")
        self.click("commission-dry-run-button")
        self.wait_for("commission-dry-run", "the dry run")
        self.assertEqual({mac: r[0] for mac, r in self.results("commission-dry-run").items()},
                         {u.mac: "would-change" for u, _, _ in self.units})
        self.assertEqual(self.plant.stores_since(mark), [], "a dry run stores nothing")
        self.js("document.getElementById('commission-dry-run').scrollIntoView()")
        self.shot("commission-dry-run")
        self.click("commission-now")
        self.wait_for("commission-results", "the run's end")
        results = self.results("commission-results")
        for unit, new_ip, _ in self.units:
            self.assertEqual(results[unit.mac][:2], ["changed", new_ip], results)
        # Each unit's steps as they ended: pinned, stored, seen at its new address.
        steps = self.js("""return Object.fromEntries([...document.querySelectorAll(
            '#commission-steps li')].map((li) => [li.dataset.mac, li.dataset.steps.split(' ')]));""")
        for unit, new_ip, _ in self.units:
            for step in ("pinned", "stored", "seen", "unpinned"):
                self.assertIn(step, steps[unit.mac], steps)
        self.assertIn(f"seen at {self.units[0][1]}", self.text_of("commission-steps"))
        # Each unit's store reached it alone, with its own address and name.
        self.assertEqual(self.unit_store_logs(mark),
                         [[changed(u.raw, ip=ip, name=name)] for u, ip, name in self.units])
        self.assertEqual(len(self.plant.stores_since(mark)), len(self.units))
        self.assertEqual(self.pins(), [], "no pin left in the tool host's neighbour table")
        journal = self.js("return document.querySelector('#commission-journal code').textContent")
        records = json.loads((self.journals / journal).read_text())
        self.assertEqual(sorted(r["raw"] for r in records), sorted(u.raw.hex() for u, _, _ in self.units))
        self.js("document.getElementById('commission-progress').scrollIntoView()")
        self.shot("commission-done")

        # The roll-back: the journal commissioned, each unit back at the factory address.
        mark = self.plant.log_mark()
        self.click("commission-roll-back")
        self.wait_for("commission-roll-back-dry-run", "the roll-back's dry run")
        self.assertEqual({mac: r[0] for mac, r in self.results("commission-roll-back-dry-run").items()},
                         {u.mac: "would-change" for u, _, _ in self.units})
        self.assertEqual(self.plant.stores_since(mark), [])
        self.click("commission-roll-back-now")
        self.wait_for("commission-roll-back-results", "the roll-back's end")
        self.assertEqual({mac: r[:2] for mac, r in self.results("commission-roll-back-results").items()},
                         {u.mac: ["changed", FACTORY] for u, _, _ in self.units})
        self.assertEqual(self.unit_store_logs(mark), [[u.raw] for u, _, _ in self.units])
        self.assertEqual(self.pins(), [])
        self.shot("commission-rolled-back")


    def test_a_plan_of_units_at_a_shared_address_leads_to_commissioning(self):
        self.open_inventory()
        self.click("tab-plans")
        plan = "mac,ip,name\n" + "".join(f"{u.mac},{ip},{name}\n" for u, ip, name in self.units)
        self.type_into("plan-text", plan)
        mark = self.plant.log_mark()
        self.click("plan-dry-run-button")
        self.wait(lambda d: self.js("return !!document.getElementById('plan-commission')"),
                  "the way to commissioning from the plan")
        self.click("plan-commission")
        self.wait(lambda d: self.js("return !document.getElementById('view-commission').hidden"),
                  "the commissioning view")
        table = self.js("""return [...document.querySelectorAll('#commission-rows tr')].map((tr) =>
            [tr.dataset.mac, tr.querySelector('.unit-ip').value,
             tr.querySelector('.unit-name').value]);""")
        self.assertEqual(table, [[u.mac, ip, name] for u, ip, name in self.units])
        self.assertEqual(self.plant.stores_since(mark), [])


class TestCommissioningUnderWine(CommissionPage):
    """Wine's iphlpapi makes no neighbour entries: the page says why, with the remedy, and
    nothing is sent to the units."""

    def test_the_page_says_why_it_cannot_commission_and_sends_nothing(self):
        self.open_commissioning()
        self.paste("".join(f"{u.mac}\t{ip}\t{name}\n" for u, ip, name in self.units))
        self.click("commission-fill")
        mark = self.plant.log_mark()
        self.click("commission-dry-run-button")
        self.wait(lambda d: "cannot pin" in (self.text_of("commission-flow-status") or ""),
                  "the cause")
        self.assertIn("no CreateIpNetEntry2", self.text_of("commission-flow-status"))
        self.assertTrue(self.text_of("commission-remedy").startswith("What to do: "))
        self.assertEqual(self.received_by_units(mark), [])


if WINE:
    del TestCommissioning
else:
    del TestCommissioningUnderWine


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
