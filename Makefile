# Drives CMake (with Ninja): the firmware in build/firmware, the simulator and tests in
# build/host. make run builds the firmware and the simulator only; make test also the tests.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
SIM := build/host/sim/duoradio-sim
IMAGE := build/firmware/duoradio.elf
SIM_ARGS ?=
# The interpreter the Python module is built for (Debian's; a python3 first on the PATH may be another).
PYTHON ?= /usr/bin/python3
# Packages (tools/setup.sh, run once per make): what building and running need, and those
# of the tests and their tools, or of the libFuzzer build, when a goal needs them.
goals := $(or $(MAKECMDGOALS),all)
SETUP_FLAGS := $(if $(filter all host test fuzz faults perf campaign coverage,$(goals)),--test) \
               $(if $(filter fuzz-coverage,$(goals)),--libfuzzer) \
               $(if $(filter docs,$(goals)),--docs)

.PHONY: all setup firmware sim host run test flash console clean fuzz fuzz-coverage faults perf perf-python docs campaign coverage

all: firmware host

setup:
	@tools/setup.sh $(SETUP_FLAGS)

# Each tree is configured once and built quietly (tools/build.sh).
firmware: setup
	@JOBS=$(JOBS) tools/build.sh firmware

# The simulator program alone (make run).
sim: setup
	@JOBS=$(JOBS) tools/build.sh host duoradio-sim

# The simulator with its tests and tools (their packages: tools/setup.sh --test); the
# tree is configured to require them.
host: setup
	@JOBS=$(JOBS) tools/build.sh host -DDUORADIO_REQUIRE_TESTS=ON

# Boots the duoradio image on the simulated board and shows its console.
run: firmware sim
	@$(SIM) $(SIM_ARGS) $(IMAGE)

test: firmware host
	@ctest --preset host -j $(JOBS)

# The firmware's line and branch coverage of the C++ and Python suites (tools/coverage.sh):
# build/coverage/firmware.info, the HTML report in build/coverage/html/, the totals and
# the lines of src/ no test reaches printed.
coverage: firmware host
	@JOBS=$(JOBS) tools/coverage.sh

# The simulator and the tests under AddressSanitizer and UndefinedBehaviorSanitizer (GCC,
# build/sanitize; the sanitize preset), on the same firmware images.
.PHONY: sanitize
sanitize: firmware
	@cmake --preset sanitize >/dev/null
	@cmake --build --preset sanitize -j $(JOBS)
	@ctest --preset sanitize -j $(JOBS)

# The long seeded fuzz run over the air (FUZZ_ARGS: --target, --seed, --packets ...).
FUZZ_ARGS ?= --seed 1 --packets 100000
fuzz: firmware host
	@build/host/tests/robustness/fuzz-air $(FUZZ_ARGS)

# The coverage-guided libFuzzer target over the receive path (clang, ASan, UBSan; the
# libfuzzer preset in build/libfuzzer). It keeps the inputs that reach new coverage in
# build/libfuzzer/corpus/receive and any that fail a check in build/libfuzzer/crashes/.
# Leak checks are off: the one board lives on from input to input, and its console grows.
# An input is at most 4 packets of 4 + 255 bytes (tests/robustness/fuzz_receive.h).
LIBFUZZER_ARGS ?= -max_total_time=60
FUZZ_RECEIVE := build/libfuzzer/tests/robustness/libfuzzer/fuzz-receive
fuzz-coverage: firmware
	@JOBS=$(JOBS) tools/build.sh libfuzzer
	@mkdir -p build/libfuzzer/corpus/receive build/libfuzzer/crashes
	@$(FUZZ_RECEIVE) -detect_leaks=0 -max_len=1040 -artifact_prefix=build/libfuzzer/crashes/ $(LIBFUZZER_ARGS) \
		build/libfuzzer/corpus/receive tests/robustness/corpus/receive

# Every fault scenario against duoradio and zarvo, to recv (hours of simulated waits);
# FAULTS_ARGS picks scenarios by name (e.g. FAULTS_ARGS="spi2:absent no-hse"; --list names
# them). A row prints as each run is done; stderr shows the runs done and the time left.
FAULTS_ARGS ?=
faults: firmware host
	@build/host/tests/robustness/fault-matrix --jobs $(JOBS) $(FAULTS_ARGS)

# The campaigns (fuzz seeds, the fault matrix over images and scenarios, bench sweeps over
# path loss and start times) as pytest cases that pytest-xdist spreads over the cores, or over
# machines with CAMPAIGN_ARGS="--tx ssh=HOST//python=python3//chdir=$$PWD ..." (docs/robustness.md).
# Every case of tests/campaign, or those CAMPAIGN_ARGS names there (one case by its node id).
CAMPAIGN_ARGS ?= -n auto
campaign: firmware host
	@PYTHONPATH=build/host/python $(PYTHON) -m pytest $(if $(findstring tests/campaign/,$(CAMPAIGN_ARGS)),,tests/campaign) \
		-p no:cacheprovider $(CAMPAIGN_ARGS)

# The performance figures: sizes, the boot ratio, the simulator's speed, benches of 8 to
# 100 boards and the campaigns over 1 and 4 workers, each against its target (a figure that
# misses its target fails; not part of make test or CI).
perf: firmware host
	@build/host/perf/perf-report

# The Python module's cost: the same injection loop from Python and in C++ (medians, ratio).
perf-python: firmware host
	@$(PYTHON) perf/inject_loop.py

# What the docs quote (transcripts, figures) rewritten from fresh runs, and their pictures
# drawn (docs/timeline.svg; GTKWave's and Wireshark's windows on Xvfb: tools/setup.sh
# --docs; docs/bench-scaling.png, wall time against boards and jobs: perf/bench_scaling.py,
# about two minutes). make test's docs.figures checks the quotes against fresh runs.
docs: firmware sim
	@$(PYTHON) tools/docs.py --write

# For a real NUCLEO-F302R8 on USB: programs the image through the board's ST-LINK.
flash: firmware
	@tools/flash.sh $(IMAGE)

# Opens the board's console (the ST-LINK's virtual COM port) at 9600 baud; installs
# picocom when there is no terminal program.
console:
	@command -v picocom >/dev/null || command -v screen >/dev/null || tools/setup.sh --console
	@tools/console.sh

clean:
	rm -rf build
