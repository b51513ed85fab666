// Stripe I/O thread pools, one per process.
#pragma once
#include <cstdint>

// Drops one reference on the process's pool.
void stripeio_close(int pid);
