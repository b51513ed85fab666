// A stand-in for the unix I/O layer under the vnode hooks: records every call
// and makes a record for opens of files under a chosen path prefix.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct FakeUnixCall {
  std::string op;   // "open", "read", "write", "close", "flush", "sync", "closeflush"
  std::string path;
  int64_t offset = 0;
  int64_t length = 0;
  uint32_t addrSpace = 0;
  int32_t mode = 0;
  int64_t size = 0;
};

struct FakeUnix {
  std::string fusedPrefix;      // opens of paths under it get a record
  int32_t ioResult = 0;         // unix_read / unix_write result
  int64_t shortBy = 0;          // bytes a successful transfer leaves unmoved
  int32_t closeResult = 0;
  int32_t syncResult = 0;       // unix_sync / unix_closeFlush result
  bool passThrough = false;     // move the bytes through the file system's own operations
  bool exclude = false;         // opens are declined (as EXCLUDE does): counted on no record
  std::vector<FakeUnixCall> calls;
  int count(const std::string& op) const;
};

FakeUnix& fakeUnix();
