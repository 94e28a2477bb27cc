#!/usr/bin/env bash
# The link of an image fails with a clear message when .data and .bss leave less than
# 512 B of heap and 1 KB of stack, or when the image exceeds the 64 KB of flash; an image
# just inside both limits links.  Usage: check_memory_limits.sh SOURCE_DIR
set -uo pipefail
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/duoradio-limits.XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake -S "$src/tests/build/memory_limits" -B "$work" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/arm-none-eabi.cmake" -DDUORADIO_SOURCE_DIR="$src" \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }

failed=0
# expect IMAGE ok|fail [TEXT]
expect() {
    local image=$1 outcome=$2 text=${3:-}
    cmake --build "$work" --target "$image" >"$work/$image.log" 2>&1
    local status=$?
    if [ "$outcome" = ok ] && [ $status -ne 0 ]; then
        echo "FAIL: $image should link"; cat "$work/$image.log"; failed=1
    elif [ "$outcome" = fail ] && [ $status -eq 0 ]; then
        echo "FAIL: $image linked although it does not fit"; failed=1
    elif [ "$outcome" = fail ] && ! grep -qF "$text" "$work/$image.log"; then
        echo "FAIL: $image failed without the message '$text'"; cat "$work/$image.log"; failed=1
    else
        echo "ok: $image ($outcome)"
    fi
}
expect fits ok
expect ram_full fail "RAM full: .data and .bss leave less than _Min_Heap_Size (512 B) of heap and _Min_Stack_Size (1 KB) of stack"
expect flash_full fail "flash full"
exit $failed
