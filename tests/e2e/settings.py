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
# The tests' own Wine prefix, made at the first use (about 700 MB, 5 s). Under CTest, which
# allots each test under Wine one prefix of a pool (cmake/wine_prefixes.cmake), the one
# allotted: "-<id>" added to the name, so suites side by side never share a wineserver.
WINE_PREFIX = Path(os.environ.get("E2R_WINE_PREFIX") or WINDOWS_EXE.parent / "e2e-wine-prefix")
_ALLOTTED = dict(part.split(":", 1) for part in
                 os.environ.get("CTEST_RESOURCE_GROUP_0_WINE_PREFIXES", "").split(",") if part)
if "id" in _ALLOTTED:
    WINE_PREFIX = WINE_PREFIX.with_name(f"{WINE_PREFIX.name}-{_ALLOTTED['id']}")

# Every namespace this process makes starts so: a later run can tell its own from a dead
# run's leftovers.
PREFIX = f"e2r-{os.getpid()}-"
NETNS_ETC = Path("/etc/netns")
IP = shutil.which("ip") or "/usr/sbin/ip"

DEFAULT_TIMEOUT = float(os.environ.get("E2R_E2E_TIMEOUT", "10"))
ROWS, COLS = 24, 80
