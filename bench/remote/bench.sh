#!/bin/bash
# The remote desktop's capture path against its yardstick in one run: frames
# per second at 1080p, capture-to-viewer time and CPU per stream through a
# capture helper, the host and the mesh, beside Chromium's own screen capture
# alone on the same screen (bench/remote/bench.py says how).
#
#   bench/remote/bench.sh [BUILD_DIR] [SECONDS] [ROUNDS] [SCREEN]
#
# SCREEN is the screen the viewer shows: 1 (default) the second, beside the
# main screen's paused helper; 0 the main one, with one helper.
#
# Needs root; builds what it measures (in BUILD_DIR, default build/).
set -euo pipefail
cd "$(dirname "$0")/../.."

source bench/prepare.sh
prepare "${1:-build}" vintrel vintrel-devserver Velmora
exec /usr/bin/python3 bench/remote/bench.py --build-dir "${1:-build}" --seconds "${2:-10}" --rounds "${3:-2}" \
  --screen "${4:-1}"
