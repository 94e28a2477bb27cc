#!/usr/bin/env bash
# Runs the same scenarios on the simulator of another revision and of this tree and
# compares what they write, byte for byte: a change to the CPU loop or the fast-forward
# that must change no behaviour is checked with it.
#
#   tests/fastforward/compare_builds.sh REV
#
# REV is built in a temporary worktree (its simulator only; the firmware images are this
# tree's build/firmware, which make builds). Two sets of runs:
# - the program: make run's board and the options around it (--trace, --vcd and a window,
#   --timeline, --radio-log, injections, radio faults, HSI, the one-cycle timing, a bench),
#   stdout, stderr (the wall time cut from the summary) and every file written;
# - run-dump (run_dump.cpp, built against each tree's libraries) over the exactness
#   tests' scenarios: console, every event taken, cycles, every skip count, registers, SRAM.
# Prints one line per run and exits 1 when any differs.
set -uo pipefail
here=$(cd "${0%/*}" && pwd)
root=$(cd "$here/../.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 REV" >&2; exit 2; }
rev=$1
jobs=${JOBS:-6}
images=$root/build/firmware
new_build=$root/build/host
[ -x "$new_build/sim/duoradio-sim" ] || { echo "build this tree first (make host)" >&2; exit 2; }
[ -f "$images/duoradio.elf" ] || { echo "build the firmware first (make firmware)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/compare-builds.XXXXXX")
old_tree=$work/old
cleanup() {
    git -C "$root" worktree remove --force "$old_tree" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
git -C "$root" worktree add --detach "$old_tree" "$rev" >/dev/null 2>&1 || { echo "no revision $rev" >&2; exit 2; }
old_build=$old_tree/build/host
cmake -S "$old_tree" -B "$old_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDUORADIO_FIRMWARE_DIR="$images" >/dev/null || exit 2
ninja -C "$old_build" -j "$jobs" duoradio-sim >/dev/null || { echo "$rev does not build" >&2; exit 2; }
# The tick loops' probe image, assembled as the tests do.
tick_loops=$work/tick_loops.elf
arm-none-eabi-gcc -mcpu=cortex-m4 -mthumb -nostdlib -nostartfiles -Wl,-Ttext=0x08000000 -Wl,--entry=ff_reset \
    -o "$tick_loops" "$root/tests/fastforward/images/tick_loops.S" || exit 2

# run-dump against a tree's sources and libraries.
build_dump() {
    local tree=$1 build=$2 out=$3
    # A library per layer (sim/core/libduoradio_core.a ...), or one for all of sim/ in older
    # trees (a build folder may hold both: the one its CMake files make now counts).
    local libs
    libs=$(find "$build/sim" -mindepth 2 -name 'libduoradio_*.a' ! -path '*/python/*' | sort)
    [ -n "$libs" ] || libs=$build/sim/libduoradio_sim.a
    # shellcheck disable=SC2086
    g++ -std=c++20 -O2 -I"$tree" -o "$out" "$here/run_dump.cpp" -Wl,--start-group $libs -Wl,--end-group \
        $(pkg-config --libs unicorn) -lpthread || exit 2
}
build_dump "$old_tree" "$old_build" "$work/dump-old"
build_dump "$root" "$new_build" "$work/dump-new"

elf=$images/duoradio.elf
zarvo=$images/zarvo.elf
# name|options (FILE stands for a file the run writes, compared too)
programs=(
    "make-run|"
    "trace|--trace FILE"
    "trace-spi-stdout|--trace - --trace-kinds spi --seconds 6"
    "vcd|--vcd FILE --seconds 6"
    "vcd-window|--vcd FILE --vcd-from 4.5 --vcd-to 4.6"
    "timeline|--timeline FILE"
    "radio-log|--radio-log FILE"
    "inject|--inject at=4.6,bytes=0548656c6c6f --inject at=5.5,bytes=03616263,crc=bad"
    "inject-traced|--inject at=4.6,bytes=0548656c6c6f --trace FILE --seconds 6"
    "channel-busy|--channel-busy at=4.5,for=0.2 --inject at=4.55,bytes=0548656c6c6f"
    "spi2-absent|--radio spi2:absent --seconds 60"
    "spi2-absent-traced|--radio spi2:absent --seconds 30 --trace FILE --trace-kinds spi"
    "spi3-no-mode-ready|--radio spi3:no-mode-ready --seconds 30"
    "spi2-reg|--radio spi2:reg=0x18:0x00"
    "no-hse|--no-hse"
    "one-cycle|--one-cycle --trace FILE --seconds 6"
    "no-fast-forward|--no-fast-forward --seconds 5"
    "zarvo|IMAGE=$zarvo"
    "bench|--seconds 8 --board a=$elf --board b=$zarvo,start=0.123457,no-hse --inject at=7.000001,bytes=0548656c6c6f"
    "bench-traced|--seconds 6 --board a=$elf --board b=$elf,start=0.5 --trace FILE"
)

# The summary's wall time differs from run to run.
strip_wall() { sed -E 's/ in [0-9.]+ s wall time \([0-9.]+x real time\)//'; }

differ=0
# Each run writes in the same folder ($work/run, moved to DEST after), so that paths a run
# writes (the .gtkw beside a VCD) are the same.
run_program() {
    local sim=$1 dest=$2 opts=$3 dir=$work/run
    mkdir -p "$dir"
    local image=$elf args=()
    for o in $opts; do
        case $o in
        IMAGE=*) image=${o#IMAGE=} ;;
        FILE) args+=("$dir/out") ;;
        *) args+=("$o") ;;
        esac
    done
    [[ $opts == *--board* ]] && image=
    # shellcheck disable=SC2086
    (cd "$dir" && "$sim" "${args[@]}" $image >stdout 2>stderr.raw; echo $? >status)
    strip_wall <"$dir/stderr.raw" >"$dir/stderr"
    rm "$dir/stderr.raw"
    mv "$dir" "$dest"
}
compare() {
    local name=$1 a=$2 b=$3
    if diff -r -q "$a" "$b" >/dev/null; then
        printf '%-34s same (%s)\n' "$name" "$(du -sh "$b" | cut -f1)"
    else
        printf '%-34s DIFFERENT: %s\n' "$name" "$(diff -r -q "$a" "$b" | head -3 | tr '\n' ' ')"
        differ=1
    fi
}

for p in "${programs[@]}"; do
    name=${p%%|*}
    opts=${p#*|}
    run_program "$old_build/sim/duoradio-sim" "$work/old-$name" "$opts"
    run_program "$new_build/sim/duoradio-sim" "$work/new-$name" "$opts"
    compare "program $name" "$work/old-$name" "$work/new-$name"
    rm -rf "$work/old-$name" "$work/new-$name"
done
for s in $("$work/dump-new" --list); do
    mkdir -p "$work/old-$s" "$work/new-$s"
    "$work/dump-old" "$images" "$tick_loops" "$s" >"$work/old-$s/dump" 2>&1
    "$work/dump-new" "$images" "$tick_loops" "$s" >"$work/new-$s/dump" 2>&1
    compare "dump $s" "$work/old-$s" "$work/new-$s"
    rm -rf "$work/old-$s" "$work/new-$s"
done
exit $differ
