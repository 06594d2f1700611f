#!/usr/bin/python3
"""The GTK backend against a bare WebKitGTK program (bench/bare_webkit) on
the same page from the same loopback server: start-up (process start to the
first finished load), resident memory after that load, and bridge round
trips per second: against the bare number round trip, against a bare round
trip of the same request text, with a 64 KiB argument and with 1,000 calls
in flight; and the ablation of bare_webkit's modes, each adding one piece of
a bridge. Runs interleaved, prints medians, ratios and every run's figure,
and the CPU time per call of the program and of its web process and how
often their threads went to sleep per call.

Needs a display and a session bus: bench/run-backend-bench provides them.

    backend_bench.py BUILD_DIR [--runs N] [--rounds N] [--bridge-runs N]
                     [--before PATH]...   (shell_bench builds of other code)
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


def cpu_seconds(pid):
    """CPU time (user + system) and voluntary context switches (times a
    thread went to sleep) of each process of the tree, by process name."""
    out = {}
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        ticks = int(fields[11]) + int(fields[12])
        out[p] = (name, ticks / os.sysconf("SC_CLK_TCK"), sum(task_sleeps(p, t) for t in tasks))
    return out


def task_sleeps(pid, task):
    """Voluntary context switches of one thread; 0 for one that just ended
    (a thread ending between two reads leaves the process counted)."""
    try:
        with open(f"/proc/{pid}/task/{task}/status") as f:
            return next((int(l.split()[1]) for l in f
                         if l.startswith("voluntary_ctxt_switches:")), 0)
    except OSError:
        return 0


def cpu_spent(before, after):
    """CPU seconds and sleeps between two snapshots, summed by process kind:
    the program itself, the web process and the network process."""
    spent = {}
    for p, (name, seconds, sleeps) in after.items():
        kind = ("web" if name.startswith("WebKitWebProc") else
                "network" if name.startswith("WebKitNetwork") else "program")
        _, seconds_before, sleeps_before = before.get(p, (name, 0.0, 0))
        spent[kind] = spent.get(kind, 0.0) + seconds - seconds_before
        spent[kind + " sleeps"] = spent.get(kind + " sleeps", 0) + sleeps - sleeps_before
    return spent


def run_once(program, url, rounds=None, mode=None, settle=1.0, limit=120, extra=()):
    """Starts the program; returns (seconds to 'finished', (pss, rss), rate),
    and with rounds the CPU seconds each kind of process spent on them."""
    args = [program, url] + (["--bridge", str(rounds)] if rounds else [])
    if mode:
        args += ["--mode", mode]
    args += list(extra)
    start = time.monotonic()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            start_new_session=True)
    try:
        startup = None
        rate = None
        cpu_start, cpu = {}, {}
        deadline = start + limit
        for line in proc.stdout:
            if line.startswith("finished") and startup is None:
                startup = time.monotonic() - start
                if not rounds:
                    break
                cpu_start = cpu_seconds(proc.pid)
            elif line.startswith("rate "):
                rate = float(line.split()[1])
                cpu = cpu_spent(cpu_start, cpu_seconds(proc.pid))
                break
            if time.monotonic() > deadline:
                break
        memory = None
        if startup is not None and not rounds:
            time.sleep(settle)
            memory = memory_kib(proc.pid)
        if rounds:
            return startup, memory, rate, cpu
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
    parser.add_argument("--bridge-runs", type=int, default=10)
    parser.add_argument("--before", action="append", default=[],
                        help="a shell_bench built from other code, run beside (repeatable)")
    parser.add_argument("--only", help="bridge variants to run, by name, comma-separated "
                        "(bare text is always run: the ratios are paired with it)")
    parser.add_argument("--page-script", action="append", default=[],
                        help="a page script file for ours, run as the variant 'ours PATH'")
    parser.add_argument("--pages", action="store_true",
                        help="start-up also of ours with the minimal page script and with none")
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
    starters = [("bare", bare, ()), ("ours", ours, ())]
    if opts.pages:
        starters += [("ours minimal page", ours, ("--page", "minimal")),
                     ("ours no page script", ours, ("--page", "none"))]
    befores = [("before" if i == 0 else f"before {path}", path)
               for i, path in enumerate(opts.before)]
    starters += [(name, path, ()) for name, path in befores]
    results = {name: [] for name, _, _ in starters}
    if opts.runs > 0:
        for _, program, extra in starters:
            run_once(program, url, extra=extra)
    for i in range(opts.runs):
        shift = i % len(starters)
        for name, program, extra in starters[shift:] + starters[:shift]:
            startup, memory, _ = run_once(program, url, extra=extra)
            if startup is None:
                sys.exit(f"backend_bench: {name} did not load the page")
            results[name].append((startup, memory))

    # Bridge runs: every variant once per round, in an order that rotates.
    n = opts.rounds
    variants = [
        ("bare number", bare, "number", n),
        ("bare text", bare, "text", n),
        ("bare untouched", bare, "untouched", n),
        ("bare object", bare, "object", n),
        ("bare world", bare, "world", n),
        ("bare handoff", bare, "handoff", n),
        ("bare isolated", bare, "isolated", n),
        ("bare evaluate", bare, "evaluate", n),
        ("bare reuse", bare, "reuse", n),
        ("ours", ours, "number", n),
        ("ours minimal page", ours, "number", n, ["--page", "minimal"]),
        ("bare large", bare, "large", max(n // 10, 100)),
        ("ours large", ours, "large", max(n // 10, 100)),
        ("bare flight", bare, "flight", n * 4),
        ("ours flight", ours, "flight", n * 4),
    ]
    for name, path in befores:
        variants.append((name, path, None, n))
        variants.append((name + " large", path, "large", max(n // 10, 100)))
        variants.append((name + " flight", path, "flight", n * 4))
    for path in opts.page_script:
        variants.append((f"ours {path}", ours, "number", n, ["--page", path]))
    if opts.only:
        keep = (set(opts.only.split(",")) | {"bare text"} |
                {f"ours {p}" for p in opts.page_script} |
                {name + suffix for name, _ in befores for suffix in ("", " large", " flight")})
        variants = [v for v in variants if v[0] in keep]
    rates = {v[0]: [] for v in variants}
    cpus = {v[0]: [] for v in variants}
    for i in range(opts.bridge_runs):
        shift = i % len(variants)
        for name, program, mode, rounds, *extra in variants[shift:] + variants[:shift]:
            _, _, rate, cpu = run_once(program, url, rounds=rounds, mode=mode,
                                       extra=extra[0] if extra else ())
            if rate is None:
                sys.exit(f"backend_bench: {name} reported no bridge rate")
            rates[name].append(rate)
            # CPU time per call (the 200 warm-up calls included): far less
            # sensitive to the machine's scheduling than the rate.
            cpus[name].append({k: v / (rounds + 200) * (1 if k.endswith(" sleeps") else 1e6)
                               for k, v in cpu.items()})

    def med(name, index, sub=None):
        values = [r[index] if sub is None else r[index][sub] for r in results[name]]
        return statistics.median(values)

    print(f"page: {url}; {opts.runs} interleaved start-up runs, "
          f"{opts.bridge_runs} interleaved runs of each bridge variant ({n} round trips)")
    if opts.runs > 0:
        s_bare, s_ours = med("bare", 0), med("ours", 0)
        pss_bare, pss_ours = med("bare", 1, 0), med("ours", 1, 0)
        rss_bare, rss_ours = med("bare", 1, 1), med("ours", 1, 1)
        print(f"start-up to first finished load (median): ours {s_ours*1000:.0f} ms, "
              f"bare {s_bare*1000:.0f} ms, ratio {s_ours/s_bare:.3f} (goal <= 1.05)")
        print(f"memory after first load, PSS of all processes (median): "
              f"ours {pss_ours/1024:.1f} MiB, bare {pss_bare/1024:.1f} MiB, "
              f"ratio {pss_ours/pss_bare:.3f} (goal <= 1.1)")
        print(f"memory after first load, RSS of the program's process (median): "
              f"ours {rss_ours/1024:.1f} MiB, bare {rss_bare/1024:.1f} MiB, "
              f"ratio {rss_ours/rss_bare:.3f}")
        for name in results:
            print(f"  start-up runs of {name} (ms, median {med(name, 0)*1000:.0f}, "
                  f"ratio {med(name, 0)/s_bare:.3f}): " +
                  ", ".join(f"{r[0]*1000:.0f}" for r in results[name]))
    if opts.bridge_runs <= 0:
        server.shutdown()
        return

    r = {name: statistics.median(values) for name, values in rates.items()}

    def cpu_total(name):
        return statistics.median(c.get("program", 0.0) + c.get("web", 0.0) for c in cpus[name])

    def paired(name, base):
        """Each round's ratio of `name` to `base` (run in the same round),
        their median, least and greatest: on a busy machine the load drifts
        between rounds, the ratio within a round drifts less."""
        ratios = [v / b for v, b in zip(rates[name], rates[base])]
        return statistics.median(ratios), min(ratios), max(ratios)

    def same_text_line(label, name, base, goal):
        ratio, low, high = paired(name, base)
        print(f"bridge round trips per second vs a bare round trip of the same request text"
              f"{label} (median): ours {r[name]:.0f}, bare {r[base]:.0f}, ratio {ratio:.3f} "
              f"[{low:.2f}-{high:.2f}] (paired over {len(rates[name])} interleaved rounds; "
              f"goal >= {goal}); CPU per call: ours {cpu_total(name):.0f} µs, "
              f"bare {cpu_total(base):.0f} µs")

    if not opts.only:
        print(f"bridge round trips per second (median): ours {r['ours']:.0f}, "
              f"bare {r['bare number']:.0f}, ratio {r['ours']/r['bare number']:.3f} (goal >= 0.7)")
        same_text_line("", "ours", "bare text", 0.95)
        same_text_line(", 64 KiB argument", "ours large", "bare large", 1.0)
        same_text_line(", 1,000 in flight", "ours flight", "bare flight", "2x the old bridge's")
        for name, _ in befores:
            for suffix, label in (("", "one at a time"), (" large", "64 KiB argument"),
                                  (" flight", "1,000 in flight")):
                ratio, low, high = paired("ours" + suffix, name + suffix)
                print(f"ours vs {name}, {label} (paired median): {ratio:.3f} "
                      f"[{low:.2f}-{high:.2f}]; CPU per call: ours "
                      f"{cpu_total('ours' + suffix):.0f} µs, {name} "
                      f"{cpu_total(name + suffix):.0f} µs")
        base = r["bare number"]
        steps = ["bare number", "bare untouched", "bare text", "bare object", "bare world",
                 "bare handoff", "bare isolated", "bare reuse", "bare evaluate",
                 "ours minimal page", "ours"]
        steps += [name for name, _ in befores]
        print("ablation, round trips per second (median, share of the bare number round trip): " +
              ", ".join(f"{name} {r[name]:.0f} ({r[name]/base:.2f})" for name in steps))
    # On a busy machine the load drifts between rounds; the ratio to bare
    # text taken within each round, then the median, drifts less.
    paired_text = {name: paired(name, "bare text")[0] for name in rates}
    print("paired with bare text (median of each round's ratio): " +
          ", ".join(f"{name} {ratio:.3f}" for name, ratio in paired_text.items()))
    print("CPU time per call in µs (median; program + web process = total):")
    for name, values in cpus.items():
        program = statistics.median(c.get("program", 0.0) for c in values)
        web = statistics.median(c.get("web", 0.0) for c in values)
        total = statistics.median(c.get("program", 0.0) + c.get("web", 0.0) for c in values)
        # Times a thread of each process went to sleep per call: the wake-ups
        # a round trip costs.
        sleeps = {kind: statistics.median(c.get(kind + " sleeps", 0) for c in values)
                  for kind in ("program", "web")}
        print(f"  {name}: program {program:.0f}, web process {web:.0f}, total {total:.0f}; "
              f"sleeps per call: program {sleeps['program']:.2f}, web process {sleeps['web']:.2f}")
    for name, values in rates.items():
        print(f"  runs of {name}: " + ", ".join(f"{v:.0f}" for v in values))
    server.shutdown()


if __name__ == "__main__":
    main()
