// File sizing on the controller's file system: growth (sparse, or by zeros
// under WRITEFILL) and the trim when a file's last lease ends.
#pragma once
#include <cstdint>

#include "ufsmeta/tables.h"

enum : int64_t { UFS_GROW_CHUNK = 1048576 };

struct ZeroChunk {
  int64_t offset;
  int64_t length;
};

// The writes that grow a file from `from` to `to` bytes by zeros, one at a
// time: the first ends at the next multiple of 1 MiB above `from` (or at
// `to`), the others are 1 MiB, the last ends at `to`.
class ZeroChunks {
 public:
  ZeroChunks(int64_t from, int64_t to) : at_(from), to_(to) {}
  // The next write; false when there is none left.
  bool next(ZeroChunk* out);

 private:
  int64_t at_;
  int64_t to_;
};

// Sets the size on disk of path to newSize: 0 or -1. With bound, the file
// opened must still be the record's file. A growth beyond the file system's
// free space or its largest file is refused (-1) before the file is touched.
// A trim or a growth by zeros is synced unless sync is false.
int sizeFile(const char* path, int64_t newSize, const FILENODE* bound, bool sync = true);

// Gives back what a failed request of the record grew: trims the file to
// where that growth began (never below what clients reported).
void sizing_giveBackFailedRequest(FILENODE* f);

// While the file holds more on disk than its size (a growth of this run not
// given back, or of an earlier run), that size is kept with the file,
// durably, so that a later run of the back end knows the file's logical size;
// once the size on disk is settled it is removed. Synced unless sync is
// false (a commit that follows carries it; until a synced call, the record
// remembers it is owed). 0, or -1 when it could not be written or synced.
int sizing_keepSize(FILENODE* f, bool sync = true);
// The size kept with the open file while its size on disk is still diskSize
// (the one it was kept for), or -1.
int64_t sizing_keptSize(int fd, int64_t diskSize);
