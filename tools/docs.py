#!/usr/bin/env python3
"""The figures, transcripts and pictures the docs quote, from fresh runs of the simulator.

    tools/docs.py --write   (make docs) rewrites what the docs quote from fresh runs and draws
                            the pictures: docs/timeline.svg, docs/gtkwave.png, docs/wireshark.png,
                            docs/bench-scaling.png (perf/bench_scaling.py: wall time against boards)
    tools/docs.py --check   (make test, test docs.figures) compares what the docs quote with
                            fresh runs: texts, counts and sizes exactly, wall times within a
                            factor of 4, the timeline picture byte for byte; and runs every
                            command the README shows as it is printed

A quote is one of three kinds: a transcript (a command in a code block and the lines it
prints, `...` standing for lines left out), a figure (a number in the prose, found by its
pattern, with the command that measures it), or a picture. Each lives in the tables below.
"""
import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
TIMING_FACTOR = 4.0  # wall times are quoted from one machine and measured on another, under load

# A number a run's wall time decides: its value may differ by TIMING_FACTOR either way.
TIMING = re.compile(r"in (?P<wall>[0-9.]+) s wall time \((?P<speed>[0-9.]+)x real time\)")


class Mismatch(Exception):
    pass


class Work:
    """A folder as the project's root looks to a user (build, sim, tools), where the examples
    run as printed with duoradio-sim on the PATH."""

    def __init__(self, host, firmware):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="duoradio-docs."))
        (self.dir / "build").mkdir()
        for name, target in (("build/host", host), ("build/firmware", firmware), ("sim", ROOT / "sim"),
                             ("tools", ROOT / "tools")):
            (self.dir / name).symlink_to(target)
        self.env = dict(os.environ, PATH=f"{host / 'sim'}:{os.environ.get('PATH', '')}", LC_ALL="C")

    def sh(self, command, timeout=300):
        """The command as a user types it (bash), stdout and stderr merged as a terminal shows them."""
        r = subprocess.run(["bash", "-c", command], cwd=self.dir, env=self.env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=timeout)
        out = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        out = "\n".join(line for line in out.split("\n") if not line.startswith("Running as user "))  # tshark as root
        if r.returncode != 0:
            raise Mismatch(f"`{command}` ended with status {r.returncode}:\n{out[-2000:]}")
        return out

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def code_block(text, first):
    """(start, end) line indices of the indented code block holding the line `first`."""
    lines = text.split("\n")
    for i, line in enumerate(lines):
        if line.strip() == first.strip() and line.startswith("    "):
            j = i
            while j < len(lines) and (lines[j].startswith("    ") or lines[j] == "" and
                                      j + 1 < len(lines) and lines[j + 1].startswith("    ")):
                j += 1
            return i, j
    raise Mismatch(f"no code block with `{first.strip()}`")


def same_line(quoted, fresh):
    """A quoted line and a printed one: equal, but for wall times within the factor."""
    q, f = TIMING.search(quoted), TIMING.search(fresh)
    if not q or not f:
        return quoted.rstrip() == fresh.rstrip()
    if TIMING.sub("", quoted).rstrip() != TIMING.sub("", fresh).rstrip():
        return False
    return all(1 / TIMING_FACTOR <= float(q[k]) / float(f[k]) <= TIMING_FACTOR for k in ("wall", "speed"))


def match_transcript(quoted, fresh):
    """The fresh line for each quoted one, in order, `...` skipping any lines; None where a
    quoted line was not printed."""
    found, at, gap = [], 0, False
    for q in quoted:
        if q.strip() == "...":
            found.append(q)
            gap = True
            continue
        hit = None
        for k in range(at, len(fresh) if gap else min(at + 1, len(fresh))):
            if same_line(q, fresh[k]):
                hit = k
                break
        found.append(fresh[hit] if hit is not None else None)
        if hit is not None:
            at = hit + 1
        gap = False
    return found


