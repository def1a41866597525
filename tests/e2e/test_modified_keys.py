"""Extended keys with Shift, Ctrl and Alt, typed at the terminal as xterm sends them, act in
e2r-config as their second PC BIOS code says: the configuration editor echoes and takes a
second code that is a letter (Ctrl+F4 is 0, 97: "a" steps the baud rate; Ctrl+Left is 224,
115: "s" stores; Alt+F10 is 0, 113: "q" cancels) and drops the rest without a trace, and the
main menu quits on Alt+F10. The codes are written out here as the BIOS gives them."""

import unittest

import harness
from editor_support import (CHOICE_PROMPT, FETCH_REQUEST, SENDING, STORED, EditorDriver,
                            config_record, exchanges_with, ip_of, screen, with_fields)
from expected import MENU, assert_clean_end, echo, start_at_menu
from harness import ModuleHost, module_line

MODULE = 70
RECORD = config_record(ip=ip_of(MODULE), name="MODIFIED-KEYS", mode=1, baud=3)

# key: (xterm's sequence after ESC, # standing for the modifier parameter; the second code
# alone, with Shift, with Ctrl, with Alt)
BIOS_SECOND_CODES = {
    "Up": ("[1;#A", 72, 72, 141, 152),
    "Down": ("[1;#B", 80, 80, 145, 160),
    "Right": ("[1;#C", 77, 77, 116, 157),
    "Left": ("[1;#D", 75, 75, 115, 155),
    "Home": ("[1;#H", 71, 71, 119, 151),
    "End": ("[1;#F", 79, 79, 117, 159),
    "Insert": ("[2;#~", 82, 82, 146, 162),
    "Delete": ("[3;#~", 83, 83, 147, 163),
    "Page Up": ("[5;#~", 73, 73, 132, 153),
    "Page Down": ("[6;#~", 81, 81, 118, 161),
    "F1": ("[1;#P", 59, 84, 94, 104),
    "F2": ("[1;#Q", 60, 85, 95, 105),
    "F3": ("[1;#R", 61, 86, 96, 106),
    "F4": ("[1;#S", 62, 87, 97, 107),
    "F5": ("[15;#~", 63, 88, 98, 108),
    "F6": ("[17;#~", 64, 89, 99, 109),
    "F7": ("[18;#~", 65, 90, 100, 110),
    "F8": ("[19;#~", 66, 91, 101, 111),
    "F9": ("[20;#~", 67, 92, 102, 112),
    "F10": ("[21;#~", 68, 93, 103, 113),
    "F11": ("[23;#~", 133, 135, 137, 139),
    "F12": ("[24;#~", 134, 136, 138, 140),
}
# modifier: (xterm's parameter, column above)
MODIFIERS = {"": (1, 1), "Shift+": (2, 2), "Ctrl+": (5, 3), "Alt+": (3, 4)}


def sequence(key, modifier):
    """The bytes xterm sends for the key; without a modifier its plain form (ESC [ A, ESC O P,
    ESC [ 15 ~), which every terminal sends."""
    form = BIOS_SECOND_CODES[key][0]
    parameter = MODIFIERS[modifier][0]
    if parameter == 1:
        form = "[" + form[4:] if form.startswith("[1;#") else form.replace(";#", "")
        if form in ("[P", "[Q", "[R", "[S"):
            form = "O" + form[1:]
    return b"\x1b" + form.replace("#", str(parameter)).encode()


def second_code(key, modifier):
    return BIOS_SECOND_CODES[key][MODIFIERS[modifier][1]]


def every_key():
    return [(modifier + key, sequence(key, modifier), second_code(key, modifier))
            for modifier in MODIFIERS for key in BIOS_SECOND_CODES]


def editor_takes(code):
    """The editor's key filter: digits and letters."""
    return chr(code).isascii() and chr(code).isalnum()


ACTING = {ord("s"), ord("S"), ord("q"), ord("Q")}  # store and cancel leave the screen
BAUD_STEP = {ord("a"), ord("A")}


def step_baud(driver):
    """Key A's change to the driver's model of the record."""
    driver.model[:] = with_fields(driver.model, baud=(driver.model[43] + 1) % 8)


@harness.skip_unless_ready(harness.TOOL, harness.SIM)
class ModifiedKeysTest(harness.NetworkCase):
    network_options = dict(module_hosts=(ModuleHost((f"{ip_of(MODULE)}/24",)),))
    modules = [module_line(ip_of(MODULE), config=RECORD.hex())]
    simulator_options = dict(duration=600)

    def test_every_extended_key_acts_as_its_second_code(self):
        term = start_at_menu(self)
        driver = EditorDriver(self, term)
        driver.fetch(ip_of(MODULE).encode(), RECORD)

        # Each key, then x: a key the filter takes is echoed with the screen again (the baud
        # rate one step on for A), a key it drops writes nothing before the echo of x.
        for name, keys, code in every_key():
            if code in ACTING:
                continue
            with self.subTest(f"{name} is {code} in the editor"):
                wanted = b""
                if editor_takes(code):
                    if code in BAUD_STEP:
                        step_baud(driver)
                    wanted = bytes([code]) + b"\r\n" + screen(driver.model)
                wanted += b"x\r\n" + screen(driver.model)
                term.press(keys + b"x")
                self.assertEqual(term.expect(b"x\r\n" + screen(driver.model)), wanted)

        with self.subTest("Alt+F10 is 113, q: cancel"):
            term.press(sequence("F10", "Alt+"))
            self.assertEqual(term.expect(MENU), b"q\r\n" + MENU)

        # Back in the editor: the record as the module holds it, changed by Ctrl+F4 and F7
        # (a, A) and stored by Ctrl+Left (s).
        driver.fetch(ip_of(MODULE).encode(), RECORD)
        with self.subTest("Ctrl+F4 and F7 step the baud rate, Ctrl+Left stores"):
            for key, modifier, letter in (("F4", "Ctrl+", b"a"), ("F7", "", b"A")):
                term.press(sequence(key, modifier))
                step_baud(driver)
                self.assertEqual(term.expect(CHOICE_PROMPT),
                                 letter + b"\r\n" + screen(driver.model))
            term.press(sequence("Left", "Ctrl+"))
            self.assertEqual(term.expect(MENU, timeout=20), b"s\r\n" + SENDING + STORED + MENU)
            stores = [data for direction, _, _, data in exchanges_with(self.sim, ip_of(MODULE))
                      if direction == "rx" and data != FETCH_REQUEST]
            self.assertEqual(stores, [driver.store_request()])
            self.assertEqual(driver.store_request()[1 + 43], 5)

        # At the main menu only Alt+F10 (q) and Page Down (Q) pass the filter: every other
        # key writes nothing, and Alt+F10 quits.
        others = b"".join(keys for _, keys, code in every_key() if code not in (113, 81))
        term.press(others + sequence("F10", "Alt+"))
        self.assertEqual(term.rest(), echo(b"q"))
        assert_clean_end(self, term)


if __name__ == "__main__":
    unittest.main()
