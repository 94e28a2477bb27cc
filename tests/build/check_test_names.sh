#!/usr/bin/env bash
# CTest's names are stable and readable: no value dumps ("GetParam() = 40-byte object
# <...>", heap addresses among the bytes) in CTest's list, and each GoogleTest binary
# lists the same cases, with the same parameter texts, on every run (a parameter type
# without a PrintTo prints its bytes, pointers included, which move from run to run).
# Usage: check_test_names.sh BUILD_DIR
set -uo pipefail
build=$1
failed=0

list=$(ctest --test-dir "$build" -N) || { echo "FAIL: ctest -N failed"; exit 1; }
if grep -E 'GetParam|object <' <<<"$list"; then
    echo "FAIL: CTest names carry parameter values (above)"; failed=1
fi
[ "$list" = "$(ctest --test-dir "$build" -N)" ] || { echo "FAIL: two CTest listings differ"; failed=1; }

binaries=0
while IFS= read -r -d '' tests_file; do
    bin=${tests_file%\[*\]_tests.cmake}
    [ -x "$bin" ] || continue
    binaries=$((binaries + 1))
    first=$("$bin" --gtest_list_tests) || { echo "FAIL: $bin --gtest_list_tests failed"; failed=1; continue; }
    if grep -E 'object <' <<<"$first"; then
        echo "FAIL: ${bin#"$build"/} prints parameters as bytes (above): give the type a PrintTo"; failed=1
    fi
    [ "$first" = "$("$bin" --gtest_list_tests)" ] || { echo "FAIL: ${bin#"$build"/} lists differently run to run"; failed=1; }
done < <(find "$build" -name '*_tests.cmake' -print0)
[ $binaries -gt 0 ] || { echo "FAIL: no GoogleTest binaries found in $build"; failed=1; }
[ $failed -eq 0 ] && echo "ok: $(grep -c 'Test *#' <<<"$list") CTest names, $binaries GoogleTest binaries, stable and without value dumps"
exit $failed
