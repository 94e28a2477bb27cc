"""The pytest plugin as a user's own test folder outside the tree gets it: loaded by its
entry point, by -p or by a conftest line, from the build tree or an installed copy; its
fixtures and markers; the firmware folder from the option or the environment; and a failed
test's report with its board's console."""
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import duoradio_sim

pytest_plugins = ["pytester"]

PACKAGE_PARENT = str(pathlib.Path(duoradio_sim.__file__).resolve().parents[1])

# A user's test file: every fixture and marker of the plugin, under --strict-markers.
USER_TESTS = """
    import pytest
    import duoradio_sim

    BOOTED = "Initialisieren GPIOB...fertig\\r\\n"

    def test_board(board):
        board.run_until_console(BOOTED)
        assert board.console.endswith(b"fertig\\r\\n")

    @pytest.mark.board(image="zarvo", radio="spi3:reg=0x18:0x00")
    def test_board_marker(board):
        board.run_until_console("FAILED")
        assert b"reg 18 =  0  expected  8    FAILED" in board.console

    @pytest.mark.bench({"tx": "duoradio", "rx": {"image": "zarvo", "start": 0.5}}, board_loss=80)
    def test_bench_marker(bench):
        assert bench.names == ["tx", "rx"]
        bench.run_until(0.6)
        assert bench["tx"].console.startswith(b"\\r\\n\\r\\nWelcome")

    def test_firmware(firmware):
        print("FIRMWARE", firmware("paketprobe1"))

    def test_booted_board(booted_board):
        assert booted_board.console.endswith(b"sendzarvo1() endet")  # at recv, its CR LF still in the USART
"""


def run_user_tests(pytester, *args, conftest=None, strict=True):
    """pytest in a fresh folder outside the tree on USER_TESTS, in its own interpreter."""
    if conftest is not None:
        pytester.makeconftest(conftest)
    pytester.makepyfile(test_user=USER_TESTS)
    return pytester.runpytest_subprocess("-p", "no:cacheprovider", "-s", *(["--strict-markers"] if strict else []), *args)


@pytest.fixture
def user_env(monkeypatch, pytester):
    """The user's shell: the module on PYTHONPATH (the build tree's), no firmware folder set."""
    monkeypatch.setenv("PYTHONPATH", PACKAGE_PARENT)
    monkeypatch.delenv("DUORADIO_FIRMWARE_DIR", raising=False)
    monkeypatch.delenv("PYTEST_DISABLE_PLUGIN_AUTOLOAD", raising=False)
    return monkeypatch


@pytest.mark.parametrize("how", ["entry point", "-p", "conftest line"])
def test_loaded_in_every_documented_way(pytester, user_env, firmware, how):
    args = [f"--firmware-dir={pathlib.Path(firmware('duoradio')).parent}"]
    conftest = None
    if how != "entry point":
        user_env.setenv("PYTEST_DISABLE_PLUGIN_AUTOLOAD", "1")  # only the way under test
    if how == "-p":
        args += ["-p", "duoradio_sim.pytest_plugin"]
    if how == "conftest line":
        conftest = 'pytest_plugins = ["duoradio_sim.pytest_plugin"]\n'
    result = run_user_tests(pytester, *args, conftest=conftest)
    result.assert_outcomes(passed=5)
    assert not pathlib.Path(str(pytester.path)).is_relative_to(pathlib.Path(__file__).parents[2])


def test_without_the_plugin_the_fixtures_are_missing(pytester, user_env):
    """The control for the case above: no entry point, no -p, no conftest line."""
    user_env.setenv("PYTEST_DISABLE_PLUGIN_AUTOLOAD", "1")
    result = run_user_tests(pytester, strict=False)
    result.assert_outcomes(errors=5)
    result.stdout.fnmatch_lines(["*fixture 'board' not found*"])


def copy_images(firmware, to):
    to.mkdir()
    for name in ("duoradio", "zarvo", "paketprobe1"):
        shutil.copy(firmware(name), to / f"{name}.elf")
    return to


