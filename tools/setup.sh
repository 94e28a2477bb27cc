#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing.
# As root it runs apt-get; otherwise it names what to install and fails.
set -euo pipefail

packages=(
    cmake make g++ pkg-config
    gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
    libunicorn-dev
    googletest libgtest-dev libbenchmark-dev
    # the clients the bench-tool tests drive, and the libraries they read PNG and SVG with
    gdb-multiarch sigrok-cli gtkwave chromium picocom fonts-dejavu-core libpng-dev libexpat1-dev
    # the Python module (pybind11) and the firmware tests in Python (pytest)
    pybind11-dev python3-dev python3-pytest
)
# Extra packages named on the command line (e.g. the tools some tests drive); --libfuzzer
# adds clang and libFuzzer's runtime for make fuzz-coverage (on Debian 12: clang 14 and
# libclang-rt-14-dev, which libclang-rt-dev names for the release's default clang).
for a in "$@"; do
    case "$a" in
        --libfuzzer) packages+=(clang libclang-rt-dev) ;;
        *) packages+=("$a") ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing Debian packages: ${missing[*]}" >&2
    echo "setup: install them with: sudo apt-get update && sudo apt-get install ${missing[*]}" >&2
    exit 1
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
