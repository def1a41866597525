"""Runs one Windows program under Wine in a private network of its own (a tool host on a
bridge, nothing else on it), with the prefix's wineserver started and checked inside that
host exactly as the end-to-end tests run the tool. The unit tests of the Windows build run
this way:

    python3 tests/e2e/wine_run.py PREFIX PROGRAM.exe [ARGUMENTS...]

Exit status: the program's; 1 when the isolation cannot be made or checked (the program is
not started then); 77 without root.
"""

import os
import subprocess
import sys
from pathlib import Path


def main(argv):
    if len(argv) < 3:
        print(f"usage: {argv[0]} PREFIX PROGRAM [ARGUMENTS...]", file=sys.stderr)
        return 2
    # Read by the harness when it is imported.
    os.environ["E2R_TOOL_PLATFORM"] = "wine"
    os.environ["E2R_WINE_PREFIX"] = str(Path(argv[1]).resolve())
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    import harness

    reason = harness.namespaces_unavailable()
    if reason is not None:
        print(f"{argv[0]}: {reason}", file=sys.stderr)
        return 77
    with harness.Network(module_hosts=()) as net:
        try:
            net.wine_server().check()
        except harness.WineIsolationError as error:
            print(f"{argv[0]}: {error}; the program is not started", file=sys.stderr)
            return 1
        env = harness._child_env()
        env["WINEDEBUG"] = "-all"  # no console traces: the program's output alone
        done = subprocess.run(net.exec_argv(net.tool_ns, [harness.WINE_LOADER, *argv[2:]]),
                              env=env, stdin=subprocess.DEVNULL, timeout=600)
        return done.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv))
