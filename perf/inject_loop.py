#!/usr/bin/env python3
"""The cost of the Python module over the C++ API on one loop: duoradio booted to its printed
test packet, then PACKETS packets put on the air one at a time, each once the last has been
printed (10-byte payloads). Runs build/host/perf/inject-loop (C++) and the same loop here in
turn, ROUNDS times, checks that both consoles are the same bytes, and reports the median wall
and CPU time of each loop (CPU time of the running thread: less moved by other load on the
machine) and their ratios (make perf-python). Figures, not a test."""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "build" / "host" / "python"))
import duoradio_sim  # noqa: E402

END = " " * 20 + "receiving endet\r\n"
IMAGE = pathlib.Path(os.environ.get("DUORADIO_FIRMWARE_DIR", ROOT / "build" / "firmware")) / "duoradio.elf"
CPP = ROOT / "build" / "host" / "perf" / "inject-loop"


def python_loop(packets):
    board = duoradio_sim.Board(IMAGE)
    board.run_until_console(END, timeout=10)
    start, cpu = time.perf_counter(), time.thread_time()
    for i in range(packets):
        board.inject(bytes=bytes([10] + [(i + k) & 0xFF for k in range(10)]))
        board.run_until_console(END, timeout=1)
    return (time.perf_counter() - start, time.thread_time() - cpu), board.console


def cpp_loop(packets, console_file):
    out = subprocess.run([str(CPP), str(packets), console_file], capture_output=True, text=True, check=True)
    wall, cpu = map(float, out.stdout.split())
    return (wall, cpu), pathlib.Path(console_file).read_bytes()


def report(what, cpp, py):
    cm, pm = statistics.median(cpp), statistics.median(py)
    pairs = statistics.median(p / c for p, c in zip(py, cpp))
    print(f"  {what}: C++ median {cm:.3f} s, Python median {pm:.3f} s; Python / C++ {pm / cm:.3f} (medians), "
          f"{pairs:.3f} (median of the rounds' ratios), {min(py) / min(cpp):.3f} (fastest runs)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--packets", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    py_times, cpp_times = [], []
    with tempfile.TemporaryDirectory() as tmp:
        for _ in range(args.rounds):
            cpp_s, cpp_console = cpp_loop(args.packets, os.path.join(tmp, "console"))
            py_s, py_console = python_loop(args.packets)
            if py_console != cpp_console:
                sys.exit("inject_loop: the Python and the C++ loop printed different consoles")
            cpp_times.append(cpp_s)
            py_times.append(py_s)
    print(f"{args.packets}-packet injection loop, {args.rounds} rounds, consoles identical:")
    for i, what in enumerate(("wall", "CPU ")):
        report(what, [t[i] for t in cpp_times], [t[i] for t in py_times])


if __name__ == "__main__":
    main()
