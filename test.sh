#!/usr/bin/env bash
# Runs every test: the sanitizer and i386 builds' unit tests, the lock
# annotations of the filter core, the fuzz targets,
# then the whole suite of the normal build, ending with ctest's summary.
set -uo pipefail
cd "$(dirname "$0")"
./setup.sh || exit 1

jobs=$(nproc)
failed=0

build_variant() { # dir, cmake options...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null || return 1
  cmake --build "$dir" -j"$jobs"
}

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
if build_variant build-asan -DCMAKE_BUILD_TYPE=Debug -DBRIMVEX_SANITIZE=ON; then
  # With the leak check: what lives until the process ends stays reachable.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan -L unit -j"$jobs" --output-on-failure --timeout 300 || failed=1
else
  failed=1
fi

echo "== unit tests of the i386 build"
if build_variant build-m32 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIMVEX_M32=ON; then
  ctest --test-dir build-m32 -L unit -j"$jobs" --output-on-failure --timeout 300 || failed=1
else
  failed=1
fi

echo "== lock annotations of the filter core (clang -Wthread-safety)"
printf '%s\n' src/filter/*.cpp | xargs -P"$jobs" -n4 clang++ -std=c++20 -fsyntax-only \
  -Wthread-safety -Werror -D_GNU_SOURCE -D_FILE_OFFSET_BITS=64 -Isrc || failed=1

if [ -d tests/fuzz ]; then
  echo "== fuzz targets"
  if build_variant build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIMVEX_FUZZ=ON \
       -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++; then
    tests/fuzz/run.sh build-fuzz "${FUZZ_SECONDS:-30}" || failed=1
  else
    failed=1
  fi
fi

echo "== all tests of the normal build"
ctest --test-dir build -j"$jobs" --output-on-failure --timeout 600 || failed=1
exit $failed
