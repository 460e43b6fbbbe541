#!/usr/bin/env bash
# Compares the default matching with --steer-gradients on demo pairs rotated and
# scaled by known amounts, scored against their exact ground truth.
# Prints one table: fraction of pixels within 3 px, mean end-point error and run
# time for each mode. Usage: bench/steer_compare.sh [WIDTH HEIGHT]
# Expects a Release build in build/ (scripts/demo.sh or scripts/test.sh make one).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$root/build/bin"
width="${1:-400}"
height="${2:-300}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cases=("0 1" "45 1" "90 1" "135 1" "180 1" "30 0.7" "30 1.4")

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }

printf '| angle | scale | default within 3 px | default mean EPE | default s | steered within 3 px | steered mean EPE | steered s |\n'
printf '|---|---|---|---|---|---|---|---|\n'
for c in "${cases[@]}"; do
  read -r angle scale <<< "$c"
  pair="$work/pair-$angle-$scale"
  "$bin/make_demo_pair" --out "$pair" --angle "$angle" --scale "$scale" --width "$width" --height "$height" >/dev/null
  row="| $angle | $scale"
  for mode in default steered; do
    extra=()
    [ "$mode" = steered ] && extra=(--steer-gradients)
    out="$pair/$mode"
    start=$(date +%s.%N)
    "$bin/brindle" --list "$pair/TestingImages.txt" --out "$out" --seed 1 --no-wait --export \
      "${extra[@]}" </dev/null >/dev/null 2>&1
    end=$(date +%s.%N)
    score=$("$bin/brindle-score" "$out/field.flo" "$pair/truth.flo" | grep '^score ')
    within3=$(field within3 <<< "$score")
    mean=$(field mean <<< "$score")
    row+=$(printf ' | %.1f %% | %.2f | %.1f' "$(echo "$within3 * 100" | bc -l)" "$mean" "$(echo "$end - $start" | bc -l)")
  done
  printf '%s |\n' "$row"
done
