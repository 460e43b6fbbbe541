#!/usr/bin/env bash
# Whole runs of brindle and of OpenCV's DeepFlow on the same 512 x 384 photo pair,
# side by side: the runs alternate (brindle, DeepFlow, brindle, ...), each program's
# median wall time over RUNS runs is taken, and the ratio printed. Both run on one
# thread (brindle --threads 1, flow_peer --threads 1, OPENCV_FOR_THREADS_NUM=1);
# brindle also runs with all cores. Then the per-stage times of one brindle run.
#
# Usage: bench/speed_vs_deepflow.sh [RUNS] [-- BRINDLE_OPTIONS...]
#   RUNS               runs per program (default 5)
#   BRINDLE_OPTIONS    the brindle run to time (default: --classic --roi 0 512 0 384,
#                      the classic matching smoothed over the whole image; try
#                      --accurate for the densified mode)
# The pair is basketball1.png / basketball2.png of opencv-doc's photos (640 x 480),
# normalised to 512 x 384 as brindle normalises them, so that both programs match the
# same pixels (bash scripts/setup.sh --photos); else a 512 x 384 photo-free demo
# pair. Expects a Release build in build/ with the benchmarks.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$root/build/bin"
runs="${1:-5}"
shift || true
[ "${1:-}" = "--" ] && shift
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(--classic --roi 0 512 0 384)

for program in brindle flow_peer make_demo_pair; do
  [ -x "$bin/$program" ] || { echo "speed_vs_deepflow.sh: build $bin/$program first" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if photos="$(bash "$root/bench/photos.sh" 2>/dev/null)" && [ -f "$photos/basketball1.png" ]; then
  # Both programs get the same 512 x 384 images: brindle's own normalised pair
  # (its finest level's srcImg/trgImg pictures), so that neither resizes.
  "$bin/brindle" "$photos/basketball1.png" "$photos/basketball2.png" --classic --pictures final --seed 1 \
    --no-wait --out "$work/normalised" </dev/null >/dev/null 2>&1
  source_image="$(ls "$work/normalised"/srcImg*.bmp)"
  target_image="$(ls "$work/normalised"/trgImg*.bmp)"
  pair_name="basketball1/2 of opencv-doc's photos, normalised to 512 x 384"
else
  "$bin/make_demo_pair" --out "$work/pair" --width 512 --height 384 --angle 10 --scale 1.05 >/dev/null
  source_image="$work/pair/source.png"
  target_image="$work/pair/target.png"
  pair_name="512 x 384 demo pair (no photos installed)"
fi

export OPENCV_FOR_THREADS_NUM=1
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

brindle_run() {  # THREADS OUT -> seconds
  local start end
  start=$(now)
  "$bin/brindle" "$source_image" "$target_image" --seed 1 --no-wait --threads "$1" --out "$2" "${options[@]}" \
    </dev/null >"$2.log" 2>&1 || { echo "brindle failed, see $2.log" >&2; cat "$2.log" >&2; exit 1; }
  end=$(now)
  elapsed "$start" "$end"
}
deepflow_run() {  # OUT -> seconds
  local start end
  start=$(now)
  "$bin/flow_peer" --method deepflow --threads 1 "$source_image" "$target_image" "$1" >/dev/null
  end=$(now)
  elapsed "$start" "$end"
}

cores=$(nproc)
one=() two=() peer=()
for i in $(seq 1 "$runs"); do
  one+=("$(brindle_run 1 "$work/one$i")")
  peer+=("$(deepflow_run "$work/deepflow$i.flo")")
  two+=("$(brindle_run "$cores" "$work/all$i")")
  echo "run $i: brindle 1 thread ${one[-1]} s, DeepFlow ${peer[-1]} s, brindle all cores ${two[-1]} s" >&2
done
# Every run, on one thread or all, wrote the same pictures.
for i in $(seq 1 "$runs"); do
  for run in "one$i" "all$i"; do
    for picture in "$work/one1"/*.bmp; do
      cmp -s "$picture" "$work/$run/$(basename "$picture")" ||
        { echo "speed_vs_deepflow.sh: $run wrote another $(basename "$picture")" >&2; exit 1; }
    done
  done
done

m_one=$(printf '%s\n' "${one[@]}" | median)
m_two=$(printf '%s\n' "${two[@]}" | median)
m_peer=$(printf '%s\n' "${peer[@]}" | median)
echo "pair: $pair_name; brindle ${options[*]}; $runs runs each, medians of whole-process wall time"
echo
echo "| program | threads | seconds | ratio to DeepFlow |"
echo "|---|---:|---:|---:|"
awk -v a="$m_one" -v b="$m_two" -v p="$m_peer" -v c="$cores" 'BEGIN {
  printf "| brindle | 1 | %.2f | %.2f |\n", a, a / p
  printf "| brindle | %d | %.2f | %.2f |\n", c, b, b / p
  printf "| DeepFlow | 1 | %.2f | 1.00 |\n", p
}'

# Per-stage times of the one-thread brindle run (its run.json, from the last run).
"$bin/brindle" "$source_image" "$target_image" --seed 1 --no-wait --threads 1 --export --out "$work/stages" \
  "${options[@]}" </dev/null >/dev/null 2>&1
echo
echo "| stage (one thread) | seconds |"
echo "|---|---:|"
tr -d '\n' < "$work/stages/run.json" | grep -o '"stage": *"[^"]*", *"seconds": *[-0-9.e+]*' |
  sed 's/"stage": *"\([^"]*\)", *"seconds": *\(.*\)/\1|\2/' |
  awk -F'|' '{ printf "| %s | %.3f |\n", $1, $2 }'
sed -n 's/.*"totalSeconds": *\([-0-9.e+]*\).*/| total (run.json) | \1 |/p' "$work/stages/run.json"
