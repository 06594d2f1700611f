#!/usr/bin/python3
"""The GTK backend against a bare WebKitGTK program (bench/bare_webkit) on
the same page from the same loopback server: start-up (process start to the
first finished load), resident memory after that load, and bridge round
trips per second. Runs interleaved, prints medians and ratios.

Needs a display and a session bus: bench/run-backend-bench provides them.

    backend_bench.py BUILD_DIR [--runs N] [--rounds N]
"""
import argparse
import functools
import http.server
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>bench</title>
<style>body{font-family:sans-serif;background:#1d3557;color:#fff;padding:24px}</style></head>
<body><h1>Start page</h1><p>A small page, the same for both programs.</p></body></html>
"""


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(folder):
    handler = functools.partial(QuietHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def descendants(pid):
    """The process and all its descendants (the web engine's processes)."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def memory_kib(pid):
    """(PSS of the process tree, RSS of the program's own process) in KiB."""
    pss = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    return pss, rss


def run_once(program, url, rounds=None, settle=1.0, limit=60):
    """Starts the program; returns (seconds to 'finished', (pss, rss), rate)."""
    args = [program, url] + (["--bridge", str(rounds)] if rounds else [])
    start = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            start_new_session=True)
    try:
        startup = None
        rate = None
        deadline = start + limit
        for line in proc.stdout:
            if line.startswith("finished") and startup is None:
                startup = time.monotonic() - start
                if not rounds:
                    break
            elif line.startswith("rate "):
                rate = float(line.split()[1])
                break
            if time.monotonic() > deadline:
                break
        memory = None
        if startup is not None and not rounds:
            time.sleep(settle)
            memory = memory_kib(proc.pid)
        return startup, memory, rate
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--rounds", type=int, default=5000)
    parser.add_argument("--bridge-runs", type=int, default=5)
    opts = parser.parse_args()
    bare = os.path.join(opts.build, "bench", "bare_webkit")
    ours = os.path.join(opts.build, "bench", "shell_bench")
    for p in (bare, ours):
        if not os.access(p, os.X_OK):
            sys.exit(f"backend_bench: {p} is not built")

    folder = tempfile.mkdtemp()
    with open(os.path.join(folder, "index.html"), "w") as f:
        f.write(PAGE)
    server = serve(folder)
    url = f"http://127.0.0.1:{server.server_address[1]}/index.html"

    # One warm-up each (caches, fonts, shaders), then interleaved runs with
    # the order alternating.
    run_once(bare, url)
    run_once(ours, url)
    results = {"bare": [], "ours": []}
    for i in range(opts.runs):
        order = [("bare", bare), ("ours", ours)] if i % 2 == 0 else [("ours", ours), ("bare", bare)]
        for name, program in order:
            startup, memory, _ = run_once(program, url)
            if startup is None:
                sys.exit(f"backend_bench: {name} did not load the page")
            results[name].append((startup, memory))

    rates = {"bare": [], "ours": []}
    for i in range(opts.bridge_runs):
        order = [("bare", bare), ("ours", ours)] if i % 2 == 0 else [("ours", ours), ("bare", bare)]
        for name, program in order:
            _, _, rate = run_once(program, url, rounds=opts.rounds)
            if rate is None:
                sys.exit(f"backend_bench: {name} reported no bridge rate")
            rates[name].append(rate)

    def med(name, index, sub=None):
        values = [r[index] if sub is None else r[index][sub] for r in results[name]]
        return statistics.median(values)

    s_bare, s_ours = med("bare", 0), med("ours", 0)
    pss_bare, pss_ours = med("bare", 1, 0), med("ours", 1, 0)
    rss_bare, rss_ours = med("bare", 1, 1), med("ours", 1, 1)
    r_bare, r_ours = statistics.median(rates["bare"]), statistics.median(rates["ours"])
    print(f"page: {url}; {opts.runs} interleaved start-up runs, "
          f"{opts.bridge_runs} bridge runs of {opts.rounds} round trips")
    print(f"start-up to first finished load (median): ours {s_ours*1000:.0f} ms, "
          f"bare {s_bare*1000:.0f} ms, ratio {s_ours/s_bare:.3f} (goal <= 1.05)")
    print(f"memory after first load, PSS of all processes (median): ours {pss_ours/1024:.1f} MiB, "
          f"bare {pss_bare/1024:.1f} MiB, ratio {pss_ours/pss_bare:.3f} (goal <= 1.1)")
    print(f"memory after first load, RSS of the program's process (median): "
          f"ours {rss_ours/1024:.1f} MiB, bare {rss_bare/1024:.1f} MiB, "
          f"ratio {rss_ours/rss_bare:.3f}")
    print(f"bridge round trips per second (median): ours {r_ours:.0f}, bare {r_bare:.0f}, "
          f"ratio {r_ours/r_bare:.3f} (goal >= 0.9)")
    server.shutdown()


if __name__ == "__main__":
    main()
