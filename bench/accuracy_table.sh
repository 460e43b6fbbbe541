#!/usr/bin/env bash
# Accuracy of brindle and of OpenCV's optical-flow peers (DeepFlow, DIS) on demo
# pairs with exact ground truth, as one markdown table on standard output.
#
# Pairs (make_demo_pair, WIDTH x HEIGHT): rotations 0, 45, 90, 135 and 180 degrees
# at scale 1; zooms 0.5, 0.7, 1.4 and 2 at 30 degrees; the multi-motion scene; planes
# in perspective, a rotation and zoom with a JPEG target, small independent parts, an
# object in clutter (brindle with --keep-scale); and, when opencv-doc's photos are
# installed (bench/photos.sh), photo-textured pairs (a facade in perspective among
# them). Every method runs on every pair, brindle once per seed; each field is scored
# with brindle-score against truth.flo (and truth_mask.png where the pair has one), in
# the files' pixels (brindle's *_input.flo where it wrote one). The table gives, per
# pair and method, the fractions of scored pixels within 1 and 3 px (a pixel the field
# leaves unknown counts as a miss) for the worst seed and within 3 px for every seed,
# the largest mean end-point error over the pixels the field gives, the smallest
# fraction it gives, the mean seconds, and for runs that give a certainty
# (certainty.tiff) the smallest fraction of the scored pixels at certainty >= 0.5 and
# the smallest fraction of those within 3 px; then one mean row per method.
#
# Usage: bench/accuracy_table.sh [--quick] [--no-photos] [--size W H] [--seeds 'N...']
#                                [--mode 'LABEL|OPTIONS[|FIELDS]']... [--peer 'LABEL|OPTIONS']...
#                                [--only REGEX] [--keep DIR]
#   --quick       three pairs only (rotation 90, zoom 1.4, multi-motion), seed 1 only
#   --no-photos   skip the photo-textured pairs
#   --size W H    size of the rendered pairs (default 400 300; longest side <= 512,
#                 since brindle shrinks larger pairs and its field would not match)
#   --seeds 'N...'  brindle's seeds (default '1 2 3'; with --quick '1')
#   --mode MODE   a brindle mode to run instead of the default list below; repeat for
#                 several, e.g. --mode 'classic|--classic'
#   --peer PEER   a flow_peer method to run instead of the default list below; repeat
#                 for several, e.g. --peer 'homography|--method homography'
#   --only REGEX  only the pairs whose name matches REGEX (grep -E)
#   --keep DIR    keep every pair, run folder and log in DIR (default: a temporary
#                 folder, removed at the end)
# Expects a Release build in build/ with the benchmarks (flow_peer needs OpenCV's
# contrib modules: bash scripts/setup.sh). Progress goes to standard error.
set -euo pipefail

