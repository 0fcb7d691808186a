#!/bin/bash
# Throughput through an exit node in one run: iperf3 from a client through
# the exit node's forwarding stack to a host on the internet, against the
# same two machines with plain kernel forwarding and masquerading in the
# exit node's namespace (rounds interleaved), with the ratio.
#
#   bench/forwarding/bench.sh [BUILD_DIR] [SECONDS] [ROUNDS]
#
# Needs root; builds what it measures (in BUILD_DIR, default build/).
set -euo pipefail
cd "$(dirname "$0")/../.."

source bench/prepare.sh
run_bench bench/forwarding/bench.py "${1:-build}" "${2:-5}" "${3:-3}" vintrel vintrel-devserver
