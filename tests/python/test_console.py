"""duoradio from power-up to the printed test packet, on boards with and without HSE."""
import pytest

import duoradio_sim
from expected import BOOT, RECV_END, RECV_START, TEST_PACKET, received


@pytest.mark.parametrize("hse", [True, False], ids=["hse", "hsi"])
def test_boot_to_the_printed_test_packet(firmware, hse):
    board = duoradio_sim.Board(firmware("duoradio"), hse=hse)
    stop = board.run_until_console(RECV_END, timeout=10)
    assert stop.reason == duoradio_sim.StopReason.CONDITION

    console = board.console.decode("ascii")
    assert console.startswith(BOOT)
    assert "FAILED" not in console
    # Both radio sides come before the packet, receiver first, and the test packet is
    # the last thing printed.
    assert console.index("listener_init(): Start") < console.index("beacon_init(): Start")
    assert console.endswith(RECV_START + received(TEST_PACKET))
    assert board.warnings == []


def test_nothing_more_without_a_packet(booted_board):
    board = booted_board
    board.run_until_console(RECV_END)
    printed = board.console
    stop = board.run_for(2.0)
    assert stop.reason == duoradio_sim.StopReason.TIME_REACHED
    assert board.console == printed