# ---------------------------------------------------------------- configuration
# brindle modes, one per entry: "LABEL|OPTIONS|FIELDS". OPTIONS are added to
# `brindle SOURCE TARGET --out DIR --seed 1 --no-wait --export`; FIELDS are the field
# files to score, in order of preference: the first one the run wrote is scored.
BRINDLE_MODES=(
  "brindle --classic|--classic|field.flo"
  "brindle --classic --steer-gradients|--classic --steer-gradients|field.flo"
  "brindle --accurate|--accurate|dense.flo"
)
DEFAULT_FIELDS="dense.flo field.flo"
# flow_peer methods: "LABEL|OPTIONS".
PEER_METHODS=(
  "DeepFlow|--method deepflow"
  "DIS medium|--method dis --preset medium"
  "SIFT + RANSAC homography|--method homography"
)
PEER_THREADS=""  # empty: OpenCV's default thread count; else flow_peer --threads N
# Demo pairs: "NAME|make_demo_pair OPTIONS|PHOTO|BRINDLE OPTIONS" (PHOTO: a file of
# bench/photos.sh's folder, used with --image; empty: the synthetic texture; BRINDLE
# OPTIONS: added to every brindle mode on this pair).
PAIRS=(
  "rotate 0|--angle 0 --scale 1|"
  "rotate 45|--angle 45 --scale 1|"
  "rotate 90|--angle 90 --scale 1|"
  "rotate 135|--angle 135 --scale 1|"
  "rotate 180|--angle 180 --scale 1|"
  "zoom 0.5, 30 deg|--angle 30 --scale 0.5|"
  "zoom 0.7, 30 deg|--angle 30 --scale 0.7|"
  "zoom 1.4, 30 deg|--angle 30 --scale 1.4|"
  "zoom 2, 30 deg|--angle 30 --scale 2|"
  "multi-motion|--scene multi|"
  "plane, tilt 35, turned 15|--scene plane --tilt 35 --angle 15|"
  "plane, tilt 60, turned 20|--scene plane --tilt 60 --angle 20|"
  "rotate 120, zoom 1.5, JPEG 30|--angle 120 --scale 1.5 --jpeg 30|"
  "small parts|--scene small-parts|"
  "object in clutter at 0.4, --keep-scale|--scene clutter||--keep-scale"
)
PHOTO_PAIRS=(
  "fruits, rotate 45|--angle 45 --scale 1|fruits.jpg"
  "building, rotate 135|--angle 135 --scale 1|building.jpg"
  "graf, zoom 0.7, 30 deg|--angle 30 --scale 0.7|graf1.png"
  "baboon, zoom 1.4, 30 deg|--angle 30 --scale 1.4|baboon.jpg"
  "basketball, multi-motion|--scene multi|basketball1.png"
  "building facade, plane tilt 60, turned 20|--scene plane --tilt 60 --angle 20|building.jpg"
  "baboon, rotate 120, zoom 1.5, JPEG 30|--angle 120 --scale 1.5 --jpeg 30|baboon.jpg"
)
QUICK_PAIRS=(
  "rotate 90|--angle 90 --scale 1|"
  "zoom 1.4, 30 deg|--angle 30 --scale 1.4|"
  "multi-motion|--scene multi|"
)
WIDTH=400
HEIGHT=300

