// Direct-I/O advice of an open file, and the transfers made under it.
#pragma once
#include <sys/types.h>

#include <cstddef>

constexpr int DIRECTIO_OFF = 0;
constexpr int DIRECTIO_ON = 1;

// Asks that the file's data move directly between the caller's buffers and
// the device (DIRECTIO_ON), or through the cache again (DIRECTIO_OFF).
// 0, or -1 with errno set when the file cannot take the advice.
int directio(int fd, int advice);

// read and write under the advice: a transfer the device cannot take
// directly (buffer, length or file offset off its alignment) goes through
// the cache instead, as advice allows. Results and errno as read/write.
ssize_t directio_read(int fd, void* buf, size_t n);
ssize_t directio_write(int fd, const void* buf, size_t n);
