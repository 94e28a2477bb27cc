"""Faults: a radio register that does not take its value (the FAILED line, and the run goes
on), and faults of the firmware itself, which raise BoardFault with where they happened."""
import pytest

import duoradio_sim
from expected import RECV_END, RECV_START, TEST_PACKET, check_line, received

# (--radio setting, register, value read back, value written, the side whose log has the line)
RADIO_FAULTS = [
    ("spi3:reg=0x18:0x00", 0x18, 0x00, 0x08, "listener_init"),
    ("spi3:reg=0x29:0xff", 0x29, 0xFF, 0xDC, "listener_init"),
    ("spi2:reg=0x2f:0x00", 0x2F, 0x00, 0x2D, "beacon_init"),
    ("spi2:reg=0x01:0x00", 0x01, 0x00, 0x04, "beacon_init"),
]


@pytest.mark.parametrize("setting, reg, value, expected, side", RADIO_FAULTS, ids=[f[0] for f in RADIO_FAULTS])
def test_register_read_back_shows_its_failed_line(firmware, setting, reg, value, expected, side):
    board = duoradio_sim.Board(firmware("duoradio"), radio=setting)
    board.run_until_console(RECV_END, timeout=30)
    console = board.console.decode()
    line = check_line(reg, value, expected)
    assert console.count("FAILED") == console.count(line) >= 1
    # In the log of the side whose radio it is; the packet still goes out and is printed.
    begin = console.index(f"{side}(): Start")
    end = console.index("listener_init(): Ende" if side == "listener_init" else "beacon_init() endet")
    assert begin < console.index(line) < end
    assert console.endswith(RECV_START + received(TEST_PACKET))


THUMB_LDR_R0_R0 = b"\x00\x68"  # ldr r0, [r0]
THUMB_STR_R0_R1 = b"\x08\x60"  # str r0, [r1]
THUMB_BX_LR = b"\x70\x47"

# (id, instruction put at delay_ms, its arguments, faulting address)
FIRMWARE_FAULTS = [
    ("read of unmapped memory", THUMB_LDR_R0_R0, (0x6000_0000,), 0x6000_0000),
    ("store into flash", THUMB_STR_R0_R1, (0, 0x0800_0100), 0x0800_0100),
    ("store into the heap reserve", THUMB_STR_R0_R1, (0, "_heap_start"), "_heap_start"),
]


@pytest.mark.parametrize("code, args, addr", [f[1:] for f in FIRMWARE_FAULTS],
                         ids=[f[0] for f in FIRMWARE_FAULTS])
def test_firmware_fault_raises_board_fault(booted_board, code, args, addr):
    board = booted_board  # at recv
    at = board.address_of("delay_ms")
    board.write_bytes(at, code + THUMB_BX_LR)
    resolve = lambda a: board.address_of(a) if isinstance(a, str) else a  # noqa: E731
    with pytest.raises(duoradio_sim.BoardFault) as fault:
        board.call("delay_ms", *(resolve(a) for a in args))
    assert fault.value.reason == duoradio_sim.StopReason.FAULT
    assert fault.value.pc == at
    assert fault.value.addr == resolve(addr)
    assert f"{resolve(addr):08x}" in str(fault.value)
    assert board.stop.pc == at
    # A fault is final: the board stays there.
    with pytest.raises(duoradio_sim.BoardFault):
        board.run_for(0.001)


@pytest.mark.board(guards=False)
def test_store_into_the_heap_reserve_without_guards_goes_through(booted_board):
    board = booted_board  # at recv
    board.write_bytes("delay_ms", THUMB_STR_R0_R1 + THUMB_BX_LR)
    board.call("delay_ms", 0x1234_5678, board.address_of("_heap_start"))
    assert board.read32("_heap_start") == 0x1234_5678


def test_unexpected_exception_reaches_default_handler(booted_board):
    board = booted_board  # at recv
    systick_vector = 15 * 4
    board.write32(0x0800_0000 + systick_vector, board.address_of("Default_Handler") | 1)
    with pytest.raises(duoradio_sim.BoardFault) as fault:
        board.run_for(0.01)
    assert fault.value.reason == duoradio_sim.StopReason.DEFAULT_HANDLER
    assert fault.value.pc == board.address_of("Default_Handler")


def _default_handler_by_run(board):
    board.write32(0x0800_0000 + 15 * 4, board.address_of("Default_Handler") | 1)  # SysTick's vector
    board.run_for(0.01)


# (id, what ends in Default_Handler) x (id, what comes after): each later run or call raises
# the same BoardFault, and nothing runs (a call would have moved the PC out of the handler).
FIRST = [("run", _default_handler_by_run), ("call", lambda b: b.call("Default_Handler"))]
LATER = [("call", lambda b: b.call("delay_ms", 1)), ("run_for", lambda b: b.run_for(0.01)),
         ("run_until_console", lambda b: b.run_until_console("x", timeout=0.01)),
         ("run_until_symbol", lambda b: b.run_until_symbol("recv", timeout=0.01))]


@pytest.mark.parametrize("first", [f[1] for f in FIRST], ids=[f[0] for f in FIRST])
@pytest.mark.parametrize("later", [f[1] for f in LATER], ids=[f[0] for f in LATER])
def test_a_fault_is_final_whatever_ran_into_it(firmware, first, later):
    board = duoradio_sim.Board(firmware("duoradio"))
    board.run_until_symbol("recv")
    with pytest.raises(duoradio_sim.BoardFault) as fault:
        first(board)
    assert fault.value.reason == duoradio_sim.StopReason.DEFAULT_HANDLER
    time, cycles = board.time, board.cycles
    for _ in range(2):
        with pytest.raises(duoradio_sim.BoardFault) as again:
            later(board)
        assert again.value.reason == duoradio_sim.StopReason.DEFAULT_HANDLER
        assert again.value.pc == fault.value.pc
    assert (board.time, board.cycles) == (time, cycles)