# ---------------------------------------------------------------- options
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$root/build/bin"
quick=0
photos=1
keep=""
modes=()
peers=()
seeds=""
only=""
usage() { sed -n '18,35s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --no-photos) photos=0 ;;
    --size)
      [ $# -ge 3 ] || { echo "accuracy_table.sh: --size needs W and H" >&2; usage >&2; exit 2; }
      WIDTH="$2"; HEIGHT="$3"; shift 2 ;;
    --mode)
      [ $# -ge 2 ] || { echo "accuracy_table.sh: --mode needs a value" >&2; usage >&2; exit 2; }
      modes+=("$2"); shift ;;
    --peer)
      [ $# -ge 2 ] || { echo "accuracy_table.sh: --peer needs a value" >&2; usage >&2; exit 2; }
      peers+=("$2"); shift ;;
    --seeds)
      [ $# -ge 2 ] || { echo "accuracy_table.sh: --seeds needs a value" >&2; usage >&2; exit 2; }
      seeds="$2"; shift ;;
    --only)
      [ $# -ge 2 ] || { echo "accuracy_table.sh: --only needs a value" >&2; usage >&2; exit 2; }
      only="$2"; shift ;;
    --keep)
      [ $# -ge 2 ] || { echo "accuracy_table.sh: --keep needs a folder" >&2; usage >&2; exit 2; }
      keep="$2"; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "accuracy_table.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
if ! [[ "$WIDTH" =~ ^[0-9]+$ && "$HEIGHT" =~ ^[0-9]+$ ]] || [ "$WIDTH" -lt 64 ] || [ "$HEIGHT" -lt 64 ] ||
   [ "$WIDTH" -gt 512 ] || [ "$HEIGHT" -gt 512 ]; then
  echo "accuracy_table.sh: --size needs whole numbers 64..512" >&2
  exit 2
fi
[ ${#modes[@]} -gt 0 ] && BRINDLE_MODES=("${modes[@]}")
[ ${#peers[@]} -gt 0 ] && PEER_METHODS=("${peers[@]}")
if [ -z "$seeds" ]; then
  if [ "$quick" = 1 ]; then seeds="1"; else seeds="1 2 3"; fi
fi
for seed in $seeds; do
  [[ "$seed" =~ ^[0-9]+$ ]] || { echo "accuracy_table.sh: --seeds needs whole numbers, not '$seed'" >&2; exit 2; }
done
read -r -a seed_list <<< "$seeds"
[ ${#seed_list[@]} -gt 0 ] || { echo "accuracy_table.sh: --seeds needs at least one seed" >&2; exit 2; }

for program in brindle make_demo_pair brindle-score flow_peer; do
  if [ ! -x "$bin/$program" ]; then
    echo "accuracy_table.sh: $bin/$program is missing; build first:" >&2
    echo "  cmake -S $root -B $root/build -DCMAKE_BUILD_TYPE=Release && cmake --build $root/build -j2" >&2
    [ "$program" = flow_peer ] && echo "  (flow_peer needs libopencv-contrib-dev: bash $root/scripts/setup.sh)" >&2
    exit 1
  fi
done

if [ "$quick" = 1 ]; then
  pairs=("${QUICK_PAIRS[@]}")
else
  pairs=("${PAIRS[@]}")
  if [ "$photos" = 1 ]; then
    if photo_dir="$(bash "$root/bench/photos.sh" 2>/dev/null)"; then
      pairs+=("${PHOTO_PAIRS[@]}")
    else
      echo "accuracy_table.sh: photos not installed, photo-textured pairs skipped" \
           "(bash scripts/setup.sh --photos)" >&2
    fi
  fi
fi

if [ -n "$only" ]; then
  chosen=()
  for p in "${pairs[@]}"; do
    if grep -Eq -- "$only" <<< "${p%%|*}"; then chosen+=("$p"); fi
  done
  [ ${#chosen[@]} -gt 0 ] || { echo "accuracy_table.sh: no pair matches '$only'" >&2; exit 2; }
  pairs=("${chosen[@]}")
fi

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  work="$(cd "$keep" && pwd)"
else
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
fi

# ---------------------------------------------------------------- runs
# Results per run: "PAIR|METHOD|SEED|within1|within3|mean|covered|seconds|sure|sureRight"
# (empty values: failed; SEED "-" for the peers, which have none; empty sure values:
# no certainty).
rows=()
methods=()
for m in "${BRINDLE_MODES[@]}"; do methods+=("${m%%|*}"); done
for m in "${PEER_METHODS[@]}"; do methods+=("${m%%|*}"); done

field_value() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
now() { date +%s.%N; }
# The first two and the last two lines of a log, indented, on standard error.
log_excerpt() { awk '{ line[NR] = $0 } END { for (i = 1; i <= NR; i++) if (i <= 2 || i > NR - 2) print "    " line[i] }' "$1" >&2; }

# score FIELD PAIRDIR [CERTAINTY] -> "within1|within3|mean|covered|sure|sureRight" or
# nothing; the within fractions are of every scored pixel, those the field leaves
# unknown counting as misses; the sure values only with a certainty of the field's size
# (the certainty is in the normalised pixels: a field in other pixels has none).
score() {
  local args=("$1" "$2/truth.flo") line="" covered
  [ -f "$2/truth_mask.png" ] && args+=(--mask "$2/truth_mask.png")
  if [ -n "${3:-}" ]; then
    line="$("$bin/brindle-score" "${args[@]}" --certainty "$3" 2>/dev/null | grep '^score ' | tail -n 1)" || line=""
  fi
  if [ -z "$line" ]; then
    line="$("$bin/brindle-score" "${args[@]}" 2>/dev/null | grep '^score ' | tail -n 1)" || return 0
  fi
  [ -n "$line" ] || return 0
  covered="$(field_value covered <<< "$line")"
  awk -v a="$(field_value within1 <<< "$line")" -v b="$(field_value within3 <<< "$line")" \
      -v m="$(field_value mean <<< "$line")" -v c="$covered" -v s="$(field_value sure <<< "$line")" \
      -v r="$(field_value sureRight <<< "$line")" 'BEGIN { printf "%s|%s|%s|%s|%s|%s", a * c, b * c, m, c, s, r }'
}

index=0
for p in "${pairs[@]}"; do
  IFS='|' read -r name demo_options photo pair_options <<< "$p"
  index=$((index + 1))
  pair="$work/pair$index"
  read -r -a demo_args <<< "$demo_options"
  [ -n "$photo" ] && demo_args+=(--image "$photo_dir/$photo")
  if ! "$bin/make_demo_pair" --out "$pair" --width "$WIDTH" --height "$HEIGHT" "${demo_args[@]}" \
       >"$work/pair$index.log" 2>&1; then
    echo "accuracy_table.sh: make_demo_pair failed for '$name':" >&2
    cat "$work/pair$index.log" >&2
    exit 1
  fi

  for m in "${BRINDLE_MODES[@]}"; do
    IFS='|' read -r label options fields <<< "$m"
    [ -n "$fields" ] || fields="$DEFAULT_FIELDS"
    read -r -a mode_args <<< "$options $pair_options"
    for seed in "${seed_list[@]}"; do
      out="$pair/brindle-${label//[^A-Za-z0-9]/_}-seed$seed"
      echo "[$name] $label, seed $seed" >&2
      start=$(now)
      result="" seconds=""
      if "$bin/brindle" "$pair/source.png" "$pair/target.png" --out "$out" --seed "$seed" --no-wait --export \
           "${mode_args[@]}" </dev/null >"$out.log" 2>&1; then
        end=$(now)
        # brindle's own run time (run.json totalSeconds), else the process's wall time.
        seconds="$(sed -n 's/.*"totalSeconds": *\([-0-9.e+]*\).*/\1/p' "$out/run.json" 2>/dev/null | head -n 1)"
        [ -n "$seconds" ] || seconds="$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
        # The truth is in the files' pixels: the field carried back to them where the
        # run wrote it (the same values when the normalisation changed nothing).
        certainty=""
        [ -f "$out/certainty.tiff" ] && certainty="$out/certainty.tiff"
        for f in $fields; do
          if [ -f "$out/${f%.flo}_input.flo" ]; then result="$(score "$out/${f%.flo}_input.flo" "$pair" "$certainty")"; break; fi
          if [ -f "$out/$f" ]; then result="$(score "$out/$f" "$pair" "$certainty")"; break; fi
        done
      fi
      if [ -z "$result" ]; then
        echo "accuracy_table.sh: brindle ($label, seed $seed) gave no scorable field on '$name'; its log:" >&2
        log_excerpt "$out.log"
        rows+=("$name|$label|$seed|||||||")
      else
        IFS='|' read -r w1 w3 mean covered sure sure_right <<< "$result"
        rows+=("$name|$label|$seed|$w1|$w3|$mean|$covered|$seconds|$sure|$sure_right")
      fi
    done
  done

  for m in "${PEER_METHODS[@]}"; do
    IFS='|' read -r label options <<< "$m"
    flow="$pair/peer-${label//[^A-Za-z0-9]/_}.flo"
    read -r -a peer_args <<< "$options"
    [ -n "$PEER_THREADS" ] && peer_args+=(--threads "$PEER_THREADS")
    echo "[$name] $label" >&2
    result="" seconds=""
    if output="$("$bin/flow_peer" "${peer_args[@]}" "$pair/source.png" "$pair/target.png" "$flow" 2>"$flow.log")"; then
      seconds="$(sed -n 's/^seconds=//p' <<< "$output" | tail -n 1)"
      result="$(score "$flow" "$pair")"
    fi
    if [ -z "$result" ]; then
      echo "accuracy_table.sh: $label gave no scorable field on '$name'; its log:" >&2
      log_excerpt "$flow.log"
      rows+=("$name|$label|-|||||||")
    else
      IFS='|' read -r w1 w3 mean covered sure sure_right <<< "$result"
      rows+=("$name|$label|-|$w1|$w3|$mean|$covered|$seconds||")
    fi
  done
done

# ---------------------------------------------------------------- table
# One line per pair and method: the worst seed's figures (smallest within 1 and 3 px,
# largest mean EPE, smallest coverage; "failed" when a seed gave no field), within
# 3 px of every seed in seed order, and the mean seconds; then one mean row per method
# over the pairs, of the worst seeds, and of every run within 3 px.
printf '| pair | method | within 1 px (worst seed) | within 3 px (worst seed) | within 3 px per seed | mean EPE (px, worst) | covered (worst) | seconds (mean) | certainty >= 0.5 (worst) | of those within 3 px (worst) |\n'
printf '|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n'
printf '%s\n' "${rows[@]}" | awk -F'|' -v methods="$(printf '%s\n' "${methods[@]}")" '
  function pct(x) { return sprintf("%.1f %%", 100 * x) }
  {
    key = $1 SUBSEP $2
    if (!(key in runs)) { order[++groups] = key; pairOf[key] = $1; methodOf[key] = $2 }
    runs[key]++
    if ($4 == "") { failed[key]++; seedText[key] = seedText[key] (seedText[key] == "" ? "" : " / ") "failed"; next }
    if (!(key in w1) || $4 < w1[key]) w1[key] = $4
    if (!(key in w3) || $5 < w3[key]) w3[key] = $5
    if (!(key in epe) || $6 > epe[key]) epe[key] = $6
    if (!(key in cov) || $7 < cov[key]) cov[key] = $7
    seconds[key] += $8; done[key]++; allW3[key] += $5
    if ($9 != "") {
      if (!(key in sure) || $9 < sure[key]) sure[key] = $9
      if (!(key in sureRight) || $10 < sureRight[key]) sureRight[key] = $10
    }
    if ($3 != "-") seedText[key] = seedText[key] (seedText[key] == "" ? "" : " / ") sprintf("%.1f", 100 * $5)
  }
  END {
    for (g = 1; g <= groups; g++) {
      k = order[g]
      per = (seedText[k] == "") ? "-" : seedText[k]
      certain = (k in sure) ? pct(sure[k]) " | " pct(sureRight[k]) : "- | -"
      if (failed[k] > 0 || done[k] == 0)
        printf "| %s | %s | failed | failed | %s | failed | - | - | - | - |\n", pairOf[k], methodOf[k], per
      else
        printf "| %s | %s | %s | %s | %s | %.2f | %s | %.2f | %s |\n", pairOf[k], methodOf[k], pct(w1[k]), pct(w3[k]), per,
               epe[k], pct(cov[k]), seconds[k] / done[k], certain
    }
    count = split(methods, list, "\n")
    for (i = 1; i <= count; i++) {
      l = list[i]; n = 0; total = 0; a = b = m = c = s = all = runsDone = 0; nc = f = r = 0
      for (g = 1; g <= groups; g++) {
        k = order[g]
        if (methodOf[k] != l) continue
        total++
        if (failed[k] > 0 || done[k] == 0) continue
        n++; a += w1[k]; b += w3[k]; m += epe[k]; c += cov[k]; s += seconds[k] / done[k]
        all += allW3[k]; runsDone += done[k]
        if (k in sure) { nc++; f += sure[k]; r += sureRight[k] }
      }
      if (n == 0) { printf "| **mean** | **%s** | no run | | | | | | | |\n", l; continue }
      certain = (nc > 0) ? pct(f / nc) " | " pct(r / nc) : "- | -"
      pairs = (n == total) ? "" : sprintf(" (%d of %d pairs)", n, total)
      printf "| **mean%s** | **%s** | %s | %s | all runs: %.1f | %.2f | %s | %.2f | %s |\n", pairs, l, pct(a / n), pct(b / n),
             100 * all / runsDone, m / n, pct(c / n), s / n, certain
    }
  }'
threads="OpenCV's default threads"
[ -n "$PEER_THREADS" ] && threads="$PEER_THREADS threads"
cat <<LEGEND

$WIDTH x $HEIGHT pairs (the clutter scene's target is twice as large); brindle runs with the seeds
${seed_list[*]}, the peers (deterministic) once. Scored pixels: those whose truth is known (where
the pair has one, those of truth_mask.png), in the files' pixels. EPE: end-point error. Seconds:
brindle's own run time (run.json totalSeconds: matching and result pictures, without loading the
images or writing the exports); flow_peer's computation alone, with $threads. Certainty: of
the scored pixels the field gives, those at certainty >= 0.5 (certainty.tiff) and the fraction of
them within 3 px, where the field is scored in the normalised pixels.
LEGEND
