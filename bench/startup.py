"""Start-up: from exec to the menu prompt on the pseudo-terminal."""

from common import MENU, Figure, log, quit_tool


def measure(bench, args, figures):
    runs = args.runs
    startup_f = Figure("start-up, exec to menu prompt", "ms", "(none)", None)
    figures.append(startup_f)
    for run in range(runs):
        stamp = bench.net.tmpdir / f"exec-stamp-{run}"
        term = bench.start_tool(wrapper=[bench.exec_stamp, stamp])
        try:
            term.expect(MENU)
            exec_at = float(stamp.read_text())
            startup_f.values.append((term.matched_at - exec_at) * 1000)
        finally:
            quit_tool(term)
        log(f"start-up run {run + 1}: {startup_f.values[-1]:.2f} ms")
    startup_f.notes.append("from e2r-exec-stamp's clock reading just before execv to the "
                           "arrival of the prompt's last byte on the pty (banner and menu are "
                           "one write)")
