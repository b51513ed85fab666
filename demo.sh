#!/usr/bin/env bash
# Brimvex on one machine, both hosts: a loop-device volume with a VTOC label
# and ext4 on the controller, which runs the block-map module in its kernel
# host, brimvexd with the UFS back end and an NFS server; a client host that
# mounts the volume over NFS through its kernel host, loads the client module,
# runs the helper daemon and fuses the mount. Ordinary programs then write and
# read files through the fused mount: the bytes move on the shared disk
# directly, and are found there at the mapped blocks and through NFS. Then the
# fused copy beside the same copy over plain NFS, and the NFS fallback taking
# over when the direct path fails. Everything lives in network namespaces and
# a temporary directory, and is torn down at the end.
set -euo pipefail
cd "$(dirname "$0")"
SRC=$(pwd)
# BRIMVEX_BUILD: a build directory other than build/ (it is then not built here).
B=${BRIMVEX_BUILD:-$SRC/build}

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: needs root (loop devices, mounts, network namespaces, FUSE)" >&2
  exit 1
fi
if [ -z "${BRIMVEX_BUILD:-}" ]; then
  ./setup.sh   # installs what is missing, brings build/ up to date
fi
for f in bin/brimvexd bin/kernelhost bin/kmount bin/ksyms_nm bin/mdcquery bin/brimvexfs bin/Brimvexconfig \
         lib/libufsmeta.so lib/brimvexufsmod.so lib/brimvexfsmod.so; do
  if [ ! -e "$B/$f" ]; then
    echo "demo: $B/$f is missing: build $B first" >&2
    exit 1
  fi
done

STACK="$SRC/tests/fixtures/clientstack.sh"
ROOT=$(mktemp -d /tmp/brimvex-demo-XXXXXX)
cleanup() {
  bash "$STACK" down "$ROOT" >/dev/null 2>&1 || true
  rm -rf "$ROOT"
}
trap cleanup EXIT

client() { bash "$STACK" run-client "$ROOT" "$@"; }
controller() { bash "$STACK" run-controller "$ROOT" "$@"; }
st() { sed -n "s/^$1=//p" "$ROOT/stack.state" | tail -n 1; }

echo "== the two hosts: controller (volume, kernel host + brimvexufsmod, brimvexd, NFS server)"
echo "   and client (kernel host + brimvexfsmod, NFS mount, brimvexfs)"
bash "$STACK" up "$ROOT" --build "$B" --size 640 --guard $$ >/dev/null
MNT=$(st MNT)
CLI=$(st CLI_ROOT)
WHOLE=$(st WHOLE)
CFG=$CLI/opt/Brimvex/bin/Brimvexconfig
echo "   shared disk $WHOLE: the controller's volume $ROOT/vol (ext4 on slice 0)"
echo "   the client's NFS mount $(st SPECIAL) at $MNT"

echo
echo "== Brimvexconfig FUSE $MNT"
client "$CFG" FUSE "$MNT"
echo "   fused mounts: $(client "$CFG" FUSE)"

echo
echo "== ordinary programs through the fused mount"
head -c $((8 << 20)) /dev/urandom >"$ROOT/source.bin"
client cp "$ROOT/source.bin" "$MNT/copied.bin"
client dd if=/dev/urandom of="$MNT/dd.bin" bs=1M count=16 oflag=direct status=none
printf 'Hello from the client, written directly on the shared disk.\n' >"$ROOT/hello.txt"
client cp "$ROOT/hello.txt" "$MNT/hello.txt"
echo "   cp 8 MiB, dd 16 MiB, cp of a line of text: done"
client cmp "$ROOT/source.bin" "$MNT/copied.bin" && echo "   read back through the fused mount: the same bytes"
cmp "$ROOT/source.bin" "$ROOT/vol/copied.bin" && echo "   read through the controller's own mount: the same bytes"
client "$CFG" VSTATS | grep -E '^(Fused|Unfused):' | sed 's/^/   /'

echo
echo "== hello.txt on the shared disk, at the blocks the controller maps"
controller "$B/bin/mdcquery" map "$ROOT/vol" /hello.txt -d "$WHOLE" -n 64 | sed 's/^/   /'

echo
echo "== throughput: 256 MiB written and read back with dd (1 MiB, O_DIRECT)"
rate() { # dd's last line: the rate
  sed -n 's/.*, \([0-9.,]* [kMG]*B\/s\)$/\1/p' | tail -n 1
}
sync; echo 3 >/proc/sys/vm/drop_caches
W=$(client dd if=/dev/zero of="$MNT/big.bin" bs=1M count=256 oflag=direct 2>&1 | rate)
sync; echo 3 >/proc/sys/vm/drop_caches
R=$(client dd if="$MNT/big.bin" of=/dev/null bs=1M iflag=direct 2>&1 | rate)
echo "   fused:     write $W, read $R"
client "$CFG" UNFUSE "$MNT" >/dev/null
sync; echo 3 >/proc/sys/vm/drop_caches
W=$(client dd if=/dev/zero of="$MNT/big2.bin" bs=1M count=256 oflag=direct 2>&1 | rate)
sync; echo 3 >/proc/sys/vm/drop_caches
R=$(client dd if="$MNT/big2.bin" of=/dev/null bs=1M iflag=direct 2>&1 | rate)
echo "   plain NFS: write $W, read $R"
client rm -f "$MNT/big.bin" "$MNT/big2.bin"
client "$CFG" FUSE "$MNT" >/dev/null

echo
echo "== the direct path fails: the controller's daemon stops, NFS takes over"
client "$CFG" LAN 1 2 5501 >/dev/null   # give up on a silent controller after 2 s
kill -STOP "$(st CTL_MDC)"
client dd if="$ROOT/source.bin" of="$MNT/fallback.bin" bs=1M status=none
kill -CONT "$(st CTL_MDC)"
client "$CFG" LAN 15 20 5501 >/dev/null
cmp "$ROOT/source.bin" "$ROOT/vol/fallback.bin" && echo "   written while the MDC was silent: the bytes reached the volume over NFS"
client cmp "$ROOT/source.bin" "$MNT/fallback.bin" && echo "   and read back through the mount"

echo
echo "== tearing down"
