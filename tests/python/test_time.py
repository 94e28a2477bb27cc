"""delay_ms called from the host once the tick runs, measured in simulated time."""
import pytest

import duoradio_sim

MS = 10**9  # picoseconds

# (ms, shortest and longest wait in picoseconds): 0 returns at once, 1 at the next tick,
# n after more than n - 1 and at most n ms.
DELAYS = [
    (0, 0, 0.01 * MS),
    (1, 0, 1 * MS),
    (5, 4 * MS, 5 * MS),
    (100, 99 * MS, 100 * MS),
    (500, 499 * MS, 500 * MS),
]


@pytest.mark.parametrize("ms, shortest, longest", DELAYS, ids=[f"{d[0]}ms" for d in DELAYS])
def test_delay_ms(booted_board, ms, shortest, longest):
    board = booted_board  # at recv
    ticks = board.read32("currentTime")
    start = board.time_ps
    board.call("delay_ms", ms)
    waited = board.time_ps - start
    assert shortest < waited <= longest
    assert board.read32("currentTime") - ticks in (ms, ms + 1)


def test_delay_ms_before_the_tick_never_returns(board):
    with pytest.raises(duoradio_sim.Timeout) as t:
        board.call("delay_ms", 1, timeout=0.5)
    assert t.value.stop.reason == duoradio_sim.StopReason.TIME_REACHED
    # The run stops at the first block entry at or past its limit: at most one pass of the
    # wait late. Before the clock set-up the core runs from HSI at 8 MHz, the flash at zero
    # wait states: LDR 2, SUBS 1, CMP 1, BCC taken 1 + P (P = 1 + 0 wait states).
    pass_cycles = 2 + 1 + 1 + (1 + 1)
    assert 0.5 <= board.time < 0.5 + pass_cycles / 8e6
    assert board.read32("currentTime") == 0


def test_cycle_model_is_the_default_and_can_be_turned_off(firmware):
    # With the model the boot to recv's poll costs more cycles: 2 wait states on every taken
    # branch and literal load, the APB bridge on every SPI and USART access.
    cycles = {}
    for key, options in (("default", {}), ("on", {"cycle_model": True}), ("off", {"cycle_model": False})):
        board = duoradio_sim.Board(firmware("duoradio"), **options)
        board.run_until_symbol("recv")
        cycles[key] = board.cycles
    assert cycles["default"] == cycles["on"] > cycles["off"]


def test_run_until_its_own_goal_again_is_no_error_a_passed_time_is(board, bench):
    # A run ends at the first instruction at or past its goal: asking for that goal again
    # runs nothing; a time before it has passed, as inject(at=) in the past has.
    for sim, who in ((board, "board"), (bench, "bench")):
        sim.run_until(2)
        reached = sim.time_ps
        assert reached >= 2 * 10**12
        sim.run_until(2)
        assert sim.time_ps == reached
        with pytest.raises(ValueError, match=rf"run_until: 1.000000000000 s has passed \(the {who} is at 2.0000"):
            sim.run_until(1)
