// File sizing on the controller's file system: growth (sparse, or by zeros
// under WRITEFILL) and the trim when a file's last lease ends.
#pragma once
#include <cstdint>
#include <vector>

#include "ufsmeta/tables.h"

enum : int64_t { UFS_GROW_CHUNK = 1048576 };

struct ZeroChunk {
  int64_t offset;
  int64_t length;
};

// The writes that grow a file from `from` to `to` bytes by zeros: the first
// ends at the next multiple of 1 MiB above `from` (or at `to`), the others
// are 1 MiB, the last ends at `to`.
std::vector<ZeroChunk> sizing_zeroChunks(int64_t from, int64_t to);

// Sets the size on disk of path to newSize: 0 or -1. With bound, the file
// opened must still be the record's file.
int sizeFile(const char* path, int64_t newSize, const FILENODE* bound);