@pytest.mark.parametrize("option, env, chosen", [
    ("opt", "env", "opt"),   # the option wins over the environment
    (None, "env", "env"),
    ("opt", None, "opt"),
])
def test_firmware_folder_from_the_option_or_the_environment(pytester, user_env, firmware, option, env, chosen):
    dirs = {k: copy_images(firmware, pytester.path / f"images_{k}") for k in ("opt", "env")}
    if env:
        user_env.setenv("DUORADIO_FIRMWARE_DIR", str(dirs[env]))
    args = [f"--firmware-dir={dirs[option]}"] if option else []
    result = run_user_tests(pytester, *args)
    result.assert_outcomes(passed=5)
    result.stdout.fnmatch_lines([f"*FIRMWARE {dirs[chosen] / 'paketprobe1.elf'}"])


@pytest.mark.parametrize("option, env", [("--firmware-dir=~/images", None), (None, "~/images")],
                         ids=["option", "environment"])
def test_firmware_folder_under_home_as_the_shell_leaves_it(pytester, user_env, firmware, option, env):
    """bash expands no ~ after an option's '=', nor in a quoted "~/images": the plugin does."""
    copy_images(firmware, pytester.path / "images")
    user_env.setenv("HOME", str(pytester.path))
    if env:
        user_env.setenv("DUORADIO_FIRMWARE_DIR", env)
    result = run_user_tests(pytester, *([option] if option else []))
    result.assert_outcomes(passed=5)
    result.stdout.fnmatch_lines([f"*FIRMWARE {pytester.path / 'images' / 'paketprobe1.elf'}"])


def test_a_firmware_folder_that_is_not_there_is_named(pytester, user_env):
    result = run_user_tests(pytester, f"--firmware-dir={pytester.path / 'nowhere'}")
    result.assert_outcomes(errors=4, failed=1)
    result.stdout.fnmatch_lines([f"*firmware: {pytester.path / 'nowhere'} (--firmware-dir: no such folder)",
                                 f"*no firmware folder {pytester.path / 'nowhere'} (--firmware-dir) for the image "
                                 "'duoradio'*"])


def test_installed_copy_outside_the_tree(pytester, user_env, firmware, tmp_path_factory):
    """cmake --install puts the package and its entry point where Python finds them; with
    no firmware folder given, a fixture says how to give one."""
    build = os.environ.get("DUORADIO_BUILD_DIR")
    if not build:
        pytest.skip("DUORADIO_BUILD_DIR names the build tree (CTest sets it)")
    prefix = tmp_path_factory.mktemp("prefix")
    subprocess.run([os.environ.get("DUORADIO_CMAKE", "cmake"), "--install", build, "--component", "python", "--prefix", str(prefix)],
                   check=True, capture_output=True)
    site = prefix / f"lib/python{sys.version_info.major}.{sys.version_info.minor}/site-packages"
    assert (site / "duoradio_sim" / "pytest_plugin.py").is_file()
    user_env.setenv("PYTHONPATH", str(site))
    result = run_user_tests(pytester)
    result.assert_outcomes(errors=4, failed=1)  # the fixtures' set-up, and the test that calls firmware()
    result.stdout.fnmatch_lines([f"duoradio_sim: {site / 'duoradio_sim'}, firmware: none (give --firmware-dir or set "
                                 "DUORADIO_FIRMWARE_DIR)",
                                 "*no firmware folder for the image 'duoradio': give --firmware-dir DIR or set "
                                 "DUORADIO_FIRMWARE_DIR*"])
    user_env.setenv("DUORADIO_FIRMWARE_DIR", str(pathlib.Path(firmware("duoradio")).parent))
    run_user_tests(pytester).assert_outcomes(passed=5)


def test_failure_report_shows_the_console(pytester, user_env, firmware):
    user_env.setenv("DUORADIO_FIRMWARE_DIR", str(pathlib.Path(firmware("duoradio")).parent))
    pytester.makepyfile("""
        def test_fails(board):
            board.run_until_console("Initialisieren GPIOB...fertig")
            assert b"never" in board.console

        def test_bench_fails(bench):
            bench.run_until(0.1)
            assert False
        """)
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(failed=2)
    result.stdout.fnmatch_lines(["*board console, last lines at 0.* s*", "Welcome to Nucleo F302R8",
                                 "Initialisieren GPIOB...fertig"])
    result.stdout.fnmatch_lines(["*bench board a console, last lines at 0.1* s*",
                                 "*bench board b console, last lines at * s*"])
