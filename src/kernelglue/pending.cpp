// Stand-ins for calls whose real definitions are not in this tree yet; each
// fails. Nothing may rely on what they do.
#include "directio/align.h"
#include "directio/stripeio.h"
#include "directio/vmem.h"

// Direct transfers are not available: every one fails, and the filter core
// sends the file over NFS.
int32_t vmem_memcpy_cb(VmemDesc*, VmemDesc*, int32_t) { return -1; }
void directIO_getDMAsizes_cb(uint32_t* alignment, uint32_t* granularity) {
  *alignment = 512;
  *granularity = 512;
}
int32_t directIO(BlockIoRequest*) { return -1; }
void stripeio_open(int64_t) {}
void stripeio_close(int64_t) {}
