#!/bin/bash
# The node's resolver against dnsmasq serving the same names, under dnsperf,
# in one run on the loopback of a private network namespace.
#
#   bench/dns/bench.sh [BUILD_DIR] [SECONDS] [CLIENTS]
#
# Needs root (for the namespace) and Debian's dnsperf and dnsmasq-base.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-$HERE/../../build}
[ "$(id -u)" = 0 ] || { echo "bench: needs root for a network namespace" >&2; exit 1; }
exec /usr/bin/unshare --net -- /bin/sh -c '/usr/sbin/ip link set lo up && exec /usr/bin/python3 "$0" "$@"' \
  "$HERE/bench.py" --build-dir "$BUILD" --seconds "${2:-10}" --clients "${3:-4}"
