#!/usr/bin/python3
"""How long a second launch of the program takes, from exec to exit: the
launch that hands its arguments (a quillmere:// link) to the running program
and ends. Starts the program once, waits for its instance socket, then times
second launches interleaved with launches of a C program that only hands
the same message over (the floor), and prints both medians and their ratio.

Needs a display and a session bus: bench/run-second-launch-bench provides
them.

    second_launch.py PROGRAM FLOOR [--runs N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def timed_run(argv, env):
    """Runs argv to its end; its wall time in ms and its exit status."""
    devnull = os.open(os.devnull, os.O_RDWR)
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1),
                                       (os.POSIX_SPAWN_DUP2, devnull, 2)])
    _, status = os.waitpid(pid, 0)
    took = (time.perf_counter() - start) * 1000
    os.close(devnull)
    return took, os.waitstatus_to_exitcode(status)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("floor")
    parser.add_argument("--runs", type=int, default=40)
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="second-launch-")
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = os.path.join(root, "data")
    env["XDG_RUNTIME_DIR"] = os.path.join(root, "runtime")
    env.pop("XDG_ACTIVATION_TOKEN", None)
    env.pop("DESKTOP_STARTUP_ID", None)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)

    first = subprocess.Popen([args.program], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    socket_dir = os.path.join(env["XDG_RUNTIME_DIR"], "com.quillmere.desktop")
    socket = os.path.join(socket_dir, "instance.sock")
    deadline = time.monotonic() + 30
    while not os.path.exists(socket):
        if time.monotonic() > deadline or first.poll() is not None:
            sys.exit("the first launch did not start listening")
        time.sleep(0.05)
    time.sleep(2)  # let the first launch settle

    ours, floor = [], []
    try:
        for i in range(args.runs):
            link = f"quillmere://bench/{i}"
            # Alternate which goes first, so neither always finds the
            # running program just woken.
            order = [("ours", [args.program, link]),
                     ("floor", [args.floor, socket, link])]
            if i % 2:
                order.reverse()
            for name, argv in order:
                took, status = timed_run(argv, env)
                if status != 0:
                    sys.exit(f"a {name} launch ended with {status}")
                (ours if name == "ours" else floor).append(took)
    finally:
        first.terminate()
        first.wait()

    mo, mf = statistics.median(ours), statistics.median(floor)
    print(f"second launch, exec to exit, {args.runs} runs: median {mo:.2f} ms, "
          f"fastest {min(ours):.2f} ms, slowest {max(ours):.2f} ms")
    print(f"C hand-over, exec to exit, {args.runs} runs: median {mf:.2f} ms, "
          f"fastest {min(floor):.2f} ms, slowest {max(floor):.2f} ms")
    paired = statistics.median(o / f for o, f in zip(ours, floor))
    print(f"second launch vs a C hand-over of the same message (median): "
          f"ours {mo:.2f} ms, floor {mf:.2f} ms, ratio {mo / mf:.2f}")
    print(f"paired (each launch against the C hand-over beside it), median ratio {paired:.2f}; "
          f"fastest against fastest {min(ours) / min(floor):.2f}")


if __name__ == "__main__":
    main()
