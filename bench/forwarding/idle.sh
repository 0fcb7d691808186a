#!/bin/bash
# Resident memory and threads of an exit node with many idle connections
# through it (before, idle, idle again after one exchange each, closed).
#
#   bench/forwarding/idle.sh [BUILD_DIR] [CONNECTIONS]
#
# Needs root; builds what it measures (in BUILD_DIR, default build/).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${1:-build}
CONNS=${2:-1024}
source bench/prepare.sh
prepare "$BUILD" vintrel vintrel-devserver
exec /usr/bin/python3 bench/forwarding/idle.py --build-dir "$BUILD" --connections "$CONNS"
