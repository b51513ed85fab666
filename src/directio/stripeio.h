// Parallel stripe I/O: the per-process thread pools.
#pragma once
#include <cstdint>

// Takes a reference on the process's pool (made when there is none and
// parallel I/O is on).
void stripeio_open(int64_t pid);
// Drops one reference on the process's pool.
void stripeio_close(int64_t pid);
