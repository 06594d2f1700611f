#!/usr/bin/python3
"""Launch costs of two builds of the program, interleaved: a first launch
(exec to its window mapped on the screen, each run with fresh data and
runtime folders) and a second launch (exec to exit, handing a link to a
running first launch). Prints the medians, fastest and slowest runs, the
number of shared objects each maps at start, and the ratio of the second
build to the first.

Needs a display and a session bus: bench/run-launch-cost-bench provides
them.

    launch_cost.py PROGRAM OTHER_PROGRAM [--first-runs N] [--second-runs N]
"""
import argparse
import ctypes
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MAP_NOTIFY = 19
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19


class MapWatch:
    """Sees top-level windows being mapped on the root window."""

    def __init__(self):
        self.x = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        self.x.XPending.argtypes = [ctypes.c_void_p]
        self.x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.display = self.x.XOpenDisplay(None)
        if not self.display:
            sys.exit("no display")
        root = self.x.XDefaultRootWindow(self.display)
        self.x.XSelectInput(self.display, root, SUBSTRUCTURE_NOTIFY_MASK)
        self.x.XSync(self.display, 0)
        self.event = ctypes.create_string_buffer(192)

    def drain(self):
        while self.x.XPending(self.display):
            self.x.XNextEvent(self.display, self.event)

    def mapped(self):
        while self.x.XPending(self.display):
            self.x.XNextEvent(self.display, self.event)
            if ctypes.c_int.from_buffer(self.event).value == MAP_NOTIFY:
                return True
        return False


def private_env(root):
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = os.path.join(root, "data")
    env["XDG_RUNTIME_DIR"] = os.path.join(root, "runtime")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    return env


def first_launch(program, watch):
    root = tempfile.mkdtemp(prefix="launch-cost-")
    try:
        watch.drain()
        start = time.perf_counter()
        proc = subprocess.Popen([program], env=private_env(root), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        shown = None
        while shown is None and time.perf_counter() - start < 30:
            if watch.mapped():
                shown = time.perf_counter()
            else:
                time.sleep(0.0005)
        proc.terminate()
        proc.wait()
        if shown is None:
            sys.exit(f"{program}: no window within 30 s")
        return (shown - start) * 1000
    finally:
        shutil.rmtree(root, ignore_errors=True)


def start_first(program, root):
    env = private_env(root)
    proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    sockets = os.path.join(env["XDG_RUNTIME_DIR"], "com.quillmere.desktop")
    deadline = time.monotonic() + 30
    while not any(n.endswith(".sock") for n in
                  (os.listdir(sockets) if os.path.isdir(sockets) else [])):
        if time.monotonic() > deadline or proc.poll() is not None:
            sys.exit(f"{program}: the first launch did not start listening")
        time.sleep(0.05)
    time.sleep(2)  # let it settle
    return proc, env


def second_launch(program, env, i):
    start = time.perf_counter()
    status = subprocess.call([program, f"quillmere://bench/{i}"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if status != 0:
        sys.exit(f"{program}: a second launch ended with {status}")
    return (time.perf_counter() - start) * 1000


def shared_objects(program):
    out = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    return sum(1 for line in out.splitlines() if line.strip())


def summary(times):
    return (f"median {statistics.median(times):.1f} ms, fastest {min(times):.1f}, "
            f"slowest {max(times):.1f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("programs", nargs=2)
    parser.add_argument("--first-runs", type=int, default=15)
    parser.add_argument("--second-runs", type=int, default=40)
    args = parser.parse_args()
    names = [os.path.basename(p) for p in args.programs]

    watch = MapWatch()
    first = {p: [] for p in args.programs}
    for _ in range(args.first_runs):
        for p in args.programs:
            first[p].append(first_launch(p, watch))
            time.sleep(0.3)

    second = {p: [] for p in args.programs}
    roots = [tempfile.mkdtemp(prefix="launch-cost-") for _ in args.programs]
    running = [start_first(p, r) for p, r in zip(args.programs, roots)]
    try:
        for i in range(args.second_runs):
            for p, (_, env) in zip(args.programs, running):
                second[p].append(second_launch(p, env, i))
    finally:
        for proc, _ in running:
            proc.terminate()
            proc.wait()
        for r in roots:
            shutil.rmtree(r, ignore_errors=True)

    for p, name in zip(args.programs, names):
        print(f"{name}: {shared_objects(p)} shared objects at start")
        print(f"  first launch, exec to window, {args.first_runs} runs: {summary(first[p])}")
        print(f"  second launch, exec to exit, {args.second_runs} runs: {summary(second[p])}")
    a, b = args.programs
    print(f"ratio {names[1]} / {names[0]}: first launch "
          f"{statistics.median(first[b]) / statistics.median(first[a]):.2f}, second launch "
          f"{statistics.median(second[b]) / statistics.median(second[a]):.2f}")


if __name__ == "__main__":
    main()
