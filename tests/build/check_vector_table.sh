#!/usr/bin/env bash
# The image's vector table as the STM32F302x8 needs it: at 0x08000000 (the start of the
# .bin), word 0 the initial SP 0x20004000, word 1 Reset_Handler, the SysTick slot
# SysTick_Handler, reserved slots 0 and every other one of the 16 + 82 slots
# Default_Handler, a function of its own that spins.  Usage: check_vector_table.sh IMAGE.elf
set -euo pipefail
elf=$1
bin=${elf%.elf}.bin
for f in "$elf" "$bin"; do
    [ -f "$f" ] || { echo "FAIL: $f missing (build the firmware first)"; exit 1; }
done

symbol() {   # address of a global function, without the Thumb bit
    local address
    address=$(arm-none-eabi-nm "$elf" | awk -v name="$1" '$3 == name && $2 == "T" { print $1 }')
    [ -n "$address" ] || { echo "FAIL: no global function $1 in $elf" >&2; exit 1; }
    echo $((16#$address))
}
reset=$(symbol Reset_Handler)
default=$(symbol Default_Handler)
systick=$(symbol SysTick_Handler)

# Little-endian words of the table, straight from the .bin that would be flashed.
mapfile -t words < <(head -c $((98 * 4)) "$bin" | od -An -v -tu1 |
    xargs -n 4 | awk '{ print $1 + 256 * ($2 + 256 * ($3 + 256 * $4)) }')
[ ${#words[@]} -eq 98 ] || { echo "FAIL: image shorter than the vector table"; exit 1; }

section=$(arm-none-eabi-readelf -S -W "$elf" | sed 's/^ *\[ *[0-9]*\] *//' |
    awk '$1 == ".isr_vector" { print $3, $5 }')
[ "$section" = "08000000 000188" ] || { echo "FAIL: .isr_vector at/size '$section', want 08000000 000188"; exit 1; }

entry=$(arm-none-eabi-readelf -h "$elf" | awk '/Entry point/ { print $4 }')
[ $((entry)) -eq $((reset | 1)) ] || { echo "FAIL: ELF entry $entry is not Reset_Handler"; exit 1; }

reserved=" 7 8 9 10 13 "
for irq in 29 30 35 43 44 45 46 47 48 49 50 52 53 55 56 57 58 59 60 61 62 63 \
           66 67 68 69 70 71 77 78 79 80; do
    reserved+="$((irq + 16)) "
done

failed=0
for slot in $(seq 0 97); do
    case $slot in
    0) want=$((0x20004000)) ;;
    1) want=$((reset | 1)) ;;
    15) want=$((systick | 1)) ;;
    *) if [[ $reserved == *" $slot "* ]]; then want=0; else want=$((default | 1)); fi ;;
    esac
    if [ "${words[$slot]}" -ne "$want" ]; then
        printf 'FAIL: slot %d holds 0x%08x, want 0x%08x\n' "$slot" "${words[$slot]}" "$want"
        failed=1
    fi
done

# Default_Handler must be a function of its own (the simulator stops on reaching it),
# not an alias of another handler, and must spin: its first instruction branches to itself.
for other in $reset $systick; do
    [ "$default" -ne "$other" ] || { echo "FAIL: Default_Handler shares its address"; failed=1; }
done
first=$(arm-none-eabi-objdump -d --start-address=$default --stop-address=$((default + 4)) "$elf" |
    awk -F'\t' '/^ +[0-9a-f]+:/ { print $3, $4; exit }')
read -r mnemonic target _ <<<"$first"
if [[ ! $mnemonic =~ ^b(\.[nw])?$ ]] || [ $((16#${target:-0})) -ne "$default" ]; then
    echo "FAIL: Default_Handler starts with '$first', not a branch to itself"
    failed=1
fi

[ $failed -eq 0 ] && echo "vector table ok: 98 slots"
exit $failed
