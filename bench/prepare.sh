# Sourced by the benchmarks that run full nodes in network namespaces:
# `prepare BUILD TARGET...` checks for root, installs what is missing,
# configures BUILD if it is new and builds the targets.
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
