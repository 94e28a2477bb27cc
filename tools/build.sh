#!/usr/bin/env bash
# Configures and builds one CMake preset's tree (build/PRESET, Ninja) for make, quietly.
# Usage: tools/build.sh PRESET [TARGET] [-DNAME=VALUE...]
# A tree is configured once (afresh when it was made with another generator), and again
# when a -D setting is not in its cache; after that Ninja re-runs CMake itself when a
# CMakeLists.txt changes. A tree with nothing to build prints nothing. Otherwise the build
# shows Ninja's progress (one status line on a terminal, a line per step elsewhere), the
# compilers' warnings and errors, and each firmware image's flash and RAM use.
set -uo pipefail
here=${0%/*}
[ "$here" = "$0" ] && here=.
cd "$here/.." || exit
preset=$1
shift
target=
if [ $# -gt 0 ] && [[ $1 != -D* ]]; then
    target=$1
    shift
fi
tree=build/$preset
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

if [ ! -f "$tree/build.ninja" ]; then
    cmake --fresh --preset "$preset" "$@" >/dev/null || exit
else
    for d in "$@"; do
        d=${d#-D}
        if ! grep -qx "${d%%=*}:[A-Z]*=${d#*=}" "$tree/CMakeCache.txt"; then
            cmake --preset "$preset" "$@" >/dev/null || exit
            break
        fi
    done
fi

# The dry run lists the steps due; the check of the source globs and the CMake re-run it
# may cause are always listed, and only cost a quiet run.
if ninja -C "$tree" -n $target 2>/dev/null |
        grep -vE '^(ninja: (Entering directory|no work to do)|\[[0-9]+/[0-9]+\] Re-(checking globbed directories|running CMake))' >/dev/null; then
    exec cmake --build --preset "$preset" -j "$jobs" ${target:+--target "$target"}
fi
out=$(ninja -C "$tree" --quiet -j "$jobs" $target)
status=$?
[ "$out" = "ninja: no work to do." ] || [ -z "$out" ] || printf '%s\n' "$out"
exit $status
