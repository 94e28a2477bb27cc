"""Firmware coverage from Python: a board's own, the same the program writes, and every
board of a pytest run merged by --firmware-coverage."""
import pathlib
import subprocess

import pytest

import duoradio_sim
from conftest import SIM_PROGRAM

pytest_plugins = ["pytester"]


def read_tracefile(text):
    """The DA and FNDA records of an lcov tracefile as the dict Board.coverage() gives."""
    files, current = {}, None
    for line in text.splitlines():
        if line.startswith("SF:"):
            current = files.setdefault(line[3:], {"lines": {}, "functions": {}, "branches": {}})
        elif line.startswith("DA:"):
            number, hits = line[3:].split(",")
            current["lines"][int(number)] = int(hits)
        elif line.startswith("FN:"):
            number, name = line[3:].split(",", 1)
            current["functions"][name] = {"line": int(number), "hits": None}
        elif line.startswith("FNDA:"):
            hits, name = line[5:].split(",", 1)
            current["functions"][name]["hits"] = int(hits)
        elif line.startswith("BRDA:"):
            number, block, branch, taken = line[5:].split(",")
            current["branches"][(int(number), int(block), int(branch))] = None if taken == "-" else int(taken)
    return files


def test_coverage_is_what_the_program_writes(firmware, tmp_path):
    program = tmp_path / "program.info"
    subprocess.run([str(SIM_PROGRAM), "--seconds", "1.5", "--coverage", str(program), firmware("duoradio")],
                   capture_output=True, check=True)
    board = duoradio_sim.Board(firmware("duoradio"), coverage=True)
    board.run_until(1.5)
    data = board.coverage()
    assert data == read_tracefile(program.read_text())
    assert "src/main.cpp" in data and all(not path.startswith("/") for path in data)
    main = data["src/main.cpp"]
    assert main["functions"]["main"]["hits"] == 1
    assert any(hits for hits in main["lines"].values()) and not all(main["lines"].values())

    board.write_coverage(tmp_path / "board.info")
    assert (tmp_path / "board.info").read_text() == program.read_text()


def test_coverage_errors(firmware, tmp_path):
    board = duoradio_sim.Board(firmware("duoradio"))
    with pytest.raises(ValueError, match=r"coverage=True"):
        board.coverage()
    counted = duoradio_sim.Board(firmware("duoradio"), coverage=True)
    with pytest.raises(OSError, match="cannot write the coverage file"):
        counted.write_coverage(tmp_path / "no" / "such" / "dir.info")
    with pytest.raises(TypeError):
        counted.write_coverage(3)


def test_firmware_coverage_merges_every_board_of_the_run(pytester, monkeypatch, firmware, tmp_path):
    monkeypatch.setenv("PYTHONPATH", str(pathlib.Path(duoradio_sim.__file__).resolve().parents[1]))
    pytester.makepyfile(f"""
        import duoradio_sim

        def test_one(board):
            board.run_until(0.5)

        def test_two():
            duoradio_sim.Board({firmware("zarvo")!r}).run_until(0.5)
        """)
    merged = tmp_path / "run.info"
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "-p", "duoradio_sim.pytest_plugin",
                                           f"--firmware-coverage={merged}")
    result.assert_outcomes(passed=2)
    result.stdout.fnmatch_lines(["firmware coverage: * of * lines, written to *run.info at the end"])

    # The same as each board alone, added up: duoradio and zarvo share main.cpp.
    alone = []
    for image in ("duoradio", "zarvo"):
        b = duoradio_sim.Board(firmware(image), coverage=True)
        b.run_until(0.5)
        alone.append(b.coverage())
    want = {}
    for data in alone:
        for path, f in data.items():
            w = want.setdefault(path, {"lines": {}, "functions": {}, "branches": {}})
            for line, hits in f["lines"].items():
                w["lines"][line] = w["lines"].get(line, 0) + hits
    got = read_tracefile(merged.read_text())
    assert {p: f["lines"] for p, f in got.items()} == {p: f["lines"] for p, f in want.items()}
    assert set(alone[1]) - set(alone[0]), "zarvo has files duoradio has not"
