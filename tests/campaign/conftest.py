"""Campaigns: the long jobs (fuzz seeds, the fault matrix over images and scenarios, bench
sweeps over path loss and start times) as pytest cases, one case a seed or a scenario with
its own check, so that pytest-xdist spreads them over cores (-n auto) and, unchanged, over
machines (--tx ssh=HOST//python=python3//chdir=TREE). make campaign runs them
(CAMPAIGN_ARGS: these options and pytest's); docs/robustness.md says how.

A failed case names its seed or scenario and the command that repeats it alone.
"""
import pathlib
import re
import shlex
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
try:
    import duoradio_sim  # noqa: F401
except ImportError:
    sys.path.insert(0, str(ROOT / "build" / "host" / "python"))  # the tree's own build

pytest_plugins = ["duoradio_sim.pytest_plugin"]

ROBUSTNESS = ROOT / "build" / "host" / "tests" / "robustness"


def ranges(text):
    """'1-8,12' as [1, ..., 8, 12]."""
    out = []
    for part in text.split(","):
        a, _, b = part.partition("-")
        out += list(range(int(a), int(b or a) + 1))
    return out


def words(text):
    return [w for w in text.split(",") if w]


def numbers(text):
    return [float(w) for w in words(text)]


def pytest_addoption(parser):
    g = parser.getgroup("campaign", "duoradio campaigns (make campaign CAMPAIGN_ARGS=...)")
    g.addoption("--seeds", default="1-24", help="fuzz seeds, as 1-24 or 1,5,9 (default 1-24)")
    g.addoption("--packets", type=int, default=4000, help="packets a fuzz seed sends (default 4000)")
    g.addoption("--targets", default="duoradio,paketprobe1",
                help="fuzz targets: duoradio, paketprobe1, paketprobe2 (default duoradio,paketprobe1)")
    g.addoption("--fault-images", default="duoradio,zarvo", help="images of the fault matrix (default duoradio,zarvo)")
    g.addoption("--scenarios", default="", help="fault scenarios (default: all of fault-matrix --list)")
    g.addoption("--losses", default="40,60,80,100,101,120", help="bench sweep: dB between the two boards")
    g.addoption("--starts", default="0,0.005,0.02,0.5,1,2", help="bench sweep: seconds board b is powered after a")
    g.addoption("--sweep-seconds", type=float, default=10, help="bench sweep: simulated seconds a point runs")
    g.addoption("--fuzz-air", default=str(ROBUSTNESS / "fuzz-air"), help="the fuzz program (default the build's)")
    g.addoption("--fault-matrix", default=str(ROBUSTNESS / "fault-matrix"),
                help="the fault matrix program (default the build's)")


@pytest.hookimpl(tryfirst=True)
def pytest_cmdline_main(config):
    """Hosts given (--tx) without --dist hand out the cases (load), as -n does: xdist alone
    would start no worker and run every case here, one after another, without a word. Not
    in a worker, which has the --tx of the command line and dist "no"."""
    if hasattr(config, "workerinput"):
        return
    if config.getoption("tx", None) and config.getoption("dist", None) == "no":
        config.option.dist = "load"


def listed_scenarios(config):
    """fault-matrix --list: each scenario's name and its bounded waits that run out."""
    if not hasattr(config, "_duoradio_scenarios"):
        listed = subprocess.run([config.getoption("fault_matrix"), "--list"], capture_output=True, text=True, check=True)
        config._duoradio_scenarios = {}
        for line in listed.stdout.splitlines():
            if line.strip():
                waits = re.search(r"run out: (\d+) on SPI2, (\d+) on SPI3", line)
                config._duoradio_scenarios[line.split()[0]] = int(waits[1]) + int(waits[2]) if waits else 0
    return config._duoradio_scenarios


def scenarios(config):
    return words(config.getoption("scenarios")) or list(listed_scenarios(config))


def cost(item):
    """About the wall seconds a case takes: a wait that runs out is 8,000,000 register reads
    (about a second), a fuzz seed about a second per 4000 packets, a bench point less."""
    p = item.callspec.params if hasattr(item, "callspec") else {}
    if "scenario" in p:
        return 0.3 + listed_scenarios(item.config).get(p["scenario"], 0)
    if "seed" in p:
        return item.config.getoption("packets") / 4000
    return 0.2


def pytest_collection_modifyitems(config, items):
    """The costliest cases first: xdist hands them out in this order, so the long ones start
    at once and the short ones fill the gaps; the campaign then ends soon after its longest
    case, not a long case after the rest."""
    items.sort(key=lambda item: -cost(item))


def pytest_generate_tests(metafunc):
    c = metafunc.config
    if {"target", "seed"} <= set(metafunc.fixturenames):
        cases = [(t, s) for t in words(c.getoption("targets")) for s in ranges(c.getoption("seeds"))]
        metafunc.parametrize("target, seed", cases, ids=[f"{t}-seed{s}" for t, s in cases])
    if {"image", "scenario"} <= set(metafunc.fixturenames):
        cases = [(i, s) for i in words(c.getoption("fault_images")) for s in scenarios(c)]
        metafunc.parametrize("image, scenario", cases, ids=[f"{i}-{s}" for i, s in cases])
    if {"loss", "start"} <= set(metafunc.fixturenames):
        cases = [(loss, start) for loss in numbers(c.getoption("losses")) for start in numbers(c.getoption("starts"))]
        metafunc.parametrize("loss, start", cases, ids=[f"loss{loss:g}-start{start:g}" for loss, start in cases])


def command(argv):
    return " ".join(shlex.quote(str(a)) for a in argv)


def run_case(what, argv, timeout=3600):
    """One engine run; a failure names the case and the command that repeats it."""
    r = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        tail = "\n".join((r.stdout + r.stderr).splitlines()[-25:])
        pytest.fail(f"{what}: exit status {r.returncode}\nrepeat it with: {command(argv)}\n{tail}", pytrace=False)
    return r.stdout


@pytest.fixture
def options(request):
    return request.config.getoption
