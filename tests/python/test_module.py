"""The module itself: the same run as the program gives, errors as Python exceptions with
the simulator's message, runs with the GIL released."""
import json
import math
import os
import signal
import subprocess
import sys
import threading

import pytest

import duoradio_sim
from conftest import SIM_PROGRAM
from expected import RECV_END


def test_events_and_console_are_the_programs_trace_and_stdout(firmware, tmp_path):
    trace = tmp_path / "trace.json"
    program = subprocess.run(
        [str(SIM_PROGRAM), "--seconds", "1.2", "--inject", "at=0.6,bytes=03616263,rssi=-70",
         "--channel-busy", "at=0.9,for=0.1", "--trace", str(trace), firmware("duoradio")],
        capture_output=True, check=True)

    board = duoradio_sim.Board(firmware("duoradio"), guards=False, record=True)
    board.inject(at=0.6, bytes=b"\x03abc", rssi=-70)
    board.channel_busy("at=0.9,for=0.1")
    board.run_until(1.2)

    assert board.console == program.stdout
    expected = [json.loads(line) for line in trace.read_text().splitlines()]
    assert {e["type"] for e in expected} >= {"console", "spi", "gpio", "air", "air_carrier", "stop"}
    assert board.events() == expected
    assert board.events(kinds=["air", "stop"]) == [e for e in expected if e["type"] in ("air", "stop")]


def test_memory_by_symbol_and_address(booted_board):
    board = booted_board  # at recv
    at = board.address_of("currentTime")
    assert board.read32("currentTime") == board.read32(at) > 0
    assert board.read_bytes("currentTime") == board.read32(at).to_bytes(4, "little")
    board.write32("currentTime", 0xFFFF_FFFF)
    board.run_for(0.0015)
    assert board.read32(at) in (0, 1)  # the tick wraps the counter (1.5 ms: one tick or two)
    board.write_bytes(at, b"\x01\x02")
    assert board.read_bytes(at, 2) == b"\x01\x02"


def test_timeout_says_what_the_console_shows(board):
    with pytest.raises(duoradio_sim.Timeout, match=r"'never' not on the console.*Welcome") as t:
        board.run_until_console("never", timeout=0.5)
    assert isinstance(t.value, TimeoutError)
    assert t.value.stop.reason == duoradio_sim.StopReason.TIME_REACHED
    assert 0.5 <= board.time < 0.500001  # to the end of the instruction block at the limit
    with pytest.raises(duoradio_sim.Timeout, match="recv not reached"):
        board.run_until_symbol("recv", timeout=0.1)


@pytest.mark.board(image="zarvo", hse=False)
def test_marker_chooses_image_and_options(board):
    board.run_until_console(RECV_END, timeout=30)
    assert b"zarvo1 recv(): Starte Endlosschleife" in board.console


def test_missing_image(firmware):
    with pytest.raises(duoradio_sim.ImageError, match="nope.elf: cannot open"):
        duoradio_sim.Board(firmware("nope"))


def test_not_an_image(tmp_path):
    junk = tmp_path / "junk.elf"
    junk.write_bytes(b"\x7fELF but not really")
    with pytest.raises(duoradio_sim.ImageError, match="junk.elf"):
        duoradio_sim.Board(junk)


@pytest.mark.parametrize("make", [lambda f, img: duoradio_sim.Board(f),
                                  lambda f, img: duoradio_sim.Bench({"a": img, "b": f})], ids=["board", "bench"])
def test_fifo_without_a_writer_is_refused_at_once(tmp_path, firmware, make):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    raised = []

    def load():
        try:
            make(str(fifo), firmware("duoradio"))
        except duoradio_sim.ImageError as e:
            raised.append(str(e))

    t = threading.Thread(target=load)
    t.start()
    t.join(timeout=10)
    waited = t.is_alive()
    if waited:  # free the loader that waits in open()
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        t.join()
    assert not waited
    assert len(raised) == 1 and "a FIFO with nothing written to it" in raised[0]


