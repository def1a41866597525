"""The fleet's page with 1,000 modules, in headless chromium inside the plant's tool host:
from the last row's event of a rescan to the table drawn and painted, the frames of a
scroll through the whole table, and the page's weight. Linux only (the page is the same
file set under Wine; the server's own speed is the serve benchmarks' business)."""

import statistics

import browser
import fleet_plant
import harness
from common import Figure, log
from fleet_common import figure_name, require_program
from test_fleet_page import serve_address

PAGE = harness.REPO_ROOT / "src" / "fleet" / "web" / "page"
MODULES = 1000

# The first frame painted after the last row's event: the table as it stands then.
FIRST_PAINT_AFTER_LAST_EVENT = """
const event = performance.getEntriesByName('e2r-module-event')[0];
if (!event) return null;
const paint = performance.getEntriesByName('e2r-painted').find((m) => m.startTime > event.startTime);
return paint ? paint.startTime : null;
"""

# Scrolls the table in its frame (its header stays in view) from top to bottom in 40
# steps, one a frame, and gives the frames' lengths in ms.
SCROLL = """
const done = arguments[arguments.length - 1];
const box = document.getElementById('inventory-wrap');
const steps = 40, bottom = box.scrollHeight - box.clientHeight;
const times = [];
let step = 0, last = performance.now();
box.scrollTop = 0;
function frame(now) {
  times.push(now - last);
  last = now;
  if (step > steps) { done(times.slice(2)); return; }
  box.scrollTop = bottom * step / steps;
  step += 1;
  requestAnimationFrame(frame);
}
requestAnimationFrame(frame);
"""


def measure(bench, args, figures):
    require_program()
    missing = browser.browser_missing()
    if missing:
        raise RuntimeError(missing)
    draw_f = Figure(figure_name(f"page: last module event to the painted table, {MODULES} rows"),
                    "ms", "(none)", None)
    rows_f = Figure(figure_name(f"page: rows drawn of {MODULES}"), "count", str(MODULES),
                    lambda v: v == MODULES)
    frame_f = Figure(figure_name(f"page: longest frame scrolling {MODULES} rows"), "ms",
                     "(none)", None)
    weight_f = Figure("page: weight of its files (uncompressed)", "KiB", "(none)", None)
    figures += [draw_f, rows_f, frame_f, weight_f]
    files = sorted(p for p in PAGE.iterdir() if p.is_file())
    weight_f.values.append(sum(p.stat().st_size for p in files) / 1024)
    weight_f.notes.append(f"{len(files)} files: " + ", ".join(
        f"{p.name} {p.stat().st_size / 1024:.1f}" for p in files))
    medians = []
    with fleet_plant.Plant(fleet_plant.big_plant_hosts()) as plant:
        server = plant.start_fleet("serve", "--listen", "127.0.0.1:0",
                                   "--range", "172.16.9.0/24")
        page = None
        try:
            url = serve_address(server)
            page = browser.Browser(plant, plant.tool_ns, harness.BUILD_DIR / "page-bench")
            page.driver.set_script_timeout(120)
            page.driver.get(url)
            page.wait(lambda d: page.js("return document.getElementById('scan-progress')"
                                        ".dataset.state") == "done", 180, "the first scan")
            for run in range(args.runs):
                page.js("performance.clearMarks(); document.getElementById('rescan').click()")
                page.wait(lambda d: page.js("return document.getElementById('scan-progress')"
                                            ".dataset.state") == "scanning", 60, "a rescan")
                page.wait(lambda d: page.js(
                    "return document.getElementById('scan-progress').dataset.state") == "done"
                    and page.js(FIRST_PAINT_AFTER_LAST_EVENT) is not None, 180,
                    "the rescan drawn")
                event = page.js("return performance.getEntriesByName('e2r-module-event')[0]"
                                ".startTime")
                painted = page.js(FIRST_PAINT_AFTER_LAST_EVENT)
                rows = page.js("return document.querySelectorAll('#inventory-rows tr').length")
                frames = page.driver.execute_async_script(SCROLL)
                draw_f.values.append(painted - event)
                rows_f.values.append(rows)
                frame_f.values.append(max(frames))
                medians.append(statistics.median(frames))
                log(f"fleet page run {run + 1}: {rows} rows, painted {painted - event:.1f} ms "
                    f"after the last row's event; scroll frames median "
                    f"{medians[-1]:.1f} ms, longest {max(frames):.1f} ms")
        finally:
            if page is not None:
                page.close()
            server.kill()
    draw_f.notes.append("from the page's mark at the last `module` event of a rescan to the "
                        "first frame painted after it (rows are drawn at most once a frame)")
    frame_f.notes.append(f"40 scroll steps from top to bottom, one a frame; median frame "
                         f"{statistics.median(medians):.1f} ms over the runs (headless, "
                         f"no GPU)")
