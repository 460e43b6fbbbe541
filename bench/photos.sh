#!/usr/bin/env bash
# Prints the folder of the example photos that Debian's opencv-doc package ships
# (basketball1/2.png, aloeL/R.jpg, graf1/3.png, fruits.jpg, building.jpg, ...),
# or fails with a note on how to install them. Benchmarks use the photos as
# textures of demo pairs (make_demo_pair --image); tests do not need them.
# Usage: bench/photos.sh
set -euo pipefail
folder=/usr/share/doc/opencv-doc/examples/data
if [ -f "$folder/fruits.jpg" ] && [ -f "$folder/basketball1.png" ]; then
  echo "$folder"
  exit 0
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
echo "photos.sh: the example photos are not installed ($folder);" >&2
echo "install them (Debian package opencv-doc, about 95 MB) with: bash $root/scripts/setup.sh --photos" >&2
exit 1
