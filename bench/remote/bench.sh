#!/bin/bash
# The remote desktop's capture path against its yardstick in one run: frames
# per second at 1080p, capture-to-viewer time and CPU per stream through a
# capture helper, the host and the mesh, beside Chromium's own screen capture
# alone on the same screen (bench/remote/bench.py says how).
#
#   bench/remote/bench.sh [BUILD_DIR] [SECONDS] [ROUNDS]
#
# Needs root; builds what it measures (in BUILD_DIR, default build/).
set -euo pipefail
cd "$(dirname "$0")/../.."

source bench/prepare.sh
run_bench bench/remote/bench.py "${1:-build}" "${2:-10}" "${3:-2}" vintrel vintrel-devserver Velmora
