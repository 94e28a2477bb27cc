"""pytest plugin for firmware tests on the simulated NUCLEO-F302R8 (duoradio_sim).

Loaded by its entry point wherever duoradio_sim can be imported, or named:
``pytest -p duoradio_sim.pytest_plugin``, or in a conftest.py at the test folder's root:
``pytest_plugins = ["duoradio_sim.pytest_plugin"]``.

Fixtures:
  board     a fresh duoradio_sim.Board running duoradio.elf, powered up and not yet run; a
            marker chooses another image or options (any keyword of duoradio_sim.Board;
            image is a name in the firmware folder or a path):
                @pytest.mark.board(image="zarvo", hse=False, radio="spi3:no-afc")
  booted_board
            the same board, booted: at recv, the receive loop's entry, with the console of the
            boot. The boot runs once per pytest run for each image and options (the board
            marker's, record= aside); each test gets a new Board given that state (Board.restore).
            duoradio's test packet is still in its receiver there: a packet injected before
            run_until_console("receiving endet\\r\\n") finds it busy.
  bench     a fresh duoradio_sim.Bench: boards a and b running duoradio on one air, b powered
            1 s after a; a marker chooses the boards (name: image, or name: dict of image and
            the board's settings) and the bench's options:
                @pytest.mark.bench({"tx": "duoradio", "rx": {"image": "zarvo", "start": 0.5}}, board_loss=80)
  firmware  the path of an image by name: firmware("paketprobe1").

The firmware folder: --firmware-dir DIR, else $DUORADIO_FIRMWARE_DIR, else the build tree's
build/firmware when the module is the one built in that tree (build/host/python).

--firmware-coverage=FILE counts the firmware's line, function and branch coverage of every
board the run loads (the fixtures', the tests' own, bench boards) and writes them merged into
FILE, an lcov tracefile (genhtml FILE), when the run ends.

A failed test's report ends with the last console lines of its board or of each bench board.

Adding to the plugin: options go into the "duoradio" group of pytest_addoption, fixtures
take what they need from `settings(config)` (one Settings per run), and each board a fixture
makes is handed to `track(request, title, board)` so the failure report shows its console.
"""
import os
import pathlib

import pytest

import duoradio_sim

CONSOLE_LINES = 20  # console lines a failed test's report shows, per board


class Settings:
    """What the command line and the environment chose for this run."""

    def __init__(self, config):
        given = config.getoption("firmware_dir")
        source = "--firmware-dir"
        if not given and os.environ.get("DUORADIO_FIRMWARE_DIR"):
            given, source = os.environ["DUORADIO_FIRMWARE_DIR"], "$DUORADIO_FIRMWARE_DIR"
        if not given:
            given, source = _tree_firmware_dir(), "the build tree"
        # ~ as the user wrote it: the shell leaves --firmware-dir=~/... and a quoted "~/..." alone.
        self.firmware_dir = pathlib.Path(given).expanduser() if given else None
        self.firmware_source = source

    def image(self, name):
        """An image by name (duoradio, zarvo, ...) in the firmware folder, or a path as given."""
        p = pathlib.Path(name)
        if p.suffix == ".elf":
            return str(p)
        if self.firmware_dir is None:
            pytest.fail(f"no firmware folder for the image {name!r}: give --firmware-dir DIR or set "
                        "DUORADIO_FIRMWARE_DIR", pytrace=False)
        if not self.firmware_dir.is_dir():
            pytest.fail(f"no firmware folder {self.firmware_dir} ({self.firmware_source}) for the image {name!r}",
                        pytrace=False)
        return str(self.firmware_dir / f"{name}.elf")


def _tree_firmware_dir():
    """build/firmware beside build/host/python, when this module was built there."""
    package = pathlib.Path(__file__).resolve().parent  # .../build/host/python/duoradio_sim
    build = package.parents[2]
    if package.parent.name == "python" and package.parents[1].name == "host" and (build / "firmware").is_dir():
        return str(build / "firmware")
    return None


_SETTINGS = pytest.StashKey[Settings]()
_TRACKED = pytest.StashKey[list]()


def settings(config):
    """The run's Settings (made once, from the options and the environment)."""
    if _SETTINGS not in config.stash:
        config.stash[_SETTINGS] = Settings(config)
    return config.stash[_SETTINGS]


