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
def test_delay_ms(board, ms, shortest, longest):
    board.run_until_symbol("recv")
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
    assert board.time == pytest.approx(0.5)
    assert board.read32("currentTime") == 0
