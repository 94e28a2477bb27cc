#!/usr/bin/env bash
# make run on a built tree: nothing but the board's console comes before the banner (no
# set-up, configure or build lines), and its console is the simulator's own, byte for
# byte; make campaign given one case runs that case alone.
# Usage: check_make_run.sh SOURCE_DIR   (exit 77: the trees are not up to date)
set -uo pipefail
cd "$1" || exit 1
banner="Welcome to Nucleo F302R8"
work=$(mktemp -d "${TMPDIR:-/tmp}/duoradio-run.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Run inside make test, the trees are built; after an edit they are not, and make run
# would rebuild the images under the other tests' feet. (The host tree's dry run ends at
# the check of its source globs, so only the firmware's is seen through.)
for t in "firmware" "host duoradio-sim"; do
    set -- $t
    if ninja -C "build/$1" -n ${2:-} 2>/dev/null |
            grep -vE '^(ninja: (Entering directory|no work to do)|\[[0-9]+/[0-9]+\] Re-(checking globbed directories|running CMake))' >/dev/null; then
        echo "skipped: build/$1 is not up to date (make run would build it)"; exit 77
    fi
done

# As from a shell: no make above this one.
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make run SIM_ARGS="--seconds 1" >"$work/stdout" 2>"$work/stderr"
status=$?
build/host/sim/duoradio-sim --seconds 1 build/firmware/duoradio.elf >"$work/sim.stdout" 2>/dev/null

failed=0
if [ $status -ne 0 ]; then
    echo "FAIL: make run exited with $status"; cat "$work/stderr"; failed=1
fi
if ! grep -qF "$banner" "$work/stdout"; then
    echo "FAIL: no \"$banner\" on make run's console"; failed=1
fi
# Everything make run wrote before the banner, stdout and stderr, against the console's
# own lines before it (the firmware's leading blank lines).
before=$(sed "/$banner/,\$d" "$work/stdout" | od -An -c)
expected=$(sed "/$banner/,\$d" "$work/sim.stdout" | od -An -c)
if [ "$before" != "$expected" ]; then
    echo "FAIL: make run printed before the banner:"; sed "/$banner/,\$d" "$work/stdout"; failed=1
fi
# stderr holds only the simulator's summary, after the run.
if grep -v '^duoradio-sim: ' "$work/stderr" | grep -q .; then
    echo "FAIL: make run wrote more than the run's summary on stderr:"; cat "$work/stderr"; failed=1
fi
if ! cmp -s "$work/stdout" "$work/sim.stdout"; then
    echo "FAIL: make run's console differs from duoradio-sim's"; failed=1
fi
# One case by its node id, as docs/robustness.md repeats one (collected only: no run).
case='tests/campaign/test_fuzz.py::test_fuzz_seed[duoradio-seed7]'
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make campaign CAMPAIGN_ARGS="--co -q '$case'" >"$work/campaign" 2>&1
collected=$(grep '::' "$work/campaign")
if [ "$collected" != "$case" ]; then
    echo "FAIL: make campaign given $case collected:"; cat "$work/campaign"; failed=1
fi
[ $failed -eq 0 ] && echo "ok: $(sed "/$banner/,\$d" "$work/stdout" | wc -l) console lines before the banner, nothing else; console as duoradio-sim's"
exit $failed
