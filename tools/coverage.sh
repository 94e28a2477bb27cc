#!/usr/bin/env bash
# make coverage: the firmware's line, function and branch coverage of the project's own
# test suites. Every board the C++ tests (and the duoradio-sim runs they start) load counts,
# one tracefile per process (DUORADIO_FIRMWARE_COVERAGE); the Python suite's boards through
# pytest --firmware-coverage. Merged with lcov -a, kept to the firmware's files (src/, chip/,
# images/) in build/coverage/firmware.info, drawn by genhtml in build/coverage/html/; the
# totals and the lines of src/ no test reaches are printed.
# Usage: tools/coverage.sh (from make coverage, after the firmware and the host tree are built)
set -uo pipefail
here=${0%/*}
[ "$here" = "$0" ] && here=.
cd "$here/.." || exit
out=build/coverage
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
branches=(--rc lcov_branch_coverage=1)
rm -rf "$out" && mkdir -p "$out/runs" || exit

# The interpreter the module was built for (the host tree's choice).
python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' build/host/CMakeCache.txt)
python=${python:-python3}

status=0
DUORADIO_FIRMWARE_COVERAGE=$PWD/$out/runs ctest --preset host -j "$jobs" -E '^python_tests$' || status=1
PYTHONPATH=build/host/python DUORADIO_FIRMWARE_DIR=$PWD/build/firmware DUORADIO_SIM_PROGRAM=$PWD/build/host/sim/duoradio-sim \
    PYTHONDONTWRITEBYTECODE=1 "$python" -m pytest -q -p no:cacheprovider --firmware-coverage="$out/runs/python.info" \
    tests/python || status=1

runs=()
for f in "$out"/runs/*.info; do [ -s "$f" ] && runs+=(-a "$f"); done
[ ${#runs[@]} -gt 0 ] || { echo "coverage: no tracefile was written" >&2; exit 1; }
lcov -q "${runs[@]}" -o "$out/all.info" "${branches[@]}" || exit
lcov -q --extract "$out/all.info" 'src/*' 'chip/*' 'images/*' -o "$out/firmware.info" "${branches[@]}" || exit
genhtml -q --branch-coverage --demangle-cpp --title "duoradio firmware, make coverage" \
    -o "$out/html" "$out/firmware.info" || exit
echo "coverage: $((${#runs[@]} / 2)) tracefiles merged into $out/firmware.info; HTML in $out/html/index.html"
lcov --summary "$out/firmware.info" "${branches[@]}" 2>&1 | grep -E 'lines|functions|branches'

# The lines of src/ no test reaches, as ranges per file.
awk -F'[:,]' '
    /^SF:/ { file = substr($0, 4); keep = file ~ /^src\//; next }
    keep && /^DA:/ && $3 == 0 { miss[file] = miss[file] " " $2 }
    END {
        for (f in miss) {
            n = split(miss[f], l, " "); text = ""; start = l[1]; prev = l[1]
            for (i = 2; i <= n + 1; i++) {
                if (i <= n && l[i] == prev + 1) { prev = l[i]; continue }
                text = text (text == "" ? "" : ", ") (start == prev ? start : start "-" prev)
                if (i <= n) { start = l[i]; prev = l[i] }
            }
            printf "  %s: %s\n", f, text
        }
    }' "$out/firmware.info" | sort | sed '1i lines of src/ no test reaches:'
exit $status
