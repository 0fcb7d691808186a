#!/bin/bash
# Throughput and latency of the WireGuard engine against wireguard-go and the
# bare link, in one run on one pair of network namespaces joined by a veth;
# then the floor of the kernel path any user-space tunnel takes
# (wireguard_path_floor: our TUN and UDP classes with no WireGuard state).
# The veth and our engine are measured in ROUNDS interleaved rounds (the
# order alternating) and shown as medians, with the ratio of each round:
# on a virtual machine a single run swings 10-15 %.
#
#   bench/wireguard/bench.sh [BUILD_DIR] [SECONDS] [ROUNDS]
#
# With PROFILE=DIR set, perf (Debian's linux-perf) samples both engines of
# ours during one a->b run and leaves DIR/perf.data and a text report.
#
# Needs root and Debian's wireguard-go, wireguard-tools and iperf3.
set -euo pipefail

BUILD=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
SECS=${2:-5}
ROUNDS=${3:-3}
OURS=$BUILD/internal/wireguard/tool/vintrel-wg
FLOOR=$BUILD/bench/wireguard/wireguard_path_floor
IP=/usr/sbin/ip
WG=/usr/bin/wg
WGGO=/usr/bin/wireguard-go
IPERF=/usr/bin/iperf3
PING=/usr/bin/ping
for p in "$OURS" "$FLOOR" "$WG" "$WGGO" "$IPERF" "$PING"; do
  [ -x "$p" ] || { echo "bench: $p is missing (build the project, or install wireguard-go wireguard-tools iperf3)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "bench: needs root for network namespaces" >&2; exit 1; }

TAG=wgb$$
NA=$TAG-a
NB=$TAG-b
TMP=$(mktemp -d)
cleanup() {
  for n in "$NA" "$NB"; do
    for pid in $($IP netns pids "$n" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  done
  sleep 0.3
  $IP netns del "$NA" 2>/dev/null || true
  $IP netns del "$NB" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

$IP netns add "$NA"
$IP netns add "$NB"
$IP link add va netns "$NA" type veth peer name vb netns "$NB"
$IP -n "$NA" addr add 192.168.91.1/24 dev va
$IP -n "$NB" addr add 192.168.91.2/24 dev vb
for n in "$NA" "$NB"; do $IP -n "$n" link set lo up; done
$IP -n "$NA" link set va up
$IP -n "$NB" link set vb up

ina() { $IP netns exec "$NA" "$@"; }
inb() { $IP netns exec "$NB" "$@"; }

# Gbit/s of an iperf3 TCP run from the client namespace to the server
# address, with STREAMS parallel streams (default 1); the bytes received are
# added up in $TMP/bytes.
iperf() {
  local cli=$1 srv=$2 addr=$3 streams=${4:-1}
  $IP netns exec "$srv" $IPERF -s -1 -D -p 5201 --logfile "$TMP/iperf-srv.log"
  sleep 0.3
  $IP netns exec "$cli" $IPERF -c "$addr" -p 5201 -t "$SECS" -P "$streams" -J > "$TMP/iperf.json" 2>/dev/null || { echo 0; return; }
  /usr/bin/python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))["end"]["sum_received"]
with open(sys.argv[2], "a") as f:
    f.write("%d\n" % d["bytes"])
print("%.2f" % (d["bits_per_second"] / 1e9))' "$TMP/iperf.json" "$TMP/bytes"
  sleep 0.3
}

# CPU seconds (user + system) used so far by the processes named COMM in
# both namespaces.
cpu_secs() {
  local comm=$1 total=0 pid stat
  for pid in $(for n in "$NA" "$NB"; do $IP netns pids "$n"; done); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$comm" ] || continue
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }  # the fields after the command name
    total=$((total + $(echo "$stat" | awk '{print $12 + $13}')))
  done
  /usr/bin/python3 -c 'import os,sys; print(int(sys.argv[1]) / os.sysconf("SC_CLK_TCK"))' "$total"
}

