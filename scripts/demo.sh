#!/usr/bin/env bash
# Installs what is missing, builds brindle and runs it on the bundled demo pair in a
# fresh folder (demo-run/ by default): first the original run without arguments
# (the list file, the classic matching, every picture in the folder; standard input
# is closed, so it does not wait for a key), then the accurate pair run with the
# numeric results in accurate/, scored against the pair's exact truth.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$root/demo-run}"
bin="$root/build/bin"

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" --target brindle make_demo_pair brindle-score -j"$(nproc)"

rm -rf "$out"
mkdir -p "$out"
"$bin/make_demo_pair" --out "$out" >/dev/null
cd "$out"
"$bin/brindle" </dev/null
echo "Outputs of the original run are in $out"

echo
"$bin/brindle" source.png target.png --export --out accurate
"$bin/brindle-score" accurate/dense.flo truth.flo
echo "Outputs of the accurate run are in $out/accurate; the run at a glance: $out/accurate/summary.png"
