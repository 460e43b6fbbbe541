#!/usr/bin/env bash
# Installs what building and testing brindle needs, with Debian's packages.
# Quick and quiet when everything is present. Needs root (or sudo) only when
# something is missing.
#
#   bash scripts/setup.sh            build, tests, benchmarks, the flow peers, the
#                                    Python module (for Debian's /usr/bin/python3) and
#                                    the headless browser of view.html's tests
#   bash scripts/setup.sh --photos   also opencv-doc (about 95 MB), whose example
#                                    photos bench/accuracy_table.sh uses when present
set -euo pipefail

packages=(g++ cmake make pkg-config libopencv-dev libopencv-contrib-dev libtiff-dev libgtest-dev googletest
          nlohmann-json3-dev libzip-dev
          libbenchmark-dev faketime bc valgrind
          python3-dev python3-numpy python3-pytest python3-pybind11 python3-opencv
          chromium chromium-driver python3-selenium)

for arg in "$@"; do
  case "$arg" in
    --photos) packages+=(opencv-doc) ;;
    -h|--help)
      sed -n '2,10s/^# \{0,1\}//p' "$0"
      exit 0 ;;
    *)
      echo "setup.sh: unknown option '$arg' (known: --photos)" >&2
      exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
