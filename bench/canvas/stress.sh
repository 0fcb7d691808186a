#!/bin/bash
# How often the app window's page dies while it draws two decoded video
# streams into one 2D canvas, several windows at once, optionally beside
# stress-ng (bench/canvas/stress.py says how).
#
#   bench/canvas/stress.sh [BUILD_DIR] [SECONDS] [COPIES] [--load] [--binary PATH ...]
#
# Each --binary is measured in turn (default: BUILD_DIR's Velmora), so a
# copy of an older build compares with the current one.
# Needs root; builds what it measures (in BUILD_DIR, default build/).
set -euo pipefail
cd "$(dirname "$0")/../.."

source bench/prepare.sh
build=${1:-build}
prepare "$build" Velmora
if [[ " $* " == *" --load "* ]] && ! command -v stress-ng >/dev/null; then
  apt-get install -y stress-ng >&2
fi
exec /usr/bin/python3 bench/canvas/stress.py --build-dir "$build" --seconds "${2:-120}" --copies "${3:-3}" "${@:4}"
