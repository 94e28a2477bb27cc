"""Snapshots from Python: a restored board runs on as the board ran after its snapshot, in
memory and through a file; a refused state raises SnapshotError and leaves the board as it was."""
import pytest

import duoradio_sim
from expected import RECV_END


def test_restored_board_runs_as_the_board_ran(firmware, tmp_path):
    board = duoradio_sim.Board(firmware("duoradio"), record=["console", "air", "restore"])
    board.run_until_symbol("recv")
    booted = board.console
    snap = board.snapshot()
    assert not snap.bench and snap.time == board.time and len(snap) > 16 * 1024
    board.inject(at=board.time + 0.2, bytes=b"\x03abc")
    board.run_for(0.5)
    after = (board.console, board.cycles, board.time_ps, board.events())

    snap.save(tmp_path / "recv.state")
    for given in (snap, duoradio_sim.Snapshot.load(tmp_path / "recv.state")):
        again = duoradio_sim.Board(firmware("duoradio"), record=["console", "air", "restore"])
        again.restore(given)
        assert again.stop is None and again.time_ps == snap.time_ps
        again.inject(at=again.time + 0.2, bytes=b"\x03abc")
        again.run_for(0.5)
        assert (again.console, again.cycles, again.time_ps) == after[:3]
        events = again.events()  # nothing of the boot: the restore, then the run's
        assert events[0] == {"t_ns": snap.time_ps // 1000, "type": "restore", "from_ns": 0}
        assert events[1:] == [e for e in after[3] if e["t_ns"] * 1000 > snap.time_ps]

    # The same board, back in time: the console is the boot's again.
    board.restore(snap)
    assert board.console == booted
    assert board.events()[-1]["type"] == "restore"


def test_refused_states_leave_the_board_as_it_was(firmware, tmp_path):
    zarvo = duoradio_sim.Board(firmware("zarvo"))
    zarvo.run_for(0.01)
    board = duoradio_sim.Board(firmware("duoradio"))
    board.run_for(0.02)
    before = (board.console, board.time_ps, board.cycles)
    with pytest.raises(duoradio_sim.SnapshotError, match="another image"):
        board.restore(zarvo.snapshot())
    (tmp_path / "junk.state").write_bytes(b"DUORSNAP" + bytes(100))
    with pytest.raises(duoradio_sim.SnapshotError, match="junk.state: "):
        duoradio_sim.Snapshot.load(tmp_path / "junk.state")
    bench = duoradio_sim.Bench({"a": firmware("duoradio"), "b": firmware("duoradio")})
    with pytest.raises(duoradio_sim.SnapshotError, match="a bench's, not a board's"):
        board.restore(bench.snapshot())
    assert (board.console, board.time_ps, board.cycles) == before


@pytest.mark.parametrize("path, reason", [("/dev/full", "No space left on device"),
                                          ("no-such-folder/recv.state", "No such file or directory")])
def test_a_state_that_cannot_be_written_is_an_os_error(board, tmp_path, path, reason):
    with pytest.raises(OSError, match=reason):
        board.snapshot().save(path if path.startswith("/") else tmp_path / path)


def test_bench_restored_runs_as_it_ran(firmware):
    def bench():
        return duoradio_sim.Bench({"a": firmware("duoradio"), "b": {"image": firmware("duoradio"), "start": 0.5}})
    first = bench()
    first.run_until(4.6)
    snap = first.snapshot()
    assert snap.bench
    first.inject(at=5.0, bytes=b"\x02hi")
    first.run_until(5.6)
    second = bench()
    second.restore(snap)
    second.inject(at=5.0, bytes=b"\x02hi")
    second.run_until(5.6)
    for name in ("a", "b"):
        assert second[name].console == first[name].console
        assert RECV_END.encode() in second[name].console[-200:]


def test_booted_board_is_at_recv_with_the_boots_console(booted_board):
    assert booted_board.read32("currentTime") > 3000 and booted_board.time > 3
    assert b"Welcome" in booted_board.console and b"recv()" not in booted_board.console
    booted_board.run_until_console(RECV_END)
