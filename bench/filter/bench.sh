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

source bench/prepare.sh
run_bench bench/filter/bench.py "${1:-build}" "${2:-5}" "${3:-3}" vintrel vintrel-devserver filter_bench