class Transcript:
    """Commands in a code block of `doc` and the lines they print after them (indented as the
    block is); `run` is what is run in their place (make run: the program it starts), with
    `setup` run first and not quoted."""

    def __init__(self, doc, commands, run=None, setup=None):
        self.doc, self.commands, self.run, self.setup = doc, commands, run, setup

    def name(self):
        return f"{self.doc}: `{self.commands[-1].strip()}`"

    def fresh(self, work, text):
        if self.setup:
            self.setup(work, text)
        out = ""
        for command in self.run or self.commands:
            out = work.sh(command)
        return [line for line in out.split("\n") if line.strip()]

    def apply(self, work, docs, write):
        text = docs[self.doc]
        start, end = code_block(text, self.commands[0])
        lines = text.split("\n")
        indent = len(lines[start]) - len(lines[start].lstrip())
        first_output = start + len(self.commands)
        for k, c in enumerate(self.commands):
            if lines[start + k].strip() != c.strip():
                raise Mismatch(f"{self.name()}: the block's line {k + 1} is `{lines[start + k].strip()}`")
        quoted = [line[indent:] for line in lines[first_output:end] if line.strip()]
        # A loaded machine may slow a run past the factor: up to three runs, one within it is enough.
        for attempt in range(3 if any(TIMING.search(q) for q in quoted) else 1):
            fresh = self.fresh(work, text)
            found = match_transcript(quoted, fresh)
            missing = [q for q, f in zip(quoted, found) if f is None]
            if not missing:
                break
        if missing:
            raise Mismatch(f"{self.name()}: quoted but not printed:\n  " + "\n  ".join(missing) +
                           "\nprinted:\n  " + "\n  ".join(fresh[-40:]))
        if write:
            fresh_lines = iter(found)
            for k, line in enumerate(lines[first_output:end]):
                if line.strip():
                    f = next(fresh_lines)
                    if line.strip() != "...":
                        lines[first_output + k] = " " * indent + f
            docs[self.doc] = "\n".join(lines)


class Figure:
    """Values in the prose of `doc`, the named groups of `pattern`, and `measure(work)` giving
    the fresh ones as the doc writes them; groups in `about` may differ by 10 %."""

    def __init__(self, doc, pattern, measure, about=()):
        self.doc, self.pattern, self.measure, self.about = doc, re.compile(pattern), measure, about

    def name(self):
        return f"{self.doc}: /{self.pattern.pattern}/"

    def apply(self, work, docs, write):
        text = docs[self.doc]
        m = list(self.pattern.finditer(text))
        if len(m) != 1:
            raise Mismatch(f"{self.name()}: found {len(m)} times in {self.doc}")
        m = m[0]
        fresh = self.measure(work)
        for key, value in fresh.items():
            quoted = m[key]
            if key in self.about:
                ok = abs(number(quoted) / number(value) - 1) <= 0.10
            else:
                ok = quoted == value
            if not ok and not write:
                raise Mismatch(f"{self.name()}: {key} quoted {quoted}, a fresh run gives {value}")
        if write:
            spans = sorted(((m.start(k), m.end(k), v) for k, v in fresh.items()), reverse=True)
            for a, b, v in spans:
                text = text[:a] + v + text[b:]
            docs[self.doc] = text


def number(text):
    return float(text.replace(",", ""))


def thousands(n):
    return f"{n:,}"


# ---- what the figures measure ---------------------------------------------------------------

def flash_bytes(work):
    return {"bytes": thousands((work.dir / "build/firmware/duoradio.bin").stat().st_size)}


def vcd_to_the_packet(work):
    out = work.sh("duoradio-sim --seconds 4.31 --vcd run.vcd build/firmware/duoradio.elf")
    changes = int(re.search(r"VCD with (\d+) changes", out)[1])
    return {"mb": f"{(work.dir / 'run.vcd').stat().st_size / 1e6:.2f}", "changes": thousands(changes)}


def vcd_receive_loop(work):
    out = work.sh("duoradio-sim --seconds 6.1 --vcd loop.vcd --vcd-from 6 --vcd-to 6.1 build/firmware/duoradio.elf")
    changes = int(re.search(r"VCD with (\d+) changes", out)[1])
    return {"millions": f"{changes * 10 / 1e6:.0f}", "mb": f"{(work.dir / 'loop.vcd').stat().st_size * 10 / 1e6:.0f}"}


def write_snippet(work, doc):
    """count_spi.cpp as docs/simulator.md prints it."""
    start, end = code_block(doc, "// count_spi.cpp")
    lines = doc.split("\n")[start + 1:end]
    (work.dir / "count_spi.cpp").write_text("\n".join(line[4:] for line in lines) + "\n")


GCC_LINE = ("g++ -std=c++20 -I. count_spi.cpp build/host/sim/board/libduoradio_board.a "
            "build/host/sim/radio/libduoradio_radio.a build/host/sim/periph/libduoradio_periph.a "
            "build/host/sim/core/libduoradio_core.a $(pkg-config --libs unicorn) -o count_spi")
INJECT = "duoradio-sim --inject 'at=5,bytes=0a41424344454647484950{}' {}build/firmware/duoradio.elf"
TSHARK = "tshark -X lua_script:tools/wireshark/rfm69.lua -r run.pcap"

