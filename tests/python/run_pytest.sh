#!/usr/bin/env bash
# The pytest suite with its temporary files (tmp_path, pytester, the pytest runs it starts) in
# one folder for the run, removed when it ends, passed or failed.
# Usage: run_pytest.sh PYTHON TEST_DIR
set -euo pipefail
work=$(mktemp -d "${TMPDIR:-/tmp}/duoradio-pytest.XXXXXX")
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work  # the pytest runs the tests start (plugin, campaigns) put theirs here too
"$1" -m pytest -q -p no:cacheprovider --basetemp="$work/pytest" "$2"
