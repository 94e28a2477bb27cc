#!/usr/bin/env python3
"""Wall time of a bench against its boards, for several --jobs: the program (duoradio-sim)
runs 1 to 100 duoradio boards powered 0.05 s apart for 5 s; each point is the median of
RUNS runs, taken in turns. Prints the table (wall seconds, resident MB a board) and draws
the plot (make docs: docs/bench-scaling.png).

    perf/bench_scaling.py [--sim PROGRAM] [--image ELF] [--runs 3] [--out PNG]
"""
import argparse
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BOARDS = (1, 2, 4, 8, 16, 32, 64, 100)
JOBS = (1, 2, 4, 8)
APART_S = 0.05
SECONDS = 5.0


def board_seconds(boards):
    """The simulated seconds the boards are powered, summed."""
    return sum(max(0.0, SECONDS - k * APART_S) for k in range(boards))


def bench_args(sim, image, boards, jobs):
    args = [str(sim), "--seconds", f"{SECONDS:g}", "--jobs", str(jobs)]
    for k in range(boards):
        args += ["--board", f"b{k}={image},start={k * APART_S:.6g}"]
    return args


def run(args):
    """Wall seconds and peak resident MB (None: not known) of one run of the program, its
    output discarded."""
    t0 = time.monotonic()
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    # The child's peak starts from this process's (its exec replaces the memory it shared
    # with it): at most that, the child's own is not known.
    own = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    p.returncode = os.waitstatus_to_exitcode(status)
    p.stderr.close()
    if p.returncode != 0:
        sys.exit(f"bench_scaling: {' '.join(args[:6])} ... ended with status {p.returncode}:\n"
                 f"{err.decode(errors='replace')[-2000:]}")
    return wall, usage.ru_maxrss / 1024 if usage.ru_maxrss > own else None  # ru_maxrss: KB


def measure(sim, image, runs):
    """{(boards, jobs): (median wall s, median resident MB)}, the points taken in turns."""
    walls, memory = {}, {}
    for _ in range(runs):
        for boards in BOARDS:
            for jobs in JOBS:
                wall, mb = run(bench_args(sim, image, boards, jobs))
                walls.setdefault((boards, jobs), []).append(wall)
                memory.setdefault((boards, jobs), []).append(mb)
    return {k: (statistics.median(walls[k]), None if None in memory[k] else statistics.median(memory[k]))
            for k in walls}


def table(points, runs):
    head = "| boards | " + " | ".join(f"--jobs {j}" for j in JOBS) + " | resident, a board |"
    lines = [head, "|" + "---|" * (len(JOBS) + 2)]
    for boards in BOARDS:
        walls = " | ".join(f"{points[(boards, j)][0]:.3f} s" for j in JOBS)
        mb = points[(boards, 1)][1]
        lines.append(f"| {boards} | {walls} | {'not known' if mb is None else f'{mb / boards:.2f} MB'} |")
    lines.append(f"(wall time of {SECONDS:g} s simulated, boards {APART_S:g} s apart, medians of {runs}; "
                 f"resident: the process's peak over the boards, --jobs 1; not known where it is below this script's own)")
    return "\n".join(lines)


def draw(points, png, runs):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4.5), dpi=100)
    for jobs in JOBS:
        ax.plot(BOARDS, [points[(b, jobs)][0] for b in BOARDS], marker="o", label=f"--jobs {jobs}")
    # Linear: 8 boards' wall time per board-second with one job, over every bench's board-seconds.
    per = points[(8, 1)][0] / board_seconds(8)
    ax.plot(BOARDS, [per * board_seconds(b) for b in BOARDS], color="black", linestyle=":", linewidth=1,
            label="linear (8 boards, --jobs 1)")
    ax.axhline(SECONDS, color="grey", linestyle="--", linewidth=1)
    ax.text(BOARDS[0], SECONDS * 1.08, "real time", color="grey", fontsize=8)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xticks(BOARDS)
    ax.set_xticklabels([str(b) for b in BOARDS])
    ax.minorticks_off()
    ax.set_xlabel("boards on the bench (powered 0.05 s apart)")
    ax.set_ylabel("wall time, s")
    ax.set_title(f"duoradio-sim: a bench's {SECONDS:g} s of simulated time (medians of {runs})")
    ax.grid(True, which="major", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(png, metadata={"Software": None})
    plt.close(fig)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--sim", type=pathlib.Path, default=ROOT / "build/host/sim/duoradio-sim")
    ap.add_argument("--image", type=pathlib.Path, default=ROOT / "build/firmware/duoradio.elf")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--out", type=pathlib.Path, help="the PNG to draw (none: the table only)")
    args = ap.parse_args(argv)
    points = measure(args.sim, args.image, args.runs)
    print(table(points, args.runs))
    if args.out:
        draw(points, args.out, args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
