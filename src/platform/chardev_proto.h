// Frames between the character-device client library and the kernel host:
// one request and one answer per call, plus a cancel frame for a call whose
// caller was interrupted. Both ends are built together for one machine.
#pragma once
#include <cstdint>
#include <string>

constexpr uint32_t CHARDEV_MAGIC = 0x44435642;  // "BVCD"

enum ChardevOp : uint32_t {
  CHARDEV_OPEN = 1,    // arg: open(2) flags
  CHARDEV_CLOSE = 2,
  CHARDEV_READ = 3,    // addr, len: the caller's buffer; offset
  CHARDEV_WRITE = 4,
  CHARDEV_IOCTL = 5,   // arg: command; addr: argument
  CHARDEV_CANCEL = 6,  // seq: the call that was interrupted
};

struct ChardevRequest {
  uint32_t magic;
  uint32_t op;
  uint64_t seq;
  int64_t arg;
  uint64_t addr;
  uint64_t len;
  int64_t offset;
};
static_assert(sizeof(ChardevRequest) == 48);

struct ChardevAnswer {
  uint32_t magic;
  int32_t error;  // the driver's value; 0 for success
  uint64_t seq;
  int64_t value;  // bytes moved, or the ioctl's return value
};
static_assert(sizeof(ChardevAnswer) == 24);

// A socket path short enough for sockaddr_un: paths too long are reached
// through an open descriptor of their directory ("/proc/self/fd/N/name");
// *dirfd is then that descriptor (to be closed by the caller), else -1.
std::string chardev_sockpath(const std::string& path, int* dirfd);
