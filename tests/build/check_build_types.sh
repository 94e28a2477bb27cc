#!/usr/bin/env bash
# Every build type of the firmware compiles with the project's size-first flags (CMake's
# own -O3/-O2 defaults never reach the command line) and gives a duoradio image within the
# flash budget.  Usage: check_build_types.sh SOURCE_DIR
set -uo pipefail
src=$1
budget=8192   # bytes of flash for duoradio: code, constants and the .data image
work=$(mktemp -d "${TMPDIR:-/tmp}/duoradio-types.XXXXXX")
trap 'rm -rf "$work"' EXIT
jobs=$(nproc 2>/dev/null || echo 2)

failed=0
for type in Debug Release RelWithDebInfo MinSizeRel; do
    tree=$work/$type
    if ! { cmake -S "$src" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=$type \
               -DCMAKE_TOOLCHAIN_FILE="$src/cmake/arm-none-eabi.cmake" &&
           cmake --build "$tree" -j "$jobs" --target duoradio -- -v; } >"$tree.log" 2>&1; then
        echo "FAIL: $type: the build failed"; tail -30 "$tree.log"; failed=1; continue
    fi
    # The optimisation levels on the compile lines of the image's sources.
    levels=$(grep -E -- ' -c ' "$tree.log" | grep -oE -- ' -O[0-9sgz]*' | sort -u | tr -d ' ' | tr '\n' ' ')
    flash=$(sed -n 's/^duoradio: flash \([0-9]*\) of .*/\1/p' "$tree.log")
    if [ "$levels" != "-Os " ]; then
        echo "FAIL: $type compiles with ${levels:-no -O flag}(expected only -Os)"; failed=1
    elif [ -z "$flash" ]; then
        echo "FAIL: $type: no size line for duoradio"; tail -30 "$tree.log"; failed=1
    elif [ "$flash" -gt $budget ]; then
        echo "FAIL: $type: duoradio takes $flash bytes of flash, over the budget of $budget"; failed=1
    else
        echo "ok: $type: duoradio $flash bytes of flash (budget $budget), $levels"
    fi
done
exit $failed
