// No disks: every transfer fails.
#include "directio/blockio.h"

int32_t blockio_doIO_cb(BlockIoRequest*, FSMapInfo*) { return -1; }
