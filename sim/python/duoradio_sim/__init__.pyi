"""The duoradio board simulator: a NUCLEO-F302R8 with two RFM69W radios running a firmware image.

Times are simulated seconds (int or float; a float is taken to the picosecond as its
12-decimal text, as the program's options are). Runs release the GIL; while one runs, any
other use of that board from another thread raises RuntimeError.
"""
import enum
import os
from typing import Any, Iterable, Optional, Union

_Where = Union[int, str]  # an address, or a symbol of the image
_Seconds = Union[int, float]
_OptionValue = Union[str, int, float, bool, bytes, bytearray, memoryview, list[int]]
_Coverage = dict[str, dict[str, Any]]

class ImageError(Exception):
    """The image cannot be loaded: missing, not an ARM ELF executable, or too big for the chip."""

class BoardFault(Exception):
    """The firmware faulted (bad access, undefined instruction, a memory guard) or reached Default_Handler."""
    pc: int
    addr: int  # the faulting data address, where there is one (else 0)
    reason: StopReason
    detail: str
    stop: Stop

class Timeout(TimeoutError):
    """A run did not reach its goal (console text, symbol, return of a call) within its time."""
    stop: Stop

class SnapshotError(Exception):
    """A state that cannot be given back: a file that is not a state, cut short, corrupt or of another
    version; a state of another image, or a bench's where a board's is needed (or the other way)."""

class Snapshot:
    """A board's or a bench's whole state (Board.snapshot(), Bench.snapshot()); len() is its size in bytes."""
    def save(self, path: Union[str, os.PathLike[str]]) -> None:
        """Writes the state to a file (duoradio-sim --load-state takes it); OSError when it cannot."""
    @staticmethod
    def load(path: Union[str, os.PathLike[str]]) -> Snapshot:
        """A state from save() or duoradio-sim --save-state; SnapshotError when the file is refused."""
    @property
    def time(self) -> float:
        """The simulated time of the state, in seconds."""
    @property
    def time_ps(self) -> int: ...
    @property
    def bench(self) -> bool:
        """Whether it is a bench's state (else a board's)."""

class StopReason(enum.Enum):
    TIME_REACHED: int
    CONDITION: int
    PC_REACHED: int
    ENDLESS_LOOP: int
    IDLE_FOREVER: int
    DEFAULT_HANDLER: int
    FAULT: int
    RESET_REQUEST: int
    BREAKPOINT: int
    STEPPED: int

class Stop:
    """Why and where a run stopped; str() gives the program's one-line description."""
    @property
    def reason(self) -> StopReason: ...
    @property
    def pc(self) -> int: ...
    @property
    def addr(self) -> int: ...
    @property
    def detail(self) -> str: ...

class _BoardAccess:
    """What a board shows, alone or on a bench."""
    # The outside world, with the keys of --inject and --channel-busy. A spec string is the
    # option's text ("at=4.5,bytes=0a41424344454647484950"); keyword arguments add keys
    # (bytes-like and lists of ints as hex). Without at= it starts now; a time that has passed
    # raises ValueError.
    def inject(self, spec: Optional[str] = None, **keys: _OptionValue) -> None:
        """A packet from an outside transmitter: at, bytes (length byte and payload), carrier, bitrate,
        fdev, sync, crc (good, bad, none), whiten, preamble, rssi, mod (fsk, ook), raw, name."""
    def channel_busy(self, spec: Optional[str] = None, **keys: _OptionValue) -> None:
        """A carrier without data: at, duration (the option's for=), rssi, carrier."""

    # Memory: flash or SRAM (IndexError elsewhere); a symbol that does not exist raises KeyError.
    def address_of(self, name: str) -> int: ...
    def read32(self, where: _Where) -> int: ...
    def write32(self, where: _Where, value: int) -> None: ...
    def read_bytes(self, where: _Where, n: Optional[int] = None) -> bytes:
        """n bytes; for a symbol n defaults to its size."""
    def write_bytes(self, where: _Where, data: Union[bytes, bytearray, memoryview]) -> None: ...

    def events(self, kinds: Union[None, str, Iterable[str]] = None) -> list[dict[str, Any]]:
        """Recorded events of the kinds (all: None), oldest first, as the trace writes them: t_ns, type, then the event's fields."""
    def clear_events(self) -> None: ...

    @property
    def console(self) -> bytes:
        """Every byte that left USART2 on PA2 since power-up."""
    @property
    def time(self) -> float:
        """Simulated seconds since power-up."""
    @property
    def time_ps(self) -> int:
        """Simulated picoseconds since power-up, exact."""
    @property
    def cycles(self) -> int: ...
    @property
    def stop(self) -> Optional[Stop]:
        """Why the last run stopped (None before the first)."""
    @property
    def warnings(self) -> list[str]:
        """Conditions the real part would not tolerate (flash wait states ...)."""
    @property
    def deepest_stack(self) -> Optional[int]:
        """Bytes of stack used at most since reset (None for an image without the stack symbols)."""
    @property
    def running(self) -> bool:
        """True while a run of this board is going on in another thread."""
    @property
    def image(self) -> str: ...

