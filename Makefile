# Drives CMake: the firmware in build/firmware, the simulator and tests in build/host.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
SIM := build/host/sim/duoradio-sim
IMAGE := build/firmware/duoradio.elf
SIM_ARGS ?=

.PHONY: all setup firmware host run test flash console clean fuzz fuzz-coverage faults bench bench-python

all: firmware host

setup:
	@tools/setup.sh

firmware: setup
	@cmake --preset firmware >/dev/null
	@cmake --build --preset firmware -j $(JOBS)

host: setup
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)

# Boots the duoradio image on the simulated board and shows its console.
run: firmware host
	@$(SIM) $(SIM_ARGS) $(IMAGE)

test: firmware host
	@ctest --preset host -j $(JOBS)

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
	@tools/setup.sh --libfuzzer
	@cmake --preset libfuzzer >/dev/null
	@cmake --build --preset libfuzzer -j $(JOBS)
	@mkdir -p build/libfuzzer/corpus/receive build/libfuzzer/crashes
	@$(FUZZ_RECEIVE) -detect_leaks=0 -max_len=1040 -artifact_prefix=build/libfuzzer/crashes/ $(LIBFUZZER_ARGS) \
		build/libfuzzer/corpus/receive tests/robustness/corpus/receive

# Every fault scenario against duoradio and zarvo, to recv (hours of simulated waits).
faults: firmware host
	@build/host/tests/robustness/fault-matrix

# The performance figures: sizes, the boot ratio, the simulator's speed.
bench: firmware host
	@build/host/bench/perf-report

# The Python module's cost: the same injection loop from Python and in C++ (medians, ratio).
bench-python: firmware host
	@python3 bench/inject_loop.py

# For a real NUCLEO-F302R8 on USB: programs the image through the board's ST-LINK.
flash: firmware
	@tools/flash.sh $(IMAGE)

# Opens the board's console (the ST-LINK's virtual COM port) at 9600 baud.
console:
	@tools/console.sh

clean:
	rm -rf build