# Average round trip in ms of the last 50 of 70 pings 20 ms apart. The
# first 20 let the path settle, on every path alike: on a virtual machine
# the first wake-ups of idle virtual CPUs cost several times the later ones,
# and a tunnel's threads learn the flow's pace.
rtt() {
  local ns=$1 addr=$2
  $IP netns exec "$ns" $PING -n -c 70 -i 0.02 -W 1 "$addr" 2>/dev/null |
    awk -F'time=' '/time=/ { if (++n > 20) { s += $2; k++ } } END { if (k) printf "%.3f\n", s / k }'
}

declare -A R

# Samples our engines during one a->b run.
profile() {
  local b=$1 pids
  pids=$(for n in "$NA" "$NB"; do $IP netns pids "$n"; done | paste -sd,)
  mkdir -p "$PROFILE"
  /usr/bin/perf record -F 1999 -g -o "$PROFILE/perf.data" -p "$pids" -- sleep "$SECS" >/dev/null 2>&1 &
  local rec=$!
  iperf "$NA" "$NB" "$b" >/dev/null
  wait $rec || true
  /usr/bin/perf report -i "$PROFILE/perf.data" --no-children --sort comm,dso,sym --stdio > "$PROFILE/report.txt" 2>/dev/null || true
  echo "profile: $PROFILE/report.txt" >&2
}

