#!/usr/bin/env bash
# Installs what is missing, builds brindle and runs it on the bundled demo pair in a
# fresh folder (demo-run/ by default). Standard input is closed, so the run does
# not wait for a key at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$root/demo-run}"

bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" --target brindle make_demo_pair brindle-score -j"$(nproc)"

rm -rf "$out"
mkdir -p "$out"
"$root/build/bin/make_demo_pair" --out "$out" >/dev/null
cd "$out"
"$root/build/bin/brindle" </dev/null
echo "Outputs are in $out"
