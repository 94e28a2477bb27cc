// duoradio_sim.Board (board_binding.cpp).
#pragma once
#include <pybind11/pybind11.h>

namespace duoradio_py {

void bind_board(pybind11::module_& m);

}  // namespace duoradio_py
