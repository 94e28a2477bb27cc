#!/usr/bin/env bash
# The radio-link modules as objects: each defines only its C entry points, imports only
# the console, the time base, the peripheral library and memcpy, carries no test entry point,
# and holds only its own side of the link: no 16-bit read (transferRead16) in a
# transmitter, no transmit path (rfm_txon, rfm_transmit) in a receiver. The debug info
# names every function compiled into an object, inlined ones too.
# Usage: check_link_modules.sh MODULE_DIR NM STRINGS
set -uo pipefail
dir=$1 nm=$2 strings=$3
status=0
fail() { echo "FAIL: $*"; status=1; }

# memcpy: the compiler turns the receive copy loop into a call.
allowed_imports=" uart_printf delay_ms memcpy GPIO_Init GPIO_PinAFConfig GPIO_WriteBit RCC_APB1PeriphClockCmd SPI_Init SPI_CalculateCRC SPI_Cmd "

check() {
    local module=$1 exports=$2 present=$3 absent=$4
    local object=$dir/$module.o
    [ -f "$object" ] || { fail "$object missing"; return; }
    local defined
    defined=$("$nm" -g --defined-only "$object" | awk '{print $3}' | sort | tr '\n' ' ')
    [ "$defined" = "$exports" ] || fail "$module defines '$defined', expected '$exports'"
    local name
    for name in $("$nm" -u "$object" | awk '{print $2}'); do
        case "$allowed_imports" in *" $name "*) ;; *) fail "$module imports $name" ;; esac
    done
    local names
    names=$("$strings" -a "$object")
    for name in $present; do
        grep -qx "$name" <<<"$names" || fail "$module: no $name in its debug info"
    done
    for name in $absent; do
        ! grep -q "$name" <<<"$names" || fail "$module holds $name"
    done
}

check beacon "beacon_init send_testdata " "rfm_txon rfm_transmit rfm_fifo_write" "transferRead16 rfm_receive probe_"
check zarvo1 "meinversuch_zarvo1 sendzarvo1 " "rfm_txon rfm_transmit rfm_fifo_write" "transferRead16 rfm_receive probe_"
check listener "listener_init recv " "transferRead16 rfm_receive rfm_fifo_read" "rfm_txon rfm_transmit probe_"
check zarvo1_receiver "meinversuch_zarvo1_receiver recv " "transferRead16 rfm_receive rfm_fifo_read" "rfm_txon rfm_transmit probe_"

[ $status -eq 0 ] && echo "radio-link modules: exports, imports and sides as expected"
exit $status
