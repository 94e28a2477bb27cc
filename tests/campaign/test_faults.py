"""The fault matrix over images and scenarios: each pair a case, the matrix's own check
(recv reached within the scenario's bounds)."""
from conftest import run_case


def test_fault_scenario(options, image, scenario):
    argv = [options("fault_matrix"), "--jobs", "1", "--image", image, scenario]
    out = run_case(f"scenario {scenario} on {image}", argv)
    rows = [line for line in out.splitlines() if line.startswith(f"| {image}.elf |")]
    assert len(rows) == 1, out
