"""A word typed with a character outside ASCII is taken in the bytes the console gives: the
Linux build takes the terminal's UTF-8 ("é" is C3 A9), the Windows build the console's input
code page ("é" is 82 in code page 437, Wine's console for an English locale). A module name
typed at key 0 is stored as those bytes, as the store request in the simulator's log shows."""

import unittest

import harness
from editor_support import FETCH_REQUEST, EditorDriver, config_record, exchanges_with, ip_of
from expected import quit_cleanly, start_at_menu
from harness import ModuleHost, module_line

MODULE = 71
RECORD = config_record(ip=ip_of(MODULE), name="CODE-PAGE")

TYPED = "café".encode()  # as the terminal sends it, in UTF-8
STORED_NAME = (b"caf\x82" + b" " * 12) if harness.WINE else (b"caf\xc3\xa9" + b" " * 11)


@harness.skip_unless_ready(harness.TOOL, harness.SIM)
class TypedCharactersTest(harness.NetworkCase):
    network_options = dict(module_hosts=(ModuleHost((f"{ip_of(MODULE)}/24",)),))
    modules = [module_line(ip_of(MODULE), config=RECORD.hex())]
    simulator_options = dict(duration=300)

    def test_name_with_accent_is_stored_in_the_consoles_bytes(self):
        term = start_at_menu(self)
        driver = EditorDriver(self, term)
        driver.fetch(ip_of(MODULE).encode(), RECORD)
        driver.typed(b"0", TYPED, name=STORED_NAME)
        driver.store(acknowledged=True)
        stores = [data for direction, _, _, data in exchanges_with(self.sim, ip_of(MODULE))
                  if direction == "rx" and data != FETCH_REQUEST]
        self.assertEqual(stores, [driver.store_request()])
        self.assertEqual(len(stores[0]), 49)
        self.assertEqual(stores[0][1:17], STORED_NAME)
        quit_cleanly(self, term)


if __name__ == "__main__":
    unittest.main()
