#!/usr/bin/python3
"""How long a second launch of the program takes, from exec to exit: the
launch that hands its arguments (a quillmere:// link) to the running program
and ends. Starts the program once, waits for its instance socket, then times
second launches and prints the median, the fastest and the slowest.

Needs a display and a session bus: bench/run-second-launch-bench provides
them.

    second_launch.py PROGRAM [--runs N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=30)
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="second-launch-")
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = os.path.join(root, "data")
    env["XDG_RUNTIME_DIR"] = os.path.join(root, "runtime")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)

    first = subprocess.Popen([args.program], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    socket_dir = os.path.join(env["XDG_RUNTIME_DIR"], "com.quillmere.desktop")
    deadline = time.monotonic() + 30
    while not any(name.endswith(".sock") for name in
                  (os.listdir(socket_dir) if os.path.isdir(socket_dir) else [])):
        if time.monotonic() > deadline or first.poll() is not None:
            sys.exit("the first launch did not start listening")
        time.sleep(0.05)
    time.sleep(2)  # let the first launch settle

    times = []
    try:
        for i in range(args.runs):
            start = time.perf_counter()
            status = subprocess.call([args.program, f"quillmere://bench/{i}"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            times.append((time.perf_counter() - start) * 1000)
            if status != 0:
                sys.exit(f"a second launch ended with {status}")
    finally:
        first.terminate()
        first.wait()

    print(f"second launch, exec to exit, {args.runs} runs: "
          f"median {statistics.median(times):.1f} ms, "
          f"fastest {min(times):.1f} ms, slowest {max(times):.1f} ms (goal: under 50 ms)")


if __name__ == "__main__":
    main()
