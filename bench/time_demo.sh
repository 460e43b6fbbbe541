#!/usr/bin/env bash
# Times whole runs of brindle on the demo pair (default: 3 runs, fixed seed, no key
# wait). Usage: bench/time_demo.sh [RUNS] [extra brindle options...]
# Expects a Release build in build/ (scripts/demo.sh or scripts/test.sh make one).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${1:-3}"
shift || true
bin="$root/build/bin"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bin/make_demo_pair" --out "$work" >/dev/null
cd "$work"
for i in $(seq 1 "$runs"); do
  start=$(date +%s.%N)
  if "$bin/brindle" "$@" </dev/null >/dev/null 2>&1; then :; else echo "run $i failed" >&2; exit 1; fi
  end=$(date +%s.%N)
  printf 'run %d: %.2f s\n' "$i" "$(echo "$end - $start" | bc -l)"
done
