// The filter core's calls of the unix I/O layer, which its unit tests can replace.
#include "filter/fsfdio.h"
#include "filter/fsfrw.h"
#include "kernelglue/unixio_testing.h"

// Constant-initialised, so that a test may replace calls before main.
UnixCoreCalls g_unixCoreCalls = {fsf_read,          fsf_write, fsf_close,    fsf_giveBackLease,
                                 fsf_flushFileSize, fsf_flush, fsf_appriseZ, fsf_reserve};
