#!/usr/bin/env python3
"""Figures of the web page in headless Chromium against the daemon on
demo-like data with ten vantages (seven BMP routers, three switches):

  - the overview's first render after navigation (cold: a fresh profile;
    warm: assets cached);
  - a lookup over the ten vantages, rendered after its answer arrived;
  - a page of 1000 routes (2000 paths) rendered after its answer arrived;
  - the daemon's CPU per overview refresh (one GET /v1/vantages), from
    /proc over many refreshes issued by the page, less the CPU of an idle
    spell of the same length.

Render times are User Timing measures the page marks itself (see
measure() in src/web/ui/dom.js: after style and layout). Medians of RUNS.

  page_figures.py BUILD_DIR SOURCE_DIR [RUNS]
"""

import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "web"))

import browser  # noqa: E402
import daemon_fixture  # noqa: E402

MEASURE = """
const e = performance.getEntriesByName(arguments[0], 'measure');
return e.length ? e[e.length - 1].startTime + e[e.length - 1].duration : null;
"""
DURATION = """
const e = performance.getEntriesByName(arguments[0], 'measure');
return e.length ? e[e.length - 1].duration : null;
"""
REFRESHES = """
const [n, done] = [arguments[0], arguments[arguments.length - 1]];
(async () => {
  for (let i = 0; i < n; i++) await (await fetch('/v1/vantages')).json();
  done(true);
})();
"""


def until(b, script, arg, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        v = b.driver.execute_script(script, arg)
        if v is not None:
            return v
        time.sleep(0.02)
    raise RuntimeError("no measure " + arg)


def main():
    build, src = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    out = {}
    with daemon_fixture.Demo(build, src, bmp_vantages=7, big_rows=2000) as demo:
        assert len(demo.ids) == 10
        b = browser.Browser()
        try:
            b.driver.set_script_timeout(120)
            cold, warm = [], []
            for i in range(runs):
                b.driver.get(demo.base + "/?view=overview&run=%d" % i)
                (cold if i == 0 else warm).append(until(b, MEASURE, "vizo:overview-first-render"))
            out["overview_first_render_ms"] = {"cold": cold[0], "warm_median": statistics.median(warm)}

            lookups = []
            for i in range(runs):
                b.driver.get(demo.base + "/?view=lookup&q=192.0.2.7&run=%d" % i)
                lookups.append(until(b, DURATION, "vizo:lookup-render"))
            out["lookup_10_vantages_render_ms"] = statistics.median(lookups)

            pages = []
            for i in range(runs):
                b.driver.get(demo.base + "/?view=browse&v=big.demo.example&prefix=0.0.0.0%%2F0"
                             "&limit=1000&run=%d" % i)
                pages.append(until(b, DURATION, "vizo:routes-render", 60))
            rows = b.driver.execute_script("return document.querySelectorAll('table.rows tbody th').length")
            out["routes_1000_render_ms"] = statistics.median(pages)
            out["routes_rows_on_page"] = rows

            n = 500
            per = []
            for _ in range(5):
                c0, t0 = demo.cpu_seconds(), time.time()
                b.driver.execute_async_script(REFRESHES, n)
                busy, wall = demo.cpu_seconds() - c0, time.time() - t0
                c1 = demo.cpu_seconds()
                time.sleep(wall)
                idle = demo.cpu_seconds() - c1
                per.append((busy - idle) / n * 1000)
            out["overview_refresh_daemon_cpu_ms"] = statistics.median(per)
            out["overview_refresh_samples_ms"] = per
            out["assets_bytes"] = sum(os.path.getsize(os.path.join(src, "src/web/ui", f))
                                      for f in os.listdir(os.path.join(src, "src/web/ui")))
        finally:
            b.close()
    print(json.dumps(out, indent=1))
    with open(os.path.join(build, "web-page-figures.json"), "w") as f:
        json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
