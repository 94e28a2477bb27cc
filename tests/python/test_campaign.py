"""The campaign suite (make campaign) spread by pytest-xdist: over 4 worker processes and over
xdist's local gateways standing in for machines, every case once and the work shared; and a
failed case named with its seed or scenario and the command that repeats it."""
import os
import re
import subprocess
import sys

import pytest

from conftest import ROOT

pytest.importorskip("xdist")

CAMPAIGN = ROOT / "tests" / "campaign"
# A small campaign: 3 seeds, 2 scenarios, 4 bench points.
SMALL = ["--seeds", "1-3", "--packets", "200", "--targets", "duoradio", "--fault-images", "zarvo",
         "--scenarios", "no-hse,spi2:absent-high", "--losses", "60,120", "--starts", "0,1"]
CASES = {"test_fuzz.py::test_fuzz_seed[duoradio-seed1]", "test_fuzz.py::test_fuzz_seed[duoradio-seed2]",
         "test_fuzz.py::test_fuzz_seed[duoradio-seed3]", "test_faults.py::test_fault_scenario[zarvo-no-hse]",
         "test_faults.py::test_fault_scenario[zarvo-spi2:absent-high]",
         "test_bench_sweep.py::test_bench_point[loss60-start0]", "test_bench_sweep.py::test_bench_point[loss60-start1]",
         "test_bench_sweep.py::test_bench_point[loss120-start0]", "test_bench_sweep.py::test_bench_point[loss120-start1]"}


def campaign(tmp_path, *args):
    # The campaign's own temporary folders inside this test's, not in the user's TMPDIR.
    r = subprocess.run([sys.executable, "-m", "pytest", str(CAMPAIGN), "-p", "no:cacheprovider",
                        f"--basetemp={tmp_path / 'campaign'}", "-v", *args],
                       capture_output=True, text=True, cwd=ROOT, env=dict(os.environ), timeout=600)
    return r.returncode, r.stdout + r.stderr


@pytest.mark.parametrize("spread", [["-n", "4"], ["--dist", "load", "--tx", "3*popen//python=" + sys.executable],
                                    ["--tx", "3*popen//python=" + sys.executable]],
                         ids=["4 workers", "3 local gateways", "3 local gateways, no --dist"])
def test_every_case_once_shared_by_the_workers(spread, tmp_path):
    status, out = campaign(tmp_path, *spread, *SMALL)
    assert status == 0, out
    done = re.findall(r"\[(gw\d+)\] \[\s*\d+%\] PASSED \S*?(test_\w+\.py::\S+)", out)
    assert sorted(case for _, case in done) == sorted(CASES), out
    assert len({worker for worker, _ in done}) > 1, "one worker did it all:\n" + out


def test_a_failed_case_names_its_seed_and_the_command_that_repeats_it(tmp_path):
    # Engines standing in for fuzz-air and fault-matrix: seed 2 and scenario no-hse fail.
    fuzz = tmp_path / "fuzz-air"
    fuzz.write_text('#!/bin/sh\ncase " $* " in *" --seed 2 "*) echo "seed check failed"; exit 1;; esac\n'
                    'echo "all checks held"\n')
    faults = tmp_path / "fault-matrix"
    faults.write_text('#!/bin/sh\nif [ "$1" = --list ]; then echo "no-hse --no-hse"; exit 0; fi\n'
                      'echo "recv not reached"; exit 1\n')
    for f in (fuzz, faults):
        f.chmod(0o755)
    status, out = campaign(tmp_path, "-n", "2", *SMALL, "--scenarios", "", "--fuzz-air", str(fuzz), "--fault-matrix", str(faults))
    assert status == 1, out
    assert "seed 2 (duoradio, 200 packets): exit status 1" in out, out
    assert f"repeat it with: {fuzz} --target duoradio --seed 2 --packets 200" in out, out
    assert "scenario no-hse on zarvo: exit status 1" in out, out
    assert f"repeat it with: {faults} --jobs 1 --image zarvo no-hse" in out, out
    assert re.search(r"2 failed, \d+ passed", out), out
