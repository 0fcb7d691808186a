# Sourced by the benchmarks that run full nodes in network namespaces:
# `prepare BUILD TARGET...` checks for root, installs what is missing,
# configures BUILD if it is new and builds the targets; `run_bench SCRIPT
# BUILD SECONDS ROUNDS TARGET...` prepares and then runs the benchmark's
# Python half with those figures.
prepare() {
  local build=$1
  shift
  [ "$(id -u)" = 0 ] || { echo "bench: needs root for network namespaces" >&2; exit 1; }
  bash scripts/setup >&2
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
  fi
  cmake --build "$build" --target "$@" -- --quiet >&2
}

run_bench() {
  local script=$1 build=$2 secs=$3 rounds=$4
  shift 4
  prepare "$build" "$@"
  exec /usr/bin/python3 "$script" --build-dir "$build" --seconds "$secs" --rounds "$rounds"
}
