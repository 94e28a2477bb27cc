#!/usr/bin/env bash
# Configures and builds one CMake preset's tree (build/PRESET, Ninja) for make, quietly.
# Usage: tools/build.sh PRESET [TARGET] [-DNAME=VALUE...]
# A tree is configured once (afresh when it was made with another generator), and again
# when a -D setting is not in its cache; after that Ninja re-runs CMake itself when a
# CMakeLists.txt changes. A tree with nothing to build prints nothing; otherwise the build
# shows a line per step, the compilers' warnings and errors, and each firmware image's
# flash and RAM use.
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

# Ninja writes a line per step, the compilers' output and each image's size line; the
# check of the source globs that every build of the host tree starts with, and the word
# that nothing was to do, are left out.
cd "$tree" || exit
ninja -j "$jobs" $target |
    { grep --line-buffered -vxE 'ninja: no work to do\.|\[[0-9]+/[0-9]+\] Re-checking globbed directories\.\.\.' || true; }
