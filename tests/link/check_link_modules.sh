#!/usr/bin/env bash
# The image's modules as objects. The spine (main, timer) defines only its C entry points
# and imports only the chip layer, bzero and the entry points main calls. The radio-link
# modules each define only their C entry points, import only
# the console, the time base and the peripheral library (and memcpy on a receiver), carries
# no test entry point, and holds only its own side of the link: no 16-bit read
# (transferRead16) in a transmitter, no transmit path (rfm_txon, rfm_transmit) in a
# receiver. A function counts as held when its debug info has a definition of it (out of
# line or inlined), not just the declaration every member of the link type leaves there.
# Usage: check_link_modules.sh MODULE_DIR NM STRINGS READELF
set -uo pipefail
dir=$1 nm=$2 strings=$3 readelf=$4
status=0
fail() { echo "FAIL: $*"; status=1; }

library_imports="uart_printf delay_ms GPIO_Init GPIO_PinAFConfig GPIO_WriteBit RCC_APB1PeriphClockCmd SPI_Init SPI_CalculateCRC SPI_Cmd"
# A receiver imports memcpy as well: at -Os GCC turns rfm_receive's copy of the payload
# out of the FIFO image (data[i] = fifoarray[i + 1], up to 29 bytes) into a call.
receiver_imports="$library_imports memcpy"

# Names of the functions and objects the debug info defines: the declarations that a
# definition's DIE refers back to (the attribute matched below).
defined_names() {
    "$readelf" --debug-dump=info "$1" | awk '
        /^ *<[0-9a-f]+><[0-9a-f]+>:/ { match($0, /><[0-9a-f]+>/); die = substr($0, RSTART + 2, RLENGTH - 3); next }
        /DW_AT_name/ { name[die] = $NF }
        /DW_AT_s[p]ecification/ { match($0, /<0x[0-9a-f]+>/); declared[substr($0, RSTART + 3, RLENGTH - 4)] = 1 }
        END { for (d in declared) if (d in name) print name[d] }'
}

check() {
    local module=$1 exports=$2 imports=" $3 " present=$4 absent=$5
    local object=$dir/$module.o
    [ -f "$object" ] || { fail "$object missing"; return; }
    local defined
    defined=$("$nm" -g --defined-only "$object" | awk '{print $3}' | sort | tr '\n' ' ')
    [ "$defined" = "$exports" ] || fail "$module defines '$defined', expected '$exports'"
    local name
    for name in $("$nm" -u "$object" | awk '{print $2}'); do
        case "$imports" in *" $name "*) ;; *) fail "$module imports $name" ;; esac
    done
    local held
    held=$(defined_names "$object")
    [ -n "$held" ] || { fail "$module: no definitions read from its debug info"; return; }
    for name in $present; do
        grep -qx "$name" <<<"$held" || fail "$module: no $name in its debug info"
    done
    for name in $absent; do
        ! grep -qx "$name" <<<"$held" || fail "$module holds $name"
    done
    ! "$strings" -a "$object" | grep -q "probe_" || fail "$module holds a test entry point (probe_)"
}

transmitter_present="rfm_txon rfm_transmit rfm_fifo_write"
transmitter_absent="transferRead16 rfm_receive rfm_fifo_read receive_loop"
receiver_present="transferRead16 rfm_receive rfm_fifo_read receive_loop"
receiver_absent="rfm_txon rfm_transmit rfm_fifo_write send_testdata"

check beacon "beacon_init send_testdata " "$library_imports" "$transmitter_present" "$transmitter_absent"
check zarvo1 "meinversuch_zarvo1 sendzarvo1 " "$library_imports" "$transmitter_present" "$transmitter_absent"
check listener "listener_init recv " "$receiver_imports" "$receiver_present" "$receiver_absent"
check zarvo1_receiver "meinversuch_zarvo1_receiver recv " "$receiver_imports" "$receiver_present" "$receiver_absent"

main_imports="GPIO_Init GPIO_PinAFConfig RCC_AHBPeriphClockCmd RCC_APB1PeriphClockCmd USART_Cmd USART_GetFlagStatus
    USART_Init USART_SendData bzero SysTick_Init delay_ms listener_init beacon_init send_testdata recv"
check main "assert_failed gpio_init gpiob_init main rcc_init uart_init uart_p uart_printf uart_puts " \
    "$(echo $main_imports)" "send_formatted" ""
check timer "SysTick_Handler SysTick_Init currentTime delay_ms gettime " "RCC_GetClocksFreq" "" ""

[ $status -eq 0 ] && echo "spine and radio-link modules: exports, imports and sides as expected"
exit $status
