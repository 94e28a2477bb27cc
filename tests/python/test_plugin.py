"""The pytest plugin itself: a failing test's report shows its board's console."""
import os
import pathlib

import duoradio_sim

pytest_plugins = ["pytester"]


def test_failure_report_shows_the_console(pytester, monkeypatch, firmware):
    monkeypatch.setenv("PYTHONPATH", os.path.dirname(duoradio_sim.__file__))
    pytester.makeconftest(pathlib.Path(__file__).with_name("conftest.py").read_text())
    pytester.makepyfile(f"""
        import pytest

        @pytest.mark.board(image={firmware("duoradio")!r})
        def test_fails(board):
            board.run_until_console("Initialisieren GPIOB...fertig")
            assert b"never" in board.console
        """)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(["*board console, last lines at 0.* s*", "Welcome to Nucleo F302R8",
                                 "Initialisieren GPIOB...fertig"])
