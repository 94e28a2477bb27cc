#!/usr/bin/env bash
# Reproducible firmware: the sources copied to two folders of different path length and
# built there with the firmware preset give the same images and object modules, byte for
# byte (.bin, .hex, .elf with its debug info, modules/*.o).
# Usage: check_reproducible.sh SOURCE_DIR
set -euo pipefail
src=$(cd "$1" && pwd -P)
work=$(mktemp -d "${TMPDIR:-/tmp}/duoradio-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT
jobs=$(nproc 2>/dev/null || echo 2)

build() {   # build FOLDER: a copy of the sources without build outputs, firmware preset
    local tree=$1
    mkdir -p "$tree"
    tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$tree" -xf -
    (cd "$tree" && cmake --preset firmware >"$tree.configure.log" 2>&1 &&
        cmake --build --preset firmware -j "$jobs" >"$tree.build.log" 2>&1) ||
        { echo "FAIL: build in $tree"; cat "$tree.configure.log" "$tree.build.log" 2>/dev/null | tail -40; return 1; }
}
a=$work/a
b=$work/a-much-longer-folder-name/b
build "$a" & pa=$!
build "$b" & pb=$!
failed=0
wait $pa || failed=1
wait $pb || failed=1
[ $failed -eq 0 ] || exit 1

compared=0
shopt -s nullglob
for f in "$a"/build/firmware/*.bin "$a"/build/firmware/*.hex "$a"/build/firmware/*.elf \
         "$a"/build/firmware/modules/*.o; do
    rel=${f#"$a"/}
    if ! cmp -s "$f" "$b/$rel"; then
        echo "FAIL: $rel differs between the two builds"
        failed=1
    fi
    compared=$((compared + 1))
done
[ -f "$a/build/firmware/duoradio.bin" ] || { echo "FAIL: no duoradio.bin built"; failed=1; }
[ $failed -eq 0 ] && echo "reproducible: $compared files identical"
exit $failed
