#!/usr/bin/env bash
# Runs the densification with fewer seeds than the interpolator's neighbours under
# valgrind's memcheck, which sees reads outside buffers that the sanitizers
# cannot (OpenCV is not instrumented): the command line on two small pairs whose
# densification starts from 28 and from 10 seeds, and the densification's unit test of
# 3 to 65 seeds. Fails on any memcheck error in these processes; leaks are not errors.
# Exits 77 (skipped) without valgrind (bash scripts/setup.sh installs it).
#
#   tests/memcheck.sh BIN_DIR
set -euo pipefail
bin="$1"
if ! command -v valgrind >/dev/null; then
  echo "memcheck: valgrind is not installed (bash scripts/setup.sh installs it)" >&2
  exit 77
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Exit 99: memcheck found errors; any other non-zero exit: the program itself failed.
check() {
  echo "memcheck: $*"
  local status=0
  valgrind --quiet --error-exitcode=99 "$@" >"$work/log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$work/log"
    echo "memcheck: failed with exit $status: $*" >&2
    exit 1
  fi
}

"$bin/make_demo_pair" --out "$work/a" --width 96 --height 80 >/dev/null
"$bin/make_demo_pair" --out "$work/b" --width 160 --height 120 >/dev/null
# A single level of 64 x 53, seed 3: rounds of 28 and 62 seeds.
check "$bin/brindle" "$work/a/source.png" "$work/a/target.png" --accurate --max-side 64 --seed 3 \
  --threads 1 --no-wait --export --pictures none --out "$work/a-out"
# A single level of 64 x 48, seed 1: 10 seeds at first; worker threads and pictures.
check "$bin/brindle" "$work/b/source.png" "$work/b/target.png" --accurate --max-side 64 --seed 1 \
  --threads 2 --no-wait --export --pictures all --out "$work/b-out"
check "$bin/densify_test" --gtest_filter='Densify.FewerSeeds*'
echo "memcheck: no errors"