# (id, what to do with a booted board b and the image path, error, its message)
BAD_VALUES = [
    ("radio port", lambda b, img: duoradio_sim.Board(img, radio="spi4:absent"), "does not start with spi2: or spi3:"),
    ("absent and faulty", lambda b, img: duoradio_sim.Board(img, radio=["spi3:absent", "spi3:no-afc"]),
     "spi3 is absent and cannot also misbehave"),
    ("spi idle level", lambda b, img: duoradio_sim.Board(img, spi_idle=5), "--spi-idle: '5' is not 0x0000 or 0xffff"),
    ("path loss", lambda b, img: duoradio_sim.Board(img, path_loss=-3), "is not a loss in dB"),
    ("record kind", lambda b, img: duoradio_sim.Board(img, record=["air", "aire"]), "record: not an event kind: 'aire'"),
    ("events kind", lambda b, img: duoradio_sim.Board(img, record=True).events(kinds="spy"), "kinds: not an event kind: 'spy'"),
    ("inject crc", lambda b, img: b.inject(bytes=b"\x01a", crc="maybe"), "crc=maybe is not good, bad or none"),
    ("inject without bytes", lambda b, img: b.inject(rssi=-50), "needs at= and bytes="),
    ("inject unknown key", lambda b, img: b.inject(bytes=b"\x01a", colour="red"), "unknown key 'colour'"),
    ("inject byte value", lambda b, img: b.inject(bytes=[1, 256]), "256 is not a byte"),
    ("inject in the past", lambda b, img: b.inject(at=0.001, bytes=b"\x01a"), "at=0.001000000000 s has passed"),
    ("busy without time", lambda b, img: b.channel_busy(duration=0), "a non-zero for="),
    ("negative time", lambda b, img: b.run_for(-1), "run_for: -1 s is not between 0 and 1000000 s"),
    ("run_until a time passed", lambda b, img: b.run_until(0.005),
     r"run_until: 0.005000000000 s has passed \(the board is at 0.0100"),
    ("not a number", lambda b, img: b.run_for(math.nan), "nan s is not between"),
    ("value over 32 bits", lambda b, img: b.write32("currentTime", 1 << 32), "does not fit 32 bits"),
    ("empty console text", lambda b, img: b.run_until_console(""), "empty text"),
    ("NUL in the image path", lambda b, img: duoradio_sim.Board(img + "\0junk"), "embedded null byte"),
    ("NUL in a bench board's path", lambda b, img: duoradio_sim.Bench({"a": img, "b": {"image": img + "\0x"}}),
     "embedded null byte"),
    ("empty board name", lambda b, img: duoradio_sim.Bench({"": img, "b": img}), "'' is not a board name"),
    ("board name with a space", lambda b, img: duoradio_sim.Bench({"a b": img, "c": img}), "'a b' is not a board name"),
    ("board name with a slash", lambda b, img: duoradio_sim.Bench({"a/spi3": img, "c": img}), "is not a board name"),
    ("pair loss of a board with itself", lambda b, img: duoradio_sim.Bench({"a": img, "b": img}, pair_loss={("a", "a"): 5}),
     "not a and itself"),
]
BAD_TYPES = [
    ("image", lambda b, img: duoradio_sim.Board(123), r"Board\(\): image is a path \(str or os.PathLike of str\), not int"),
    ("hse", lambda b, img: duoradio_sim.Board(img, hse="no"), r"Board\(\): hse is True or False, not 'no'"),
    ("guards", lambda b, img: duoradio_sim.Board(img, guards=[1]), r"Board\(\): guards is True or False, not \[1\]"),
    ("unknown option", lambda b, img: duoradio_sim.Board(img, hsee=False), "incompatible"),
    ("radio", lambda b, img: duoradio_sim.Board(img, radio=3), "radio: a str or an iterable of str, not int"),
    ("radio as bytes", lambda b, img: duoradio_sim.Board(img, radio=b"spi3:absent"), "radio: .* not bytes"),
    ("radio holding an int", lambda b, img: duoradio_sim.Board(img, radio=iter(["spi3:absent", 3])), "not one holding int"),
    ("record", lambda b, img: duoradio_sim.Board(img, record=5), "record: a str or an iterable of str"),
    ("hse as a number", lambda b, img: duoradio_sim.Board(img, hse=2), "Board\\(\\): hse is True or False, not 2"),
    ("guards as None", lambda b, img: duoradio_sim.Board(img, guards=None), "Board\\(\\): guards is True or False, not None"),
    ("fast_forward as a str", lambda b, img: duoradio_sim.Board(img, fast_forward="no"), "fast_forward is True or False, not 'no'"),
    ("bench cycle_model as a number", lambda b, img: duoradio_sim.Bench({"a": img, "b": img}, cycle_model=0),
     "Bench\\(\\): cycle_model is True or False, not 0"),
    ("seconds", lambda b, img: b.run_for("1"), "run_for: simulated seconds as int or float, not str"),
    ("timeout", lambda b, img: b.run_until_console("x", timeout=None), "timeout: simulated seconds"),
    ("address", lambda b, img: b.read32(1.5), "address \\(int or symbol name\\): an int, not float"),
    ("call argument", lambda b, img: b.call("delay_ms", "x"), "call: argument: an int, not str"),
    ("too many arguments", lambda b, img: b.call("delay_ms", 1, 2, 3, 4, 5), "at most 4 arguments"),
    ("inject value", lambda b, img: b.inject(bytes=object()), "bytes: str, int, float, bool or bytes"),
    ("console text", lambda b, img: b.run_until_console(5), "text as str or bytes"),
    ("write data", lambda b, img: b.write_bytes("currentTime", "text"), "data as bytes"),
    ("board without __init__", lambda b, img: duoradio_sim.Board.__new__(duoradio_sim.Board).run_for(1),
     "__init__\\(\\) was not called"),
    ("stop without __init__", lambda b, img: duoradio_sim.Stop.__new__(duoradio_sim.Stop).detail,
     "__init__\\(\\) was not called"),
    ("method on another object", lambda b, img: duoradio_sim.Board.console.fget(b.stop), "not a Board object"),
]
ERRORS = ([(i, f, ValueError, m) for i, f, m in BAD_VALUES] + [(i, f, TypeError, m) for i, f, m in BAD_TYPES] + [
    ("unknown symbol", lambda b, img: b.read32("no_such_symbol"), KeyError, "no symbol no_such_symbol"),
    ("call of an unknown function", lambda b, img: b.call("no_such_function"), KeyError, "no_such_function"),
    ("outside memory", lambda b, img: b.read32(0x4000_0000), IndexError, "0x40000000 .* outside flash and SRAM"),
    ("events not recorded", lambda b, img: b.events(), RuntimeError, "records none"),
])


