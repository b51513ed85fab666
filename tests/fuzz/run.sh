#!/usr/bin/env bash
# Runs every built fuzz target of BUILD_DIR for SECONDS each on a copy of its
# seed corpus (tests/fuzz/corpus/<name without fuzz_>/). Fails on any crash,
# sanitizer report or missing target.
set -uo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build=$(cd "$1" && pwd) || exit 2
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)

shopt -s nullglob
targets=("$build"/bin/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/bin" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

failed=0
for exe in "${targets[@]}"; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  short=${name#fuzz_}
  corpus="$work/corpus-$short"
  mkdir -p "$corpus" "$work/artifacts-$short"
  if [ -d "$here/corpus/$short" ]; then
    cp -r "$here/corpus/$short/." "$corpus/"
  fi
  log="$work/$name.log"
  echo "-- $name for ${seconds}s ($(ls "$corpus" | wc -l) seeds)"
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts-$short/" "$corpus" >"$log" 2>&1
  rc=$?
  if [ $rc -ne 0 ] || grep -qE "runtime error:|ERROR: (Address|Leak|Undefined)Sanitizer|==[0-9]+==ERROR" "$log"; then
    echo "FAIL $name (exit $rc)"
    grep -m1 -B2 -A30 -E "runtime error:|ERROR:|deadly signal" "$log" || tail -40 "$log"
    for a in "$work/artifacts-$short"/*; do
      echo "artifact: $(basename "$a") ($(od -An -tx1 -N64 "$a" | tr -s ' ' | head -c 200))"
    done
    failed=1
  else
    grep -E "^stat::number_of_executed_units|^Done" "$log" | tr '\n' ' '
    echo
    echo "ok   $name"
  fi
done
exit $failed
