"""Packets from an outside transmitter while duoradio sits in recv: what it prints, and
what the air record says of those it does not take."""
import pytest

from expected import RECV_END, received

# (id, inject keys, printed payload and length byte, or the air's verdict at the receiver)
CASES = [
    ("three bytes", dict(bytes=b"\x03abc"), (b"abc", 3), None),
    ("empty", dict(bytes=b"\x00"), (b"", 0), None),
    ("30 bytes, 29 handed over", dict(bytes=bytes([30]) + bytes(range(1, 31))), (bytes(range(1, 30)), 30), None),
    ("hex spec text", dict(spec="bytes=0a41424344454647484950"), (b"ABCDEFGHIP", 10), None),
    ("bad CRC", dict(bytes=b"\x03abc", crc="bad"), None, "crc"),
    ("31 bytes, over the limit", dict(bytes=bytes([31]) + bytes(31)), None, "length"),
    ("other sync word", dict(bytes=b"\x03abc", sync=b"\x12\x34"), None, "sync"),
    ("too weak", dict(bytes=b"\x03abc", rssi=-110), None, "weak"),
    ("rates as floats", dict(bytes=b"\x03abc", bitrate=32e6 / 0x0D0D, carrier=868e6, fdev=44983.0), (b"abc", 3), None),
    ("bit rate 7 % fast", dict(bytes=b"\x03abc", bitrate=32e6 / 0x0D0D * 1.07), None, "bitrate"),
]


@pytest.fixture
def in_recv(booted_board):
    """The board after the test packet, polling the receiving radio."""
    booted_board.run_until_console(RECV_END)
    return booted_board


@pytest.mark.board(record=["air"])
@pytest.mark.parametrize("keys, printed, verdict", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_injected_packet(booted_board, keys, printed, verdict):
    board = booted_board
    board.run_until_console(RECV_END)
    before = board.console
    at_ps = board.time_ps + 10**10  # 10 ms from now
    board.inject(at=at_ps / 1e12, **keys)
    if printed:
        payload, length = printed
        board.run_until_console(RECV_END, timeout=1)
        assert board.console[len(before):].decode() == received(payload, length)
    else:
        # Taken, it would print its first line within 0.1 s of the packet's end.
        board.run_for(0.2)
        assert board.console == before
    outside = [e for e in board.events(kinds="air") if e["sender"] == "outside"]
    assert len(outside) == 1
    assert outside[0]["start_ns"] == at_ps // 1000
    assert outside[0]["rx_spi3"] == (verdict or "received")


def test_packet_at_a_busy_channel_is_lost(in_recv):
    before = in_recv.console
    start = in_recv.time + 0.01
    in_recv.channel_busy(at=start, duration=0.05, rssi=-40)
    in_recv.inject(at=start + 0.02, bytes=b"\x03abc")
    in_recv.run_for(0.5)
    assert in_recv.console == before
    # Once the carrier is gone the next one comes through.
    in_recv.inject(bytes=b"\x01z")
    in_recv.run_until_console(RECV_END, timeout=1)
    assert in_recv.console[len(before):].decode() == received(b"z")


def test_packets_in_turn_are_printed_in_turn(in_recv):
    before = in_recv.console
    for payload in (b"one", b"two", b"three"):
        in_recv.inject(bytes=bytes([len(payload)]) + payload)
        in_recv.run_until_console(RECV_END, timeout=1)
    assert in_recv.console[len(before):].decode() == "".join(received(p) for p in (b"one", b"two", b"three"))
