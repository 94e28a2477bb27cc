#!/usr/bin/env bash
# No static constructors of our own: no object of the firmware build carries an
# .init_array, .preinit_array or .ctors section (a global with a dynamic initialiser or a
# constructor attribute would), and every .init_array entry of an image belongs to the
# toolchain's libraries.  Usage: check_no_static_constructors.sh FIRMWARE_DIR
set -euo pipefail
firmware=$1
mapfile -t objects < <(find "$firmware" -name '*.obj' -o -name '*.o' | sort)
[ ${#objects[@]} -gt 0 ] || { echo "FAIL: no objects in $firmware (build the firmware first)"; exit 1; }

failed=0
for o in "${objects[@]}"; do
    if arm-none-eabi-readelf -S -W "$o" | grep -qE '\.(init_array|preinit_array|ctors)'; then
        echo "FAIL: $o has static initialisers:"
        arm-none-eabi-readelf -S -W "$o" | grep -E '\.(init_array|preinit_array|ctors)'
        failed=1
    fi
done

# In the link maps, what lands in .init_array from any input that is not a library archive.
shopt -s nullglob
for map in "$firmware"/*.map; do
    own=$(awk '/^\.init_array/ { inside = 1; next }
               inside && /^\.[a-z]/ { inside = 0 }
               inside && /\.init_array/ && $0 !~ /\.a\(/ && $0 ~ /0x/ { print }' "$map" |
          awk '$2 != "0x0" && $3 != "0x0"')
    if [ -n "$own" ]; then
        echo "FAIL: $(basename "$map"): .init_array entries from our objects:"
        echo "$own"
        failed=1
    fi
done
[ $failed -eq 0 ] && echo "no static constructors in ${#objects[@]} objects"
exit $failed
