#!/usr/bin/env bash
# The simulator's includes point down (the layers' link checks hold their symbols; this is the
# quicker message): the core below the peripheral models, the radio models above them (a
# radio is an SPI port's device), the board above both, the tools above the board, the
# program and the Python module on top.
# Usage: check_include_layers.sh SOURCE_DIR
set -uo pipefail
cd "$1/sim" || { echo "FAIL: no sim/ in $1"; exit 1; }
failed=0
# folder: the folders above it, which none of its files may include
rules=(
    "core:periph radio board tools app python"
    "periph:radio board tools app python"
    "radio:board tools app python"
    "board:tools app python"
    "tools:app python"
)
for rule in "${rules[@]}"; do
    dir=${rule%%:*}
    for above in ${rule#*:}; do
        if hits=$(grep -n "#include \"sim/$above/" "$dir"/*.h "$dir"/*.cpp 2>/dev/null); then
            echo "FAIL: sim/$dir includes from sim/$above:"
            echo "$hits"
            failed=1
        fi
    done
done
exit $failed
