#!/usr/bin/env bash
# Installs the Debian packages a make target needs, when they are missing.
# Usage: tools/setup.sh [--test] [--tools] [--console] [--libfuzzer] [--docs] [PACKAGE...]
#   (always)     building the firmware and the simulator, and running it (make run)
#   --test       GoogleTest, Google Benchmark, the PNG and XML libraries the tool tests read
#                pictures with, lcov and valgrind (coverage and profile readers), and the
#                tools those tests drive (make test)
#   --tools      the lab tools: gdb-multiarch, sigrok-cli, gtkwave, chromium, picocom, tshark
#   --console    picocom (make console)
#   --docs       what make docs draws the pictures with: Wireshark's window (wireshark), GTKWave,
#                Xvfb, xdotool (keys and clicks), Pillow (python3-pil) and matplotlib (the
#                benches' plot)
#   --libfuzzer  clang and libFuzzer's runtime (make fuzz-coverage; on Debian 12 clang 14
#                and libclang-rt-14-dev, which libclang-rt-dev names for the default clang)
# As root it runs apt-get; otherwise it names what to install and fails. Once a list is
# complete it is kept in build/.setup-done, and the same list is not checked again until
# dpkg's status changes.
set -euo pipefail

base=(
    cmake make ninja-build g++ pkg-config
    gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
    libunicorn-dev libdw-dev libbz2-dev
)
tools=(gdb-multiarch sigrok-cli gtkwave chromium picocom tshark fonts-dejavu-core)
# the test libraries, and a display for GTKWave itself (a test loads the .gtkw save file)
# the Python module (pybind11) and the firmware tests in Python (pytest)
# the clients that read the coverage tracefiles and profiles (lcov's genhtml, valgrind's callgrind_annotate)
test=(googletest libgtest-dev libbenchmark-dev libpng-dev libexpat1-dev xvfb xauth pybind11-dev python3-dev python3-pytest python3-pytest-xdist
      lcov valgrind)

docs=(wireshark gtkwave xvfb xdotool python3-pil python3-matplotlib tshark fonts-dejavu-core)

want_test= want_tools= want_console= want_libfuzzer= want_docs= extra=()
for a in "$@"; do
    case "$a" in
        --test) want_test=1 ;;
        --tools) want_tools=1 ;;
        --console) want_console=1 ;;
        --libfuzzer) want_libfuzzer=1 ;;
        --docs) want_docs=1 ;;
        -*) echo "setup: unknown option $a" >&2; exit 2 ;;
        *) extra+=("$a") ;;
    esac
done
packages=("${base[@]}")
[ -n "$want_test" ] && packages+=("${test[@]}" "${tools[@]}")
[ -n "$want_tools" ] && [ -z "$want_test" ] && packages+=("${tools[@]}")
[ -n "$want_console" ] && [ -z "$want_test$want_tools" ] && packages+=(picocom)
[ -n "$want_libfuzzer" ] && packages+=(clang libclang-rt-dev)
[ -n "$want_docs" ] && packages+=("${docs[@]}")
packages+=("${extra[@]}")
list="${packages[*]}"

here=${0%/*}
[ "$here" = "$0" ] && here=.
done_file=$here/../build/.setup-done
dpkg_status=/var/lib/dpkg/status
if [ -f "$done_file" ] && [ "$done_file" -nt "$dpkg_status" ]; then
    while IFS= read -r line; do
        [ "$line" = "$list" ] && exit 0
    done <"$done_file"
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup: missing Debian packages: ${missing[*]}" >&2
        echo "setup: install them with: sudo apt-get update && sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
    echo "setup: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Remember the complete list; lists remembered before dpkg's status last changed are void.
mkdir -p "${done_file%/*}" 2>/dev/null || exit 0
if [ -f "$done_file" ] && [ "$done_file" -nt "$dpkg_status" ]; then
    echo "$list" >>"$done_file" 2>/dev/null || true
else
    echo "$list" >"$done_file" 2>/dev/null || true
fi