def track(request, title, sim):
    """Shows `sim`'s console in the report should the test fail."""
    request.node.stash.setdefault(_TRACKED, []).append((title, sim))


def pytest_addoption(parser):
    group = parser.getgroup("duoradio", "duoradio firmware on the simulated board")
    group.addoption("--firmware-dir", dest="firmware_dir", metavar="DIR", default=None,
                    help="folder of the firmware images (duoradio.elf, ...); default $DUORADIO_FIRMWARE_DIR, "
                         "else the build tree's build/firmware")
    group.addoption("--firmware-coverage", dest="firmware_coverage", metavar="FILE", default=None,
                    help="write the firmware's line, function and branch coverage of every board the run loads "
                         "to FILE, one lcov tracefile")


def pytest_configure(config):
    config.addinivalue_line("markers", "board(image='duoradio', **options): the image and options of the board fixture")
    config.addinivalue_line("markers", "bench(boards, **options): the boards and options of the bench fixture")
    if config.getoption("firmware_coverage"):
        duoradio_sim.start_session_coverage()


def pytest_unconfigure(config):
    path = config.getoption("firmware_coverage")
    if path:
        duoradio_sim.write_session_coverage(path)


def pytest_terminal_summary(terminalreporter, config):
    path = config.getoption("firmware_coverage")
    if not path:
        return
    lines = hit = 0
    for f in duoradio_sim.session_coverage().values():
        lines += len(f["lines"])
        hit += sum(1 for n in f["lines"].values() if n)
    terminalreporter.write_line(f"firmware coverage: {hit} of {lines} lines, written to {path} at the end")


def pytest_report_header(config):
    s = settings(config)
    where = f"{s.firmware_dir} ({s.firmware_source}{'' if s.firmware_dir.is_dir() else ': no such folder'})" \
        if s.firmware_dir else "none (give --firmware-dir or set DUORADIO_FIRMWARE_DIR)"
    return f"duoradio_sim: {pathlib.Path(duoradio_sim.__file__).parent}, firmware: {where}"


@pytest.fixture
def firmware(request):
    return settings(request.config).image


@pytest.fixture
def board(request):
    marker = request.node.get_closest_marker("board")
    options = dict(marker.kwargs) if marker else {}
    image = options.pop("image", "duoradio")
    b = duoradio_sim.Board(settings(request.config).image(image), **options)
    track(request, "board", b)
    return b


@pytest.fixture(scope="session")
def _booted_states():
    """(image, options) -> the Snapshot of that board at recv, made the first time a test asks."""
    return {}


@pytest.fixture
def booted_board(request, _booted_states):
    marker = request.node.get_closest_marker("board")
    options = dict(marker.kwargs) if marker else {}
    image = settings(request.config).image(options.pop("image", "duoradio"))
    record = options.pop("record", None)
    key = (image, tuple(sorted((k, repr(v)) for k, v in options.items())))
    if key not in _booted_states:
        boot = duoradio_sim.Board(image, **options)
        boot.run_until_symbol("recv", timeout=30)
        _booted_states[key] = boot.snapshot()
    b = duoradio_sim.Board(image, record=record, **options)
    b.restore(_booted_states[key])
    track(request, "booted board", b)
    return b


@pytest.fixture
def bench(request):
    marker = request.node.get_closest_marker("bench")
    boards = marker.args[0] if marker and marker.args else {"a": "duoradio", "b": {"image": "duoradio", "start": 1.0}}
    options = dict(marker.kwargs) if marker else {}
    image = settings(request.config).image

    def with_path(entry):
        if isinstance(entry, dict):
            return {**entry, "image": image(entry["image"])} if "image" in entry else entry
        return image(entry)

    b = duoradio_sim.Bench({name: with_path(e) for name, e in boards.items()}, **options)
    for name in b.names:
        track(request, f"bench board {name}", b[name])
    return b


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed test's report ends with the last console lines of its boards."""
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    for title, sim in item.stash.get(_TRACKED, []):
        if sim.running:
            continue
        tail = b"\n".join(sim.console.splitlines()[-CONSOLE_LINES:]).decode("ascii", "backslashreplace")
        report.sections.append((f"{title} console, last lines at {sim.time:.6f} s", tail))
