// What the back end knows of one file's sizes while its record lives: the
// logical size, what the back end grew on disk, and the sizes clients reported.
#pragma once
#include <cstdint>

// Invariant: grownTo < 0 exactly when the back end has no growth of the file
// outstanding, and then sizeBeforeGrowth < 0; otherwise the back end last set
// the size on disk to grownTo, up from sizeBeforeGrowth (< grownTo), and no
// trim of the file ever goes below floor() = the largest of the logical size,
// sizeBeforeGrowth and largestReported (every size a client reported, never
// lowered). requestBase >= 0 only between a growth and the map of the same
// request: the size on disk before that growth.
struct FileGrowth {
  int32_t sizeKnown;
  int64_t size;  // the logical size, valid once sizeKnown
  int64_t sizeBeforeGrowth;
  int64_t grownTo;
  int64_t largestReported;
  int64_t requestBase;
  int64_t adoptedDisk;  // size on disk of an adopted kept size, else -1

  // Nothing known, nothing grown.
  void reset();
  // The map's fileSize for a file whose size on disk is diskSize; the first
  // call fixes the logical size (the size before any growth of ours).
  int64_t learn(int64_t diskSize);
  // A record made afresh for a file that an earlier run of the back end grew
  // to diskSize and did not trim back, its logical size `recorded` (kept with
  // the file): that becomes the logical size. What the earlier run grew is
  // never given back by this one (clients of that run may still write there).
  // Ignored once anything is known.
  void adopt(int64_t recorded, int64_t diskSize);
  // The size to keep with the file while its size on disk is diskSize, or
  // -1 when none is to be kept.
  int64_t sizeToKeep(int64_t diskSize) const;
  // A client's logical size.
  void report(int64_t logical);
  // The back end set the size on disk from `before` to `after` (> before).
  void grew(int64_t before, int64_t after);
  // The lowest size a trim may leave.
  int64_t floor() const;
  // Size to trim to when the last lease ends and the size on disk is
  // diskSize; -1 when nothing is to be given back.
  int64_t unlockTarget(int64_t diskSize) const;
  // Size to trim to when the request whose growth began at requestBase
  // failed (requestBase is then cleared); -1 when nothing is to be given back.
  int64_t takeFailedRequest(int64_t diskSize);
  // The size on disk is now `size` after a trim of ours.
  void trimmed(int64_t size);
};
