"""Several boards on one air from Python: what each listener prints, the air's records, the
program's output for the same bench, and the bench's errors."""
import subprocess

import pytest

import duoradio_sim
from conftest import SIM_PROGRAM
from expected import RECV_START, TEST_PACKET, received


@pytest.mark.bench({"a": "duoradio", "b": {"image": "duoradio", "start": 1.0}}, record=["air"])
def test_staggered_boards_hear_each_other(bench, firmware, tmp_path):
    # b prints a's packet first, before its own goes out.
    bench.run_until_console("b", RECV_START + received(TEST_PACKET), timeout=10)
    assert 5 < bench.time < 6
    stops = bench.run_until(10)
    assert {n: s.reason for n, s in stops.items()} == {n: duoradio_sim.StopReason.TIME_REACHED for n in "ab"}
    # a's listener prints its own packet, then b's; b's listener holds a's packet when its
    # own comes, so that one is not printed.
    assert bench["a"].console.decode().endswith(RECV_START + received(TEST_PACKET) + received(TEST_PACKET))
    assert bench["b"].console.decode().endswith(RECV_START + received(TEST_PACKET))
    records = {e["sender"]: e for e in bench.events(kinds="air")}
    assert records["a/spi2"]["rx_b/spi3"] == "received"
    assert records["b/spi2"]["rx_a/spi3"] == "received"
    assert records["b/spi2"]["rx_b/spi3"] == "busy"

    # The program's bench gives the same bytes.
    consoles = {n: tmp_path / n for n in "ab"}
    subprocess.run([str(SIM_PROGRAM), "--seconds", "10", "--board", f"a={firmware('duoradio')}",
                    "--board", f"b={firmware('duoradio')},start=1",
                    *(a for n, p in consoles.items() for a in ("--console", f"{n}={p}"))],
                   capture_output=True, check=True)
    for n, p in consoles.items():
        assert bench[n].console == p.read_bytes(), n


# (id, bench options, test packets printed by a and by b in 10 s, b powered 1 s after a)
GEOMETRY = [
    ("in range", {}, 2, 1),
    ("pair out of range", {"pair_loss": {("a", "b"): 150}}, 1, 1),
    ("boards out of range", {"board_loss": 150}, 1, 1),
]


@pytest.mark.parametrize("options, by_a, by_b", [g[1:] for g in GEOMETRY], ids=[g[0] for g in GEOMETRY])
def test_geometry_decides_who_hears_whom(firmware, options, by_a, by_b):
    img = firmware("duoradio")
    bench = duoradio_sim.Bench({"a": img, "b": {"image": img, "start": 1.0}}, **options)
    bench.run_until(10)
    printed = [bench[n].console.decode().count(received(TEST_PACKET)) for n in "ab"]
    assert printed == [by_a, by_b]


@pytest.mark.parametrize("cycle_model", [True, False], ids=["cycle_model", "one_cycle"])
def test_bench_of_one_is_the_board_alone(firmware, cycle_model):
    bench = duoradio_sim.Bench({"solo": firmware("duoradio")}, cycle_model=cycle_model)
    board = duoradio_sim.Board(firmware("duoradio"), cycle_model=cycle_model)
    bench.run_until(6)
    board.run_until(6)
    assert (bench["solo"].console, bench["solo"].cycles) == (board.console, board.cycles)


def test_outside_packet_reaches_every_board(bench):
    bench.run_until(6)  # both in recv
    before = {n: bench[n].console for n in bench.names}
    bench.inject(bytes=b"\x03abc")
    bench.run_for(0.5)
    for n in bench.names:
        assert bench[n].console[len(before[n]):].decode() == received(b"abc"), n


def test_fault_on_one_board_names_it_and_the_others_run_on(bench):
    bench.run_until(6)
    b = bench["b"]
    b.write32(0x0800_0000 + 15 * 4, b.address_of("Default_Handler") | 1)  # SysTick's vector
    with pytest.raises(duoradio_sim.BoardFault, match="board b: Default_Handler reached") as fault:
        bench.run_for(0.5)
    assert fault.value.reason == duoradio_sim.StopReason.DEFAULT_HANDLER
    assert bench["a"].stop.reason == duoradio_sim.StopReason.TIME_REACHED
    assert bench["a"].time == pytest.approx(6.5)
    assert b.time < 6.01


def test_console_wait_on_a_bench_times_out(bench):
    with pytest.raises(duoradio_sim.Timeout, match="'never' not on a's console by 0.500000000000 s"):
        bench.run_until_console("a", "never", timeout=0.5)
    assert bench.time == pytest.approx(0.5)
    with pytest.raises(KeyError, match="no board c"):
        bench.run_until_console("c", "x")


def test_bench_boards_run_only_with_the_bench(bench):
    assert not hasattr(bench["a"], "run_for")
    assert bench["a"] is bench["a"]
    with pytest.raises(KeyError, match="no board c"):
        bench["c"]


# (id, Bench arguments given the duoradio image, error, message)
BENCH_ERRORS = [
    ("no boards", lambda img: ({},), ValueError, "at least one board"),
    ("unknown pair", lambda img: ({"a": img, "b": img}, {"pair_loss": {("a", "c"): 90}}), ValueError,
     "unknown board: a,c"),
    ("loss out of range", lambda img: ({"a": img, "b": img}, {"board_loss": -1}), ValueError,
     "board_loss: -1 is not a loss in dB"),
    ("unknown setting", lambda img: ({"a": {"image": img, "colour": 1}},), TypeError, "unknown setting 'colour'"),
    ("no image", lambda img: ({"a": {"start": 1.0}},), TypeError, "board a: no image"),
    ("bad radio", lambda img: ({"a": {"image": img, "radio": "spi9:absent"}},), ValueError, "spi2: or spi3:"),
    ("missing image", lambda img: ({"a": img + ".missing"},), duoradio_sim.ImageError, "cannot open"),
    ("name not str", lambda img: ({1: img},), TypeError, "boards by name"),
    ("boards not a dict", lambda img: ([img],), TypeError, r"Bench\(\): boards is a dict of names to images, not list"),
    ("hse not a flag", lambda img: ({"a": img}, {"hse": "no"}), TypeError, r"Bench\(\): hse is True or False, not 'no'"),
    ("board's hse", lambda img: ({"a": {"image": img, "hse": 0}},), TypeError, "board a: hse is True or False, not 0"),
    ("image not a path", lambda img: ({"a": 123},), TypeError, r"board a: image is a path \(str or os.PathLike of str\), not int"),
]


@pytest.mark.parametrize("args, error, message", [e[1:] for e in BENCH_ERRORS], ids=[e[0] for e in BENCH_ERRORS])
def test_bench_errors(firmware, args, error, message):
    given = args(firmware("duoradio"))
    with pytest.raises(error, match=message):
        duoradio_sim.Bench(given[0], **(given[1] if len(given) > 1 else {}))