# Throughput both ways, with four streams, latency, and for a tunnel the
# CPU seconds its engines (processes named COMM) spent per gigabyte moved.
measure() {
  local name=$1 a=$2 b=$3 comm=${4:-} c0 c1
  $IP netns exec "$NA" $PING -q -c 3 -i 0.2 -W 2 "$b" >/dev/null 2>&1 || true  # handshake
  if [ "$name" = ours#1 ] && [ -n "${PROFILE:-}" ]; then profile "$b"; fi
  R[$name,rtt]=$(rtt "$NA" "$b")  # on the quiet link, before the throughput runs
  : > "$TMP/bytes"
  [ -n "$comm" ] && c0=$(cpu_secs "$comm")
  R[$name,ab]=$(iperf "$NA" "$NB" "$b")
  R[$name,ba]=$(iperf "$NB" "$NA" "$a")
  R[$name,p4]=$(iperf "$NA" "$NB" "$b" 4)
  R[$name,cpu]=n/a
  if [ -n "$comm" ]; then
    c1=$(cpu_secs "$comm")
    R[$name,cpu]=$(/usr/bin/python3 -c 'import sys; c=float(sys.argv[2])-float(sys.argv[1]); b=sum(int(l) for l in open(sys.argv[3])); print("%.2f" % (c/(b/1e9)) if b else "n/a")' "$c0" "$c1" "$TMP/bytes")
  fi
  echo "measured $name: a->b ${R[$name,ab]} Gbit/s, b->a ${R[$name,ba]} Gbit/s, a->b -P 4 ${R[$name,p4]} Gbit/s," \
    "${R[$name,cpu]} CPU s/GB, ping ${R[$name,rtt]} ms" >&2
}

tunnel() {
  local kind=$1
  local ka kb
  ka=$($WG genkey)
  kb=$($WG genkey)
  echo "$ka" > "$TMP/ka"
  echo "$kb" > "$TMP/kb"
  if [ "$kind" = ours ]; then
    ina "$OURS" wgb0 > "$TMP/ours-a.log" 2>&1 &
    inb "$OURS" wgb1 > "$TMP/ours-b.log" 2>&1 &
  else
    ina env WG_PROCESS_FOREGROUND=1 $WGGO wgb0 > "$TMP/go-a.log" 2>&1 &
    inb env WG_PROCESS_FOREGROUND=1 $WGGO wgb1 > "$TMP/go-b.log" 2>&1 &
  fi
  for i in $(seq 50); do
    [ -S /var/run/wireguard/wgb0.sock ] && [ -S /var/run/wireguard/wgb1.sock ] && break
    sleep 0.1
  done
  sleep 0.2
  ina $WG set wgb0 private-key "$TMP/ka" listen-port 51820 peer "$(echo "$kb" | $WG pubkey)" \
    endpoint 192.168.91.2:51820 allowed-ips 10.91.0.2/32
  inb $WG set wgb1 private-key "$TMP/kb" listen-port 51820 peer "$(echo "$ka" | $WG pubkey)" \
    endpoint 192.168.91.1:51820 allowed-ips 10.91.0.1/32
  $IP -n "$NA" addr add 10.91.0.1/24 dev wgb0
  $IP -n "$NB" addr add 10.91.0.2/24 dev wgb1
  $IP -n "$NA" link set wgb0 mtu 1420 up
  $IP -n "$NB" link set wgb1 mtu 1420 up
}

untunnel() {
  for n in "$NA" "$NB"; do
    for pid in $($IP netns pids "$n" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  done
  for i in $(seq 50); do
    [ -z "$($IP netns pids "$NA")$($IP netns pids "$NB")" ] && break
    sleep 0.1
  done
  rm -f /var/run/wireguard/wgb0.sock /var/run/wireguard/wgb1.sock
}

# A / B to two places ("n/a" unless both are numbers).
ratio() {
  /usr/bin/python3 -c '
import sys
try:
    a, b = float(sys.argv[1]), float(sys.argv[2])
    print("%.2f" % (a / b) if b else "n/a")
except ValueError:
    print("n/a")' "$1" "$2"
}

# The median of the values after the first, to as many places as it says
# ("n/a" when none is a number).
median() {
  /usr/bin/python3 -c '
import statistics, sys
v = []
for a in sys.argv[2:]:
    try:
        v.append(float(a))
    except ValueError:
        pass
print("%.*f" % (int(sys.argv[1]), statistics.median(v)) if v else "n/a")' "$@"
}

# Our engine against the veth of the same round, round by round.
round_ratios() {
  local k=$1 i out=
  for i in $(seq "$ROUNDS"); do out+="$(ratio "${R[ours#$i,$k]}" "${R[veth#$i,$k]}") "; done
  echo "${out% }"
}

echo "WireGuard benchmark: $(nproc) cores, kernel $(uname -r), ${SECS}s per iperf3 run, $ROUNDS rounds" >&2
# Our engine stays up, idle, while the veth is measured between its rounds.
tunnel ours
for i in $(seq "$ROUNDS"); do
  if [ $((i % 2)) = 1 ]; then order="veth ours"; else order="ours veth"; fi
  for n in $order; do
    if [ "$n" = veth ]; then measure "veth#$i" 192.168.91.1 192.168.91.2
    else measure "ours#$i" 10.91.0.1 10.91.0.2 vintrel-wg; fi
  done
done
untunnel
for n in veth ours; do
  for k in ab ba p4 rtt cpu; do
    R[$n,$k]=$(median "$([ $k = rtt ] && echo 3 || echo 2)" $(for i in $(seq "$ROUNDS"); do echo "${R[$n#$i,$k]}"; done))
  done
done
tunnel go
measure wireguard-go 10.91.0.1 10.91.0.2 wireguard-go
untunnel

# The floor: a wireguard_path_floor per namespace on pf0, with the options
# given, in 10.77.0.0/24 with the engine's MTU.
floor_up() {
  ina "$FLOOR" --tun pf0 --listen 51830 --peer 192.168.91.2:51830 "$@" > "$TMP/floor-a.log" 2>&1 &
  inb "$FLOOR" --tun pf0 --listen 51830 --peer 192.168.91.1:51830 "$@" > "$TMP/floor-b.log" 2>&1 &
  for i in $(seq 50); do
    $IP -n "$NA" link show pf0 >/dev/null 2>&1 && $IP -n "$NB" link show pf0 >/dev/null 2>&1 && break
    sleep 0.1
  done
  # The floor itself sets the MTU (1420 unless told) and brings pf0 up.
  $IP -n "$NA" addr add 10.77.0.1/24 dev pf0 && $IP -n "$NB" addr add 10.77.0.2/24 dev pf0
}

# Measures the floor as NAME with the options given. Both ends count what
# they received that did not open or was not a whole packet, and say so
# when stopped: a floor that rejected anything, or did not stop cleanly,
# has its figures struck out.
floor_run() {
  local name=$1 log rejected bad=
  shift
  if floor_up "$@"; then
    measure "$name" 10.77.0.1 10.77.0.2 "$(basename "$FLOOR" | cut -c1-15)"  # comm is cut to 15 bytes
  else
    bad="pf0 did not come up"
  fi
  untunnel
  for log in "$TMP/floor-a.log" "$TMP/floor-b.log"; do
    rejected=$(awk '/ rejected [0-9]+$/ {print $NF}' "$log")
    [ -n "$rejected" ] || { bad=${bad:-"no final count in $(basename "$log")"}; continue; }
    [ "$rejected" = 0 ] || bad=${bad:-"$rejected datagrams rejected in $(basename "$log")"}
  done
  if [ -n "$bad" ]; then
    echo "bench: $name is not valid: $bad" >&2
    cat "$TMP/floor-a.log" "$TMP/floor-b.log" >&2
    for k in ab ba p4 rtt cpu; do R[$name,$k]=bad; done
  fi
  FLOORS+=("$name")
}

FLOORS=()
floor_run floor-none/2 --crypto none --threads 2
floor_run floor-none/4 --crypto none --threads 4
floor_run floor-aead/2 --crypto aead --threads 2
floor_run floor-aead/4 --crypto aead --threads 4
floor_run floor-spin/2 --crypto none --threads 2 --spin
floor_run floor-aead-spin/2 --crypto aead --threads 2 --spin

printf '\n%-18s %12s %12s %12s %10s %9s\n' "path" "a->b Gbit/s" "b->a Gbit/s" "-P 4 Gbit/s" "CPU s/GB" "ping ms"
for n in veth ours wireguard-go "${FLOORS[@]}"; do
  printf '%-18s %12s %12s %12s %10s %9s\n' "$n" "${R[$n,ab]}" "${R[$n,ba]}" "${R[$n,p4]}" "${R[$n,cpu]}" "${R[$n,rtt]}"
done
printf '\nours / wireguard-go: a->b %sx, b->a %sx, -P 4 %sx, CPU per GB %sx, ping %sx\n' \
  "$(ratio "${R[ours,ab]}" "${R[wireguard-go,ab]}")" "$(ratio "${R[ours,ba]}" "${R[wireguard-go,ba]}")" \
  "$(ratio "${R[ours,p4]}" "${R[wireguard-go,p4]}")" "$(ratio "${R[ours,cpu]}" "${R[wireguard-go,cpu]}")" \
  "$(ratio "${R[ours,rtt]}" "${R[wireguard-go,rtt]}")"
printf 'ours / veth:         a->b %sx, b->a %sx, -P 4 %sx, ping %sx\n' \
  "$(ratio "${R[ours,ab]}" "${R[veth,ab]}")" "$(ratio "${R[ours,ba]}" "${R[veth,ba]}")" \
  "$(ratio "${R[ours,p4]}" "${R[veth,p4]}")" "$(ratio "${R[ours,rtt]}" "${R[veth,rtt]}")"
printf 'ours / veth, round by round (medians above): a->b %s; b->a %s; ping %s\n' \
  "$(round_ratios ab)" "$(round_ratios ba)" "$(round_ratios rtt)"
printf '\nfloor-*: the floor of the kernel path any user-space tunnel takes here: TUN read, UDP send, UDP receive,\n'
printf 'TUN write (four copies, their system calls and the thread wake-ups), through our TUN and UDP classes with\n'
printf 'their offloads and no WireGuard state; crypto none or aead, 2 threads or 4 (pipelined), spin: never sleeps.\n'
xveth() {
  local r
  r=$(ratio "${R[$1,$2]}" "${R[veth,$2]}")
  [ "$r" = n/a ] && echo n/a || echo "${r}x"
}
printf '%-18s %12s %12s %12s %9s\n' "/ veth" "a->b" "b->a" "-P 4" "ping"
for n in ours "${FLOORS[@]}"; do
  printf '%-18s %12s %12s %12s %9s\n' "$n" "$(xveth "$n" ab)" "$(xveth "$n" ba)" "$(xveth "$n" p4)" "$(xveth "$n" rtt)"
done
