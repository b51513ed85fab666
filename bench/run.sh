#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench unless BENCH_BUILD is set)
# and runs each: every program prints its rates and its ratio to its anchor.
# A "// bench-targets: target ..." line in a program's source names the other
# targets (daemons, modules) it runs, built along with it.
#   bench/run.sh [program ...]    e.g. bench/run.sh lan_server_bench
set -uo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD:-build-bench}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
fi
programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
  for src in bench/*.cpp; do programs+=("$(basename "$src" .cpp)"); done
fi
failed=0
for p in "${programs[@]}"; do
  echo "== $p"
  targets=("$p")
  # shellcheck disable=SC2207
  targets+=($(sed -n 's|^// bench-targets:||p' "bench/$p.cpp" 2>/dev/null | head -1))
  if ! log=$(cmake --build "$build" --target "${targets[@]}" 2>&1); then
    echo "$log" | tail -20
    echo "$p: build failed"
    failed=1
    continue
  fi
  start=$SECONDS
  "$build/bin/$p" || { echo "$p: failed"; failed=1; }
  echo "($p: $((SECONDS - start)) s)"
done
exit $failed
