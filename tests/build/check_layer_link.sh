#!/usr/bin/env bash
# The layers' link checks catch a use of a layer above: a probe layer that names only the
# core links when it calls the core, and fails to link, naming the symbol, when it calls
# the board. Usage: check_layer_link.sh BUILD_DIR
set -uo pipefail
build() { cmake --build "$1" --target "$2" 2>&1; }
failed=0
if ! out=$(build "$1" duoradio_layer_probe_down_link_check); then
    echo "FAIL: the probe that calls only the core does not link:"; echo "$out" | tail -20; failed=1
fi
if out=$(build "$1" duoradio_layer_probe_up_link_check); then
    echo "FAIL: the probe that calls the board linked with only the core"; failed=1
elif ! grep -q "undefined reference to .sim::Board::Board" <<<"$out"; then
    echo "FAIL: the probe that calls the board failed, but not for want of the board's symbol:"
    echo "$out" | tail -20; failed=1
fi
[ $failed -eq 0 ] && echo "ok: a call up a layer fails its link check, a call down links"
exit $failed
