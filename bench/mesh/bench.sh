#!/bin/bash
# The full node against its yardsticks in one run: throughput and latency
# through `vintrel daemon` vs wireguard-go vs the bare underlay, time from
# `vintrel up` to the first ping reply, resident memory idle and under load,
# then the WireGuard engine benchmark (bench/wireguard/bench.sh), map
# application for 500 peers (bench/engine) and the engine's memory after a
# datagram flood and a 20,000-peer map (bench/memory), with ratios.
#
#   bench/mesh/bench.sh [BUILD_DIR] [SECONDS] [ROUNDS]
#
# Needs root; builds what it measures (in BUILD_DIR, default build/).
set -euo pipefail
cd "$(dirname "$0")/../.."

source bench/prepare.sh
run_bench bench/mesh/bench.py "${1:-build}" "${2:-5}" "${3:-3}" vintrel vintrel-devserver vintrel-wg wireguard_path_floor engine_apply_bench memory_bench
