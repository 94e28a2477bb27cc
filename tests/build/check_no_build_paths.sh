#!/usr/bin/env bash
# No path of the build machine in the images or the object modules: neither the source
# folder nor the build folder may appear in any .elf, .bin, .hex or modules/*.o.
# Usage: check_no_build_paths.sh FIRMWARE_DIR SOURCE_DIR
set -euo pipefail
firmware=$(cd "$1" && pwd -P)
sources=$(cd "$2" && pwd -P)
shopt -s nullglob
files=("$firmware"/*.elf "$firmware"/*.bin "$firmware"/*.hex "$firmware"/modules/*.o)
[ ${#files[@]} -gt 0 ] || { echo "FAIL: no images in $firmware (build the firmware first)"; exit 1; }
[ -f "$firmware/duoradio.elf" ] || { echo "FAIL: $firmware/duoradio.elf missing"; exit 1; }

failed=0
for f in "${files[@]}"; do
    for path in "$sources" "$firmware" "$HOME"; do
        [ "$path" != / ] || continue
        if grep -qaF "$path" "$f"; then
            echo "FAIL: $f contains the path $path"
            failed=1
        fi
    done
done
[ $failed -eq 0 ] && echo "no build paths in ${#files[@]} files"
exit $failed