class Board(_BoardAccess):
    """One simulated board, powered up with `image` loaded and reset, not yet run.

    radio: settings of --radio ("spi3:no-afc", "spi2:reg=0x18:0x00", ...), one or a list;
    spi_idle: 0 or 0xffff (--spi-idle); path_loss: dB between the two radios (--path-loss);
    guards: stop at a store into the heap reserve or the free SRAM below the stack (--guards);
    cycle_model: time instructions by the Cortex-M4's cycle table (False: one cycle each, --one-cycle);
    record: events to keep for events(): True for all, or kinds ("console", "spi", "air", ...;
    another name is a ValueError). Recording makes the models build the events of those kinds:
    runs get slower (the receive loop's SPI polling gives about a million a simulated second),
    so record what a test needs.
    coverage: count the firmware's line, function and branch coverage from reset on (coverage(),
    write_coverage(); the image's debug information must be readable, else ImageError).
    Raises ImageError, ValueError (a bad option value, with the program's message), TypeError.
    """
    def __init__(self, image: Union[str, os.PathLike[str]], *, hse: bool = True,
                 radio: Union[None, str, Iterable[str]] = None, guards: bool = True, fast_forward: bool = True,
                 cycle_model: bool = True, spi_idle: Optional[Union[int, str]] = None,
                 path_loss: Optional[Union[float, str]] = None,
                 record: Union[None, bool, str, Iterable[str]] = None, coverage: bool = False) -> None: ...

    # Runs. Each returns why it stopped and raises BoardFault when the firmware faulted
    # (a fault is final: every later run raises it again).
    def run_for(self, seconds: _Seconds) -> Stop: ...
    def run_until(self, seconds: _Seconds) -> Stop:
        """Until the absolute simulated time; ValueError for a time already passed (the last
        run's own goal again is none: the run ended at the first instruction past it)."""
    def run_until_console(self, text: Union[str, bytes], timeout: _Seconds = 10.0) -> Stop:
        """Until `text` appears in the console output produced from now on; Timeout if not within `timeout`."""
    def run_until_symbol(self, name: str, timeout: _Seconds = 10.0) -> Stop:
        """Until the PC reaches the symbol (before its first instruction); Timeout if not within `timeout`."""
    def call(self, name: str, *args: int, timeout: _Seconds = 10.0) -> int:
        """Calls a function of the image with up to 4 integer arguments (r0-r3) from the current state,
        time and peripherals running; returns r0, the core's registers as before. Timeout when it does
        not return (the core stays where it stopped)."""
    def snapshot(self) -> Snapshot:
        """The board's whole state now: core, memory, every model, the radios and the air, time and
        pending events, the console so far and the warnings (docs/snapshots.md)."""
    def restore(self, snapshot: Snapshot) -> None:
        """The board as it was at the snapshot: what runs next is what ran after it. The events
        recorded so far stay (a "restore" event follows them); stop is None again. SnapshotError for
        a state of another image or of a bench."""

    # Coverage (coverage=True): the data of the tracefile duoradio-sim --coverage writes.
    def coverage(self) -> _Coverage:
        """{path: {"lines": {line: hits}, "functions": {name: {"line": n, "hits": n}},
        "branches": {(line, block, branch): times taken, None where it never ran}}}, paths
        relative to the source tree; ValueError when the board counts no coverage."""
    def write_coverage(self, path: Union[str, os.PathLike[str]]) -> None:
        """The lcov tracefile (genhtml, lcov --summary, lcov -a); OSError when it cannot be written."""

