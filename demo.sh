#!/usr/bin/env bash
# Brimvex on one machine: a loop-device volume with a VTOC label and ext4, the
# block-map module in the kernel host, the metadata controller with the UFS
# back end, and a client's questions: the volume's description and a file's
# map, printed next to the bytes found on the disk at the mapped blocks.
# Everything runs in a private network namespace and a temporary directory,
# and is torn down at the end.
set -euo pipefail
cd "$(dirname "$0")"
SRC=$(pwd)
# BRIMVEX_BUILD: a build directory other than build/ (it is then not built here).
B=${BRIMVEX_BUILD:-$SRC/build}

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: needs root (loop devices, mounts, a network namespace)" >&2
  exit 1
fi
if [ -z "${BRIMVEX_DEMO_NS:-}" ]; then
  if [ -z "${BRIMVEX_BUILD:-}" ]; then
    ./setup.sh   # installs what is missing, brings build/ up to date
  fi
  for f in bin/brimvexd bin/kernelhost bin/ksyms_nm bin/mdcquery lib/libufsmeta.so lib/brimvexufsmod.so; do
    if [ ! -e "$B/$f" ]; then
      echo "demo: $B/$f is missing: build $B first" >&2
      exit 1
    fi
  done
  exec unshare --net env BRIMVEX_DEMO_NS=1 "$SRC/$(basename "$0")" "$@"
fi
ip link set lo up

ROOT=$(mktemp -d /tmp/brimvex-demo-XXXXXX)
KH=""
MDC=""
cleanup() {
  [ -n "$MDC" ] && kill "$MDC" 2>/dev/null && wait "$MDC" 2>/dev/null || true
  if [ -n "$KH" ]; then
    kill -TERM "$KH" 2>/dev/null || true
    sleep 0.5
    kill -KILL "$KH" 2>/dev/null || true
    wait "$KH" 2>/dev/null || true
  fi
  bash "$SRC/tests/fixtures/rig.sh" down "$ROOT" >/dev/null 2>&1 || true
  rm -rf "$ROOT"
}
trap cleanup EXIT

echo "== the rig: disk image, loop devices, ext4 mounted at $ROOT/vol"
bash "$SRC/tests/fixtures/rig.sh" up "$ROOT" --size 64 >/dev/null
WHOLE=$(sed -n 's/^WHOLE=//p' "$ROOT/rig.state")
SLICE=$(sed -n 's/^SLICE=//p' "$ROOT/rig.state")
echo "   whole disk $WHOLE (c1t0d0s2), slice 0 $SLICE (c1t0d0s0) from 1 MiB"

echo "== kernelhost brimvexufsmod.so"
BRIMVEX_ROOT=$ROOT "$B/bin/kernelhost" "$B/lib/brimvexufsmod.so" >"$ROOT/kernelhost.log" 2>&1 &
KH=$!
for _ in $(seq 100); do
  [ -S "$ROOT/devices/pseudo/brimvexufsmod@0:character" ] && break
  sleep 0.05
done
if [ ! -S "$ROOT/devices/pseudo/brimvexufsmod@0:character" ]; then
  echo "demo: the block-map module's device did not appear:" >&2
  cat "$ROOT/kernelhost.log" >&2
  exit 1
fi

echo "== brimvexd with libufsmeta.so"
mkdir -p "$ROOT/opt/Brimvex/lib" "$ROOT/opt/Brimvex/bin"
cp "$B/lib/libufsmeta.so" "$ROOT/opt/Brimvex/lib/"
cp "$B/bin/ksyms_nm" "$ROOT/opt/Brimvex/bin/"
BRIMVEX_ROOT=$ROOT "$B/bin/brimvexd" -d -f "$ROOT/brimvexd.log" >"$ROOT/brimvexd.out" 2>&1 &
MDC=$!
sleep 1

printf 'Hello from the shared disk. Brimvex maps this file block by block.\n' >"$ROOT/vol/hello.txt"
head -c 200000 /dev/urandom >"$ROOT/vol/random.bin"
sync

echo
echo "== GetVolume $ROOT/vol"
"$B/bin/mdcquery" volume "$ROOT/vol"
echo "   sector 0 of the whole disk, bytes 32..35 (the signature):"
dd if="$WHOLE" bs=512 count=1 iflag=direct status=none | od -A d -t x1 -j 32 -N 4 | head -1 | sed 's/^/     /'

for f in /hello.txt /random.bin; do
  echo
  echo "== GetInitialMap $ROOT/vol $f"
  "$B/bin/mdcquery" map "$ROOT/vol" "$f" -d "$WHOLE" -n 64
done
echo
echo "   the same files through the controller's mount:"
for f in hello.txt random.bin; do echo "     $f:"; head -c 32 "$ROOT/vol/$f" | od -A d -t x1 | head -2 | sed 's/^/       /'; done