QUOTES = [
    Transcript("README.md", ["make run"], run=["duoradio-sim build/firmware/duoradio.elf"]),
    Transcript("docs/simulator.md", [INJECT.format("", "")]),
    Transcript("docs/simulator.md", [INJECT.format(",crc=bad", "--pcap run.pcap "), TSHARK]),
    Transcript("docs/simulator.md", [GCC_LINE, "./count_spi"], setup=write_snippet),
    Transcript("docs/tools.md", ["build/host/sim/duoradio-sim --pcap run.pcap build/firmware/duoradio.elf", TSHARK]),
    Transcript("docs/tools.md", ["build/host/sim/duoradio-sim --seconds 2 build/firmware/duoradio.elf"]),
    Figure("README.md", r"\(duoradio:\n?\s*(?P<bytes>[0-9,]+) bytes of flash\)", flash_bytes),
    Figure("docs/tools.md", r"\(`--seconds 4\.31`\) is\s+(?P<mb>[0-9.]+) MB \((?P<changes>[0-9,]+)\s+changes\)",
           vcd_to_the_packet),
    Figure("docs/tools.md", r"adds about\s+(?P<millions>[0-9]+) million\s+changes \((?P<mb>[0-9]+) MB\) per simulated",
           vcd_receive_loop, about=("millions", "mb")),
]

# Commands the README prints that need someone at the other end (a terminal, a debugger, a
# window): not run.
INTERACTIVE = re.compile(r"--serial|--gdb|^(gtkwave|wireshark|gdb-multiarch|picocom) ")


def readme_commands(readme):
    """Every duoradio-sim and make run SIM_ARGS command the README prints, in code blocks and
    in table cells, as the user would type it."""
    found = []
    for line in readme.split("\n"):
        if line.startswith("    "):
            candidates = [line.strip()]
        else:
            candidates = re.findall(r"`([^`]+)`", line)
        for c in candidates:
            placeholder = "[options]" in c or '"..."' in c
            if re.match(r"(build/host/sim/)?duoradio-sim \S|make run SIM_ARGS=", c) and not placeholder:
                if not INTERACTIVE.search(c):
                    found.append(c)
    return found


def run_readme_commands(work, docs):
    for c in readme_commands(docs["README.md"]):
        if c.startswith("make run SIM_ARGS="):
            c = "duoradio-sim " + re.match(r'make run SIM_ARGS="([^"]*)"', c)[1] + " build/firmware/duoradio.elf"
        work.sh(c)


# ---- pictures -------------------------------------------------------------------------------

def timeline(work):
    work.sh("duoradio-sim --seconds 4.4 --timeline timeline.svg build/firmware/duoradio.elf")
    return (work.dir / "timeline.svg").read_bytes()