class BenchBoard(_BoardAccess):
    """One board of a Bench: read as a Board is; it runs only with the whole bench."""
    @property
    def name(self) -> str: ...

class Bench:
    """Several boards on one air, each running its own image on its own clock (a bench of one is
    that board alone). boards: name -> image path, or name -> dict of image and the board's own
    settings: start (power-on, seconds), hse, radio, spi_idle, record (that board's events).
    path_loss: dB between the two radios of one board; board_loss: between radios of two boards
    (60 dB); pair_loss: {("a", "b"): dB} per pair; record: the bench's own events (the air's
    records); guards, fast_forward and cycle_model as for Board, for every board. Raises ImageError,
    ValueError, TypeError as Board does.
    """
    def __init__(self, boards: dict[str, Union[str, os.PathLike[str], dict[str, Any]]], *, hse: bool = True,
                 guards: bool = True, fast_forward: bool = True, cycle_model: bool = True,
                 path_loss: Optional[float] = None, board_loss: Optional[float] = None,
                 pair_loss: Optional[dict[tuple[str, str], float]] = None,
                 record: Union[None, bool, str, Iterable[str]] = None) -> None: ...
    def run_until(self, seconds: _Seconds) -> dict[str, Stop]:
        """Every board to the simulated time; each board's stop by name. A board that faults stays
        where it stopped while the others run on; then BoardFault names the first such board.
        ValueError for a time already passed, as Board.run_until."""
    def run_for(self, seconds: _Seconds) -> dict[str, Stop]: ...
    def run_until_console(self, name: str, text: Union[str, bytes], timeout: _Seconds = 10.0) -> dict[str, Stop]:
        """Until `text` appears in board `name`'s console output produced from now on, to the end of
        the bench's round (at most 1.9 ms) it appeared in; Timeout if not within `timeout`."""
    def inject(self, spec: Optional[str] = None, **keys: _OptionValue) -> None:
        """An outside packet heard by every board (the keys of Board.inject)."""
    def channel_busy(self, spec: Optional[str] = None, **keys: _OptionValue) -> None: ...
    def events(self, kinds: Union[None, str, Iterable[str]] = None) -> list[dict[str, Any]]:
        """The bench's own recorded events (the air's records, with each radio's outcome)."""
    def snapshot(self) -> Snapshot:
        """Every board's state, the air's and the bench's clock (Board.snapshot())."""
    def restore(self, snapshot: Snapshot) -> None:
        """The bench as it was at the snapshot; SnapshotError for another bench's or a board's state."""
    def __getitem__(self, name: str) -> BenchBoard: ...
    def __len__(self) -> int: ...
    @property
    def names(self) -> list[str]: ...
    @property
    def time(self) -> float: ...
    @property
    def time_ps(self) -> int: ...
    @property
    def running(self) -> bool: ...

# Coverage of every board a process loads (pytest --firmware-coverage), bench boards too.
def start_session_coverage() -> None:
    """Counts the coverage of every board loaded from now on (once; later calls do nothing)."""
def session_coverage() -> _Coverage:
    """Every board's coverage since start_session_coverage(), added up, as Board.coverage() gives it."""
def write_session_coverage(path: Union[str, os.PathLike[str]]) -> None:
    """Writes session_coverage() as one lcov tracefile; OSError when it cannot be written."""
