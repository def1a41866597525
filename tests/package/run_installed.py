"""Runs the installed /usr/bin/e2r-config or /usr/bin/e2r-fleet as the unprivileged user
nobody in a private network namespace against the installed e2r-sim, and checks what it
does there.

    run_installed.py lists          e2r-config binds port 1022, lists the modules, quits with 0
    run_installed.py refused        e2r-config cannot bind port 1022, says so, ends with 0
    run_installed.py fleet-lists    e2r-fleet scan --json lists the modules, status 0
    run_installed.py fleet-refused  e2r-fleet cannot bind port 1022, names the cause and
                                    the remedy, status 2

Needs root (for the namespaces); the tool itself runs as nobody."""

import json
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import harness  # noqa: E402
from expected import (BIND_ERROR, MENU, SEARCHING, echo, listing,  # noqa: E402
                      summary)

TOOL = "/usr/bin/e2r-config"
FLEET = "/usr/bin/e2r-fleet"
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
SIM = "/usr/bin/e2r-sim"
MODULES = [("Installed-1", "192.168.7.50", "0.8.220.1.2.50"),
           ("Installed-2", "192.168.7.51", "0.8.220.1.2.51")]


def main(expectation):
    if expectation.startswith("fleet-"):
        return fleet(expectation)
    harness.SIM = Path(SIM)
    with harness.Network(module_hosts=(harness.ModuleHost(
            tuple(f"{ip}/24" for _, ip, _ in MODULES)),)) as net:
        sim = net.simulator([harness.module_line(ip, name=name, mac=mac)
                             for name, ip, mac in MODULES])
        # The pty's device stays root's: the tool opens /dev/tty, as any user can.
        script = ('ulimit -c 0; hostname "$0" && exec setpriv --reuid=nobody --regid=nogroup'
                  ' --clear-groups "$1"')
        argv = net.exec_argv(net.tool_ns, ["unshare", "--uts", "--", "sh", "-c", script,
                                           net.tool_hostname, TOOL])
        with harness.Terminal(argv) as term:
            if expectation == "refused":
                got = term.rest()
                check(got == BIND_ERROR, f"output {got!r}")
            else:
                term.expect(MENU)
                term.press(b"1")
                got = term.expect(MENU, timeout=15)
                wanted = echo(b"1") + SEARCHING + listing(
                    [summary(*module) for module in MODULES]) + MENU
                check(got == wanted, f"listing {got!r}")
                term.press(b"q")
                check(term.rest() == echo(b"q"), "the end")
            status = term.wait()
            check(status == 0, f"exit status {status}")
            check(term.stderr() == b"", f"stderr {term.stderr()!r}")
        requests = [r for r in sim.received() if r.data == b"\x76"]
        if expectation == "lists":
            check([r.src for r in requests] == [(net.tool_ip, 1022)],
                  f"search requests {requests!r}")
        else:
            check(requests == [], "nothing sent")
        sim.stop()
    print(f"run_installed.py: {expectation}: as expected")


def fleet(expectation):
    harness.SIM = Path(SIM)
    with harness.Network(module_hosts=(harness.ModuleHost(
            tuple(f"{ip}/24" for _, ip, _ in MODULES)),)) as net:
        sim = net.simulator([harness.module_line(ip, name=name, mac=mac)
                             for name, ip, mac in MODULES])
        argv = net.exec_argv(net.tool_ns, [*AS_NOBODY, FLEET, "scan", "--json",
                                           "--expect", str(len(MODULES))])
        done = subprocess.run(argv, capture_output=True, timeout=60, restore_signals=True)
        requests = [r for r in sim.received() if r.data == b"\x76"]
        if expectation == "fleet-refused":
            check(done.returncode == 2, f"exit status {done.returncode}")
            said = done.stderr.decode(errors="replace")
            check("Permission denied" in said and "setcap" in said, f"stderr {said!r}")
            check(done.stdout == b"", f"stdout {done.stdout!r}")
            check(requests == [], "nothing sent")
        else:
            check(done.returncode == 0, f"exit status {done.returncode}, stderr "
                                        f"{done.stderr!r}")
            rows = json.loads(done.stdout)
            got = [(row["name"], row["ip"], row["mac"], row["source"], row["problems"])
                   for row in rows]
            wanted = [(name, ip, ":".join(f"{int(b):02x}" for b in mac.split(".")),
                       "search", []) for name, ip, mac in MODULES]
            check(got == wanted, f"rows {got!r}")
            check([r.src for r in requests] == [(net.tool_ip, 1022)],
                  f"search requests {requests!r}")
        sim.stop()
    print(f"run_installed.py: {expectation}: as expected")


def check(condition, what):
    if not condition:
        print(f"run_installed.py: FAILED: {what}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    reason = harness.namespaces_unavailable()
    if reason:
        print(f"run_installed.py: skipped: {reason}")
        sys.exit(77)
    main(sys.argv[1])
