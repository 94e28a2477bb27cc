// duoradio_sim.Bench and duoradio_sim.BenchBoard (bench_binding.cpp).
#pragma once
#include <pybind11/pybind11.h>

namespace duoradio_py {

void bind_bench(pybind11::module_& m);

}  // namespace duoradio_py
