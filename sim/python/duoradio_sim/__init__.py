"""The duoradio board simulator: a NUCLEO-F302R8 with two RFM69W radios running a firmware image.

The board and bench are the simulator's own C++ objects (the extension module _core); the
pytest plugin is duoradio_sim.pytest_plugin.
"""
from duoradio_sim import _core
from duoradio_sim._core import *  # noqa: F401,F403  (Board, Bench, Stop, StopReason, the exceptions)

__all__ = [name for name in vars(_core) if not name.startswith("_")]

# The types as users name them (duoradio_sim.Board, not duoradio_sim._core.Board).
for _name in __all__:
    _obj = getattr(_core, _name)
    if isinstance(_obj, type) and _obj.__module__ == _core.__name__:
        _obj.__module__ = __name__
del _name, _obj
