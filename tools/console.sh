#!/usr/bin/env bash
# Opens the board's debug console: USART2 reaches the host as the ST-LINK's virtual COM
# port, 9600 baud, 8 data bits, no parity, 1 stop bit, no flow control. Output only;
# lines end in CR LF, so no mapping is applied.
# Usage: tools/console.sh [PORT]   (default $CONSOLE_PORT, else /dev/ttyACM0)
# picocom exits with Ctrl-A Ctrl-X, screen with Ctrl-A k.
set -uo pipefail
port=${1:-${CONSOLE_PORT:-/dev/ttyACM0}}

picocom_cmd=(picocom --baud 9600 --databits 8 --parity n --stopbits 1 --flow n "$port")
screen_cmd=(screen "$port" 9600,cs8,-parenb,-cstopb,-crtscts)

# shellcheck source=tools/show_command.sh
source "$(dirname "$0")/show_command.sh"

tool=
if command -v picocom >/dev/null 2>&1; then
    tool=picocom
elif command -v screen >/dev/null 2>&1; then
    tool=screen
fi

if [ -z "$tool" ] || [ ! -c "$port" ]; then
    if [ -z "$tool" ]; then
        echo "console: neither picocom nor screen is installed (Debian: apt-get install picocom)." >&2
    else
        echo "console: no serial port $port: connect the board, or name its port (tools/console.sh /dev/ttyACMn, or CONSOLE_PORT=...)." >&2
    fi
    echo "console: with the board connected, open the console with:" >&2
    show "${picocom_cmd[@]}" >&2
    echo "console: or:" >&2
    show "${screen_cmd[@]}" >&2
    exit 2
fi

if [ "$tool" = picocom ]; then
    exec "${picocom_cmd[@]}"
fi
exec "${screen_cmd[@]}"
