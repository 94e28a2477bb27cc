#!/usr/bin/env bash
# Programs a firmware image into the NUCLEO-F302R8 through its on-board ST-LINK, with
# openocd (the ELF) or else st-flash (the .bin at 0x08000000). Without either tool or
# without a board on USB it prints the command it would run and fails.
# Usage: tools/flash.sh [IMAGE.elf]   (default build/firmware/duoradio.elf)
set -uo pipefail
elf=${1:-build/firmware/duoradio.elf}
bin=${elf%.elf}.bin

if [ ! -f "$elf" ]; then
    echo "flash: image $elf not found; build it first with: make firmware" >&2
    exit 1
fi

openocd_cmd=(openocd -f board/st_nucleo_f3.cfg -c "program $elf verify reset exit")
stflash_cmd=(st-flash --reset write "$bin" 0x08000000)

# shellcheck source=tools/show_command.sh
source "$(dirname "$0")/show_command.sh"

# An ST-LINK on USB (vendor 0483: ST-LINK/V2 3748, V2-1 374b, V3 374e/374f/3752/3753).
board_present() {
    local dev
    for dev in /sys/bus/usb/devices/*; do
        [ -r "$dev/idVendor" ] || continue
        if [ "$(cat "$dev/idVendor")" = 0483 ]; then
            case $(cat "$dev/idProduct") in
            3748 | 374b | 374e | 374f | 3752 | 3753) return 0 ;;
            esac
        fi
    done
    return 1
}

tool=
if command -v openocd >/dev/null 2>&1; then
    tool=openocd
elif command -v st-flash >/dev/null 2>&1; then
    tool=st-flash
fi

if [ -z "$tool" ] || ! board_present; then
    if [ -z "$tool" ]; then
        echo "flash: neither openocd nor st-flash is installed (Debian: apt-get install openocd, or stlink-tools)." >&2
    else
        echo "flash: no ST-LINK found on USB: connect the NUCLEO-F302R8 (CN1, USB mini-B)." >&2
    fi
    echo "flash: with the board connected, this would run:" >&2
    if [ "$tool" != st-flash ]; then
        show "${openocd_cmd[@]}" >&2
        echo "flash: or, with st-flash:" >&2
    fi
    show "${stflash_cmd[@]}" >&2
    exit 2
fi

if [ "$tool" = openocd ]; then
    show "${openocd_cmd[@]}"
    exec "${openocd_cmd[@]}"
fi
if [ ! -f "$bin" ]; then
    echo "flash: $bin not found beside $elf; build it with: make firmware" >&2
    exit 1
fi
show "${stflash_cmd[@]}"
exec "${stflash_cmd[@]}"
