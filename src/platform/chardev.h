// Client side of a kernel host's character device: open, read, write, ioctl
// and close with the system calls' meanings. On failure the result is -1 and
// errno holds the driver's value, whatever it is (negative or above the
// host's error numbers included). The driver reaches the caller's buffers
// itself, so records of any size pass as plain addresses.
//
// A descriptor serves one call at a time (calls of several threads wait for
// each other) and belongs to the process that opened it: a forked child
// opens the device again. A call interrupted by a signal handler tells the
// driver, whose interruptible wait then ends early; the call still returns
// the driver's answer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <type_traits>

// path: the device node (already moved under the path prefix).
// oflag: O_RDONLY, O_WRONLY or O_RDWR. A descriptor, or -1.
int chardev_open(const char* path, int oflag);
ssize_t chardev_read(int fd, void* buf, size_t count);
ssize_t chardev_write(int fd, const void* buf, size_t count);
// The driver's return value (0 for most commands), or -1.
int chardev_ioctl_raw(int fd, int cmd, intptr_t arg);
int chardev_close(int fd);

inline int chardev_ioctl(int fd, int cmd) { return chardev_ioctl_raw(fd, cmd, 0); }
template <class T>
inline int chardev_ioctl(int fd, int cmd, T arg) {
  if constexpr (std::is_pointer_v<T>)
    return chardev_ioctl_raw(fd, cmd, reinterpret_cast<intptr_t>(arg));
  else
    return chardev_ioctl_raw(fd, cmd, static_cast<intptr_t>(arg));
}
