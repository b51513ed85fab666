/*
 * Tracks a file whose disk size was grown past its logical size and works out where to cut it
 * back. Growths and reports update the record, and the queries compare the current disk size with
 * the recorded one. A mismatch means someone else changed the file, and the answer is then -1, as
 * it is when nothing would be cut.
 */
#include "ufsmeta/growth.h"

#include <algorithm>

void FileGrowth::reset() {
  sizeKnown = 0;
  size = 0;
  sizeBeforeGrowth = -1;
  grownTo = -1;
  largestReported = -1;
  requestBase = -1;
  adoptedDisk = -1;
}

int64_t FileGrowth::learn(int64_t diskSize) {
  if (!sizeKnown) {
    // A size first learned after a growth of ours is the one before it.
    size = grownTo >= 0 && diskSize == grownTo ? sizeBeforeGrowth : diskSize;
    sizeKnown = 1;
  }
  return size;
}

void FileGrowth::adopt(int64_t recorded, int64_t diskSize) {
  if (sizeKnown || grownTo >= 0 || recorded < 0 || recorded >= diskSize) return;
  size = recorded;
  sizeKnown = 1;
  largestReported = std::max(largestReported, recorded);
  adoptedDisk = diskSize;
}

int64_t FileGrowth::sizeToKeep(int64_t diskSize) const {
  int64_t keep = -1;
  if (grownTo >= 0 && diskSize == grownTo) {
    keep = floor();
  } else if (adoptedDisk >= 0 && diskSize == adoptedDisk) {
    keep = std::max(size, largestReported);
  }
  return keep < diskSize ? keep : -1;
}

void FileGrowth::report(int64_t logical) {
  size = logical;
  sizeKnown = 1;
  largestReported = std::max(largestReported, logical);
}

// Growths 100 to 200 and 200 to 300 in a row keep sizeBeforeGrowth at 100, while requestBase
// becomes 200.
void FileGrowth::grew(int64_t before, int64_t after) {
  // A size changed by someone else since our last growth starts anew.
  if (grownTo < 0 || before != grownTo) sizeBeforeGrowth = before;
  grownTo = after;
  requestBase = before;
}

// The least size a cut may leave; unknown parts are -1 and drop out of the maximum.
int64_t FileGrowth::floor() const {
  int64_t f = std::max(sizeBeforeGrowth, largestReported);
  return sizeKnown ? std::max(f, size) : f;
}

int64_t FileGrowth::unlockTarget(int64_t diskSize) const {
  // Only what we grew, and only while nobody changed the size since.
  if (!sizeKnown || grownTo < 0 || diskSize != grownTo) return -1;
  const int64_t target = floor();
  return target < diskSize ? target : -1;
}

int64_t FileGrowth::takeFailedRequest(int64_t diskSize) {
  const int64_t base = requestBase;
  // Cleared first, so one failed request is undone at most once.
  requestBase = -1;
  if (base < 0 || grownTo < 0 || diskSize != grownTo) return -1;
  const int64_t target = std::max(base, floor());
  return target < diskSize ? target : -1;
}

void FileGrowth::trimmed(int64_t to) {
  if (grownTo < 0) return;
  // Cut back to the size before growth or below, nothing of the growth is left to track.
  if (to <= sizeBeforeGrowth) {
    grownTo = sizeBeforeGrowth = -1;
  } else {
    grownTo = to;
  }
}
