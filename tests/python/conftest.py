"""The project's own firmware tests use the plugin every user gets (duoradio_sim.pytest_plugin:
fixtures board, bench, firmware; markers board, bench) and add only what these tests need:
the simulator program, to compare the module with it.

The module comes from $PYTHONPATH or else this tree's build/host/python, the images from
$DUORADIO_FIRMWARE_DIR or --firmware-dir (default build/firmware); `make firmware host`
builds both.
"""
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
SIM_PROGRAM = pathlib.Path(os.environ.get("DUORADIO_SIM_PROGRAM", ROOT / "build" / "host" / "sim" / "duoradio-sim"))

try:
    import duoradio_sim  # noqa: F401
except ImportError:
    sys.path.insert(0, str(ROOT / "build" / "host" / "python"))  # the tree's own build

pytest_plugins = ["duoradio_sim.pytest_plugin"]