def screenshot(work, argv, png, settle=3.0, size="1440x900", env=None, actions=()):
    """A program's window on a virtual display, as a PNG of the part it drew; `actions` are
    xdotool commands (keys, clicks) given to it once it has drawn."""
    from PIL import Image

    fb = work.dir / "fb"
    fb.mkdir(exist_ok=True)
    display = work.dir / "display"
    with open(display, "w") as out:
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", f"{size}x24",
                                 "-fbdir", str(fb)], stdout=out, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if display.read_text().strip():
                break
            time.sleep(0.05)
        env = dict(work.env, **(env or {}), DISPLAY=":" + display.read_text().strip())
        viewer = subprocess.Popen(argv, cwd=work.dir, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(settle)
            for action in actions:
                subprocess.run(["xdotool", *action], env=env, check=False, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                time.sleep(1.0)
            last = None
            for _ in range(60):
                shot = (fb / "Xvfb_screen0").read_bytes()
                if shot == last:
                    break
                last = shot
                time.sleep(0.5)
        finally:
            viewer.kill()
            viewer.wait()
    finally:
        xvfb.terminate()
        xvfb.wait()
    image = xwd_image(last)
    box = image.convert("L").point(lambda v: 255 if v else 0).getbbox()
    image.crop(box).save(png, optimize=True)


def xwd_image(data):
    """The frame buffer Xvfb keeps (XWD: a big-endian header, a colour map, 32-bit pixels)."""
    from PIL import Image

    field = lambda i: int.from_bytes(data[4 * i:4 * i + 4], "big")
    header, width, height, line, ncolors = field(0), field(4), field(5), field(12), field(19)
    start = header + 12 * ncolors
    return Image.frombuffer("RGB", (width, height), data[start:start + line * height], "raw", "BGRX", line, 1)


def gtkwave_picture(work, png):
    work.sh("duoradio-sim --seconds 4.31 --vcd run.vcd build/firmware/duoradio.elf")
    # The VCD named as well: GTKWave's title bar then shows "run.vcd", not the save file's
    # absolute path into this run's temporary folder, so the picture is the same every time.
    screenshot(work, ["gtkwave", "run.vcd", "run.gtkw"], png)


# Wireshark's window: 1400 x 880 at the origin, the packet list 120 px high above the
# packet's tree, no bytes pane, no warning about running as root.
WIRESHARK_RECENT_COMMON = """gui.geometry_main_x: 0
gui.geometry_main_y: 0
gui.geometry_main_width: 1400
gui.geometry_main_height: 880
gui.geometry_main_maximized: FALSE
privs.warn_if_elevated: FALSE
"""
WIRESHARK_RECENT = """gui.byte_view_show: FALSE
gui.geometry_main_upper_pane: 120
"""


def wireshark_picture(work, png):
    work.sh("duoradio-sim --inject 'at=5,bytes=0a41424344454647484950,crc=bad' --pcap run.pcap "
            "build/firmware/duoradio.elf")
    config = work.dir / "config" / "wireshark"
    config.mkdir(parents=True)
    (config / "recent_common").write_text(WIRESHARK_RECENT_COMMON)
    (config / "recent").write_text(WIRESHARK_RECENT)
    # The second frame (the bad CRC) selected, every subtree open (View > Expand All), then the
    # Frame subtree, the tree's first row, closed again by a click on its arrow.
    screenshot(work, ["wireshark", "-X", "lua_script:tools/wireshark/rfm69.lua", "-r", "run.pcap", "-g", "2",
                      "-o", "gui.layout_type:1"], png, settle=6.0,
               env={"XDG_CONFIG_HOME": str(work.dir / "config")},
               actions=[["search", "--name", "run.pcap", "windowfocus", "key", "ctrl+Right"],
                        ["mousemove", "10", "311", "click", "1"], ["mousemove", "1300", "200"]])


def bench_scaling_picture(work, png):
    """Wall time against boards for 1, 2, 4 and 8 jobs (perf/bench_scaling.py: its table printed)."""
    sys.path.insert(0, str(ROOT / "perf"))
    import bench_scaling

    bench_scaling.main(["--sim", str(work.dir / "build/host/sim/duoradio-sim"),
                        "--image", str(work.dir / "build/firmware/duoradio.elf"), "--out", str(png)])


PICTURES = [("docs/gtkwave.png", gtkwave_picture), ("docs/wireshark.png", wireshark_picture),
            ("docs/bench-scaling.png", bench_scaling_picture)]


# ---- main -----------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument("--write", action="store_true", help="rewrite the quotes and draw the pictures (make docs)")
    mode.add_argument("--check", action="store_true", help="compare the quotes with fresh runs (make test)")
    ap.add_argument("--host", type=pathlib.Path, default=ROOT / "build" / "host",
                    help="the simulator's build (default build/host)")
    ap.add_argument("--firmware", type=pathlib.Path, default=ROOT / "build" / "firmware",
                    help="the images (default build/firmware)")
    args = ap.parse_args()
    docs = {name: (ROOT / name).read_text() for name in {q.doc for q in QUOTES} | {"README.md"}}
    work = Work(args.host.resolve(), args.firmware.resolve())
    failures = []
    try:
        for q in QUOTES:
            try:
                q.apply(work, docs, args.write)
            except Mismatch as e:
                failures.append(str(e))
        try:
            run_readme_commands(work, docs)
        except Mismatch as e:
            failures.append("README.md: a command as printed: " + str(e))
        svg = timeline(work)
        if args.write:
            (ROOT / "docs/timeline.svg").write_bytes(svg)
            for name, draw in PICTURES:
                draw(work, ROOT / name)
                print(f"docs: {name}")
            for name, text in docs.items():
                if text != (ROOT / name).read_text():
                    (ROOT / name).write_text(text)
                    print(f"docs: {name} rewritten")
        elif svg != (ROOT / "docs/timeline.svg").read_bytes():
            failures.append("docs/timeline.svg is not the picture of a fresh run (make docs draws it)")
        for name, _ in PICTURES:
            if not (ROOT / name).is_file():
                failures.append(f"{name} is missing (make docs draws it)")
    finally:
        work.close()
    for f in failures:
        print(f"docs: {f}", file=sys.stderr)
    if failures and args.write:
        print("docs: the quotes above need a hand (a line no run prints)", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
