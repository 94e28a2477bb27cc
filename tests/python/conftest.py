"""pytest fixtures for firmware tests on the simulated NUCLEO-F302R8 (module duoradio_sim).

board     a fresh duoradio_sim.Board running build/firmware/duoradio.elf, powered up and not
          yet run. A test chooses another image or options with a marker:
              @pytest.mark.board(image="zarvo", hse=False, radio="spi3:no-afc")
          (any keyword of duoradio_sim.Board; image is a name under the firmware folder or a path).
booted_board
          the same board, booted: at recv, the receive loop's entry, with the console of the boot.
          The boot runs once per pytest run for each image and options (the board marker's,
          record= aside); each test gets a new Board given that state (Board.restore).
bench     a fresh duoradio_sim.Bench: boards a and b running duoradio on one air, b powered
          1 s after a. A marker chooses the boards (name: image, or name: dict of image and the
          board's settings) and the bench's options:
              @pytest.mark.bench({"tx": "duoradio", "rx": {"image": "zarvo", "start": 0.5}}, board_loss=80)
firmware  the path of an image by name: firmware("duoradio").

A failed test's report ends with the last console lines of its board or of each bench board.

The images come from $DUORADIO_FIRMWARE_DIR (default build/firmware), the module from
$PYTHONPATH or else build/host/python; `make firmware host` builds both.
"""
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIRMWARE_DIR = pathlib.Path(os.environ.get("DUORADIO_FIRMWARE_DIR", ROOT / "build" / "firmware"))
SIM_PROGRAM = pathlib.Path(os.environ.get("DUORADIO_SIM_PROGRAM", ROOT / "build" / "host" / "sim" / "duoradio-sim"))

try:
    import duoradio_sim
except ImportError:
    sys.path.insert(0, str(ROOT / "build" / "host" / "python"))
    import duoradio_sim  # noqa: E402  (the tree's own build)


def image_path(name):
    """An image by name (duoradio, zarvo, ...) in the firmware folder, or a path as given."""
    p = pathlib.Path(name)
    return str(p if p.suffix == ".elf" else FIRMWARE_DIR / f"{name}.elf")


def pytest_configure(config):
    config.addinivalue_line("markers", "board(image='duoradio', **options): the image and options of the board fixture")
    config.addinivalue_line("markers", "bench(boards, **options): the boards and options of the bench fixture")


@pytest.fixture
def firmware():
    return image_path


@pytest.fixture
def board(request):
    marker = request.node.get_closest_marker("board")
    options = dict(marker.kwargs) if marker else {}
    image = options.pop("image", "duoradio")
    return duoradio_sim.Board(image_path(image), **options)


@pytest.fixture(scope="session")
def _booted_states():
    """(image, options) -> the Snapshot of that board at recv, made the first time a test asks."""
    return {}


@pytest.fixture
def booted_board(request, _booted_states):
    marker = request.node.get_closest_marker("board")
    options = dict(marker.kwargs) if marker else {}
    image = options.pop("image", "duoradio")
    record = options.pop("record", None)
    key = (image_path(image), tuple(sorted((k, repr(v)) for k, v in options.items())))
    if key not in _booted_states:
        boot = duoradio_sim.Board(image_path(image), **options)
        boot.run_until_symbol("recv", timeout=30)
        _booted_states[key] = boot.snapshot()
    board = duoradio_sim.Board(image_path(image), record=record, **options)
    board.restore(_booted_states[key])
    return board


@pytest.fixture
def bench(request):
    marker = request.node.get_closest_marker("bench")
    boards = marker.args[0] if marker and marker.args else {"a": "duoradio", "b": {"image": "duoradio", "start": 1.0}}
    options = dict(marker.kwargs) if marker else {}

    def with_path(entry):
        if isinstance(entry, dict):
            return {**entry, "image": image_path(entry["image"])} if "image" in entry else entry
        return image_path(entry)

    return duoradio_sim.Bench({name: with_path(e) for name, e in boards.items()}, **options)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed test's report ends with the last console lines of its board or bench."""
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    sims = [("board", item.funcargs.get("board")), ("booted board", item.funcargs.get("booted_board"))]
    bench = item.funcargs.get("bench")
    if isinstance(bench, duoradio_sim.Bench):
        sims += [(f"bench board {name}", bench[name]) for name in bench.names]
    for title, sim in sims:
        if sim is None or sim.running:
            continue
        tail = b"\n".join(sim.console.splitlines()[-CONSOLE_LINES:]).decode("ascii", "backslashreplace")
        report.sections.append((f"{title} console, last lines at {sim.time:.6f} s", tail))


CONSOLE_LINES = 20
