#!/bin/bash
# The packet filter's cost in one run: tunnel throughput between two full
# nodes with a 100-rule filter and flow logging on, against the same two
# nodes with no filter (rounds interleaved), then the filter's layer alone
# (filter_bench), with ratios.
#
#   bench/filter/bench.sh [BUILD_DIR] [SECONDS] [ROUNDS]
#
# Needs root; builds what it measures (in BUILD_DIR, default build/).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${1:-build}
SECS=${2:-5}
ROUNDS=${3:-3}
source bench/prepare.sh
prepare "$BUILD" vintrel vintrel-devserver filter_bench
exec /usr/bin/python3 bench/filter/bench.py --build-dir "$BUILD" --seconds "$SECS" --rounds "$ROUNDS"
