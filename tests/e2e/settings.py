"""Where the end-to-end tests find their programs, which platform the tool runs on, the
names their namespaces get and how long a step may take. Read from the environment once,
when the harness is imported."""

import os
import shutil
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("E2R_BUILD_DIR") or REPO_ROOT / "build")
SIM = BUILD_DIR / "e2r-sim"

# E2R_TOOL_PLATFORM=wine runs the Windows executable under Wine instead of the Linux tool,
# against the same simulator; everything else in the tests stays as it is (wine.py).
WINE = os.environ.get("E2R_TOOL_PLATFORM", "linux") == "wine"
WINDOWS_EXE = Path(os.environ.get("E2R_WINDOWS_EXE")
                   or REPO_ROOT / "build-windows" / "e2r-config.exe")
TOOL = WINDOWS_EXE if WINE else BUILD_DIR / "e2r-config"
WINE_LOADER = "/usr/lib/wine/wine64"
# The tests' own Wine prefix, made at the first use (about 700 MB, 5 s).
WINE_PREFIX = Path(os.environ.get("E2R_WINE_PREFIX") or WINDOWS_EXE.parent / "e2e-wine-prefix")

# Every namespace this process makes starts so: a later run can tell its own from a dead
# run's leftovers.
PREFIX = f"e2r-{os.getpid()}-"
NETNS_ETC = Path("/etc/netns")
IP = shutil.which("ip") or "/usr/sbin/ip"

DEFAULT_TIMEOUT = float(os.environ.get("E2R_E2E_TIMEOUT", "10"))
ROWS, COLS = 24, 80
