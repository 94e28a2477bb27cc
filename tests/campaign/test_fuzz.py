"""Fuzz seeds: each seed a case, fuzz-air's own checks of what the firmware prints."""
from conftest import run_case


def test_fuzz_seed(options, target, seed):
    argv = [options("fuzz_air"), "--target", target, "--seed", seed, "--packets", options("packets")]
    out = run_case(f"seed {seed} ({target}, {options('packets')} packets)", argv)
    assert "all checks held" in out, out