@pytest.mark.parametrize("action, error, message", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_errors(firmware, action, error, message):
    board = duoradio_sim.Board(firmware("duoradio"))
    board.run_for(0.01)
    with pytest.raises(error, match=message):
        action(board, firmware("duoradio"))
    # The board is still there and runs on.
    board.run_until_console("Welcome")


# What the stubs call Iterable[str] takes any iterable: the same board as with a list.
@pytest.mark.parametrize("wrap", [list, tuple, iter, lambda v: (x for x in v)], ids=["list", "tuple", "iterator", "generator"])
def test_options_take_any_iterable_of_str(firmware, wrap):
    board = duoradio_sim.Board(firmware("duoradio"), radio=wrap(["spi3:reg=0x18:0x00"]), record=wrap(["console", "stop"]))
    board.run_until_console("FAILED", timeout=5)
    assert board.console.endswith(b"reg 18 =  0  expected  8    FAILED")
    assert {e["type"] for e in board.events(kinds=wrap(["console"]))} == {"console"}
    bench = duoradio_sim.Bench({"a": firmware("duoradio"), "b": firmware("duoradio")}, record=wrap(["air"]))
    bench.run_for(0.1)
    assert bench.events(kinds=wrap(["air"])) == []


# (id, make the object, its run, a use of the object that must wait for the run)
RUNNERS = [
    ("board", lambda img: duoradio_sim.Board(img), lambda b: b.run_for(5.0), lambda b: b.console),
    ("bench", lambda img: duoradio_sim.Bench({"a": img, "b": img}), lambda b: b.run_for(5.0), lambda b: b["a"].console),
]


@pytest.mark.parametrize("make, run, use", [r[1:] for r in RUNNERS], ids=[r[0] for r in RUNNERS])
def test_runs_release_the_gil(firmware, make, run, use):
    sim = make(firmware("duoradio"))
    runner = threading.Thread(target=run, args=(sim,))
    refused = None
    runner.start()
    # While the run holds no GIL this thread goes on, and the object refuses to be touched.
    while refused is None and runner.is_alive():
        if sim.running:
            try:
                use(sim)
            except RuntimeError as e:
                refused = e
    runner.join()
    assert refused is not None and "running in another thread" in str(refused)
    assert not sim.running
    assert sim.time == pytest.approx(5.0)


@pytest.mark.parametrize("make", [lambda img: duoradio_sim.Board(img, fast_forward=False),
                                  lambda img: duoradio_sim.Bench({"a": img, "b": img}, fast_forward=False)],
                         ids=["board", "bench"])
def test_ctrl_c_ends_a_run(firmware, make):
    sim = make(firmware("duoradio"))  # 60 s without fast-forward: a minute of wall time or so
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    with pytest.raises(KeyboardInterrupt):
        sim.run_for(60)
    assert 0 < sim.time < 60
    # It goes on from there.
    sim.run_for(0.01)


def test_boards_in_threads_run_as_alone(firmware):
    alone = duoradio_sim.Board(firmware("duoradio"))
    alone.run_for(5.0)
    boards = [duoradio_sim.Board(firmware("duoradio")) for _ in range(3)]
    threads = [threading.Thread(target=b.run_for, args=(5.0,)) for b in boards]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for b in boards:
        assert (b.console, b.cycles, b.time_ps) == (alone.console, alone.cycles, alone.time_ps)


def test_type_stub_names_what_the_module_has():
    import ast
    import pathlib

    stub = ast.parse((pathlib.Path(duoradio_sim.__file__).parent / "__init__.pyi").read_text())
    classes = {c.name: c for c in stub.body if isinstance(c, ast.ClassDef)}
    functions = {f.name for f in stub.body if isinstance(f, ast.FunctionDef)}
    public = {n for n in dir(duoradio_sim._core) if not n.startswith("_")}  # the extension module's
    assert public == {n for n in classes if not n.startswith("_")} | functions
    assert all(getattr(duoradio_sim, n) is getattr(duoradio_sim._core, n) for n in public), "the package has them all"

    def members(c):  # with those of its stub-only bases
        own = {f.name for f in c.body if isinstance(f, ast.FunctionDef) and not f.name.startswith("_")}
        return own.union(*(members(classes[b.id]) for b in c.bases if isinstance(b, ast.Name)))

    for name in ("Board", "BenchBoard", "Bench", "Stop"):
        have = {n for n in dir(getattr(duoradio_sim, name)) if not n.startswith("_")}
        assert have == members(classes[name]), name
    members = {t.id for a in classes["StopReason"].body if isinstance(a, ast.AnnAssign) for t in [a.target]}
    assert members == set(duoradio_sim.StopReason.__members__)


def test_any_arguments_to_any_member_give_python_errors_only(firmware):
    # In a child interpreter: a crash there fails this test instead of ending the session.
    script = f"""
import itertools, math, duoradio_sim
img = {firmware("duoradio")!r}
values = [None, -1, 2**70, 0.25, math.nan, "", "x", b"", b"\\x01a", [], [1, "a"], {{}}, object(), True,
          "currentTime", 0x2000_0000]
bench = duoradio_sim.Bench({{"a": img, "b": img}})
calls = 0
for sim in (duoradio_sim.Board(img), bench, bench["a"]):
    for name in dir(sim):
        if name.startswith("__") and name != "__getitem__":
            continue
        member = getattr(sim, name)
        if not callable(member):
            continue
        for args in itertools.chain.from_iterable(itertools.product(values, repeat=k) for k in range(3)):
            for keys in ({{}}, {{"timeout": 0.001}}, {{"bytes": args[0] if args else None}}, {{"zz": 1}}):
                calls += 1
                try:
                    member(*args, **keys)
                except Exception:
                    pass
print(calls)
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) > 10000
