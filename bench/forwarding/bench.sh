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

BUILD=${1:-build}
SECS=${2:-5}
ROUNDS=${3:-3}
source bench/prepare.sh
prepare "$BUILD" vintrel vintrel-devserver
exec /usr/bin/python3 bench/forwarding/bench.py --build-dir "$BUILD" --seconds "$SECS" --rounds "$ROUNDS"
