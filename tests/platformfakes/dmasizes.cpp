/*
 * Reports 512 bytes for both sizes, with no device asked.
 */
#include "directio/vmem.h"

void directIO_getDMAsizes_cb(uint32_t* alignment, uint32_t* granularity) {
  *alignment = 512;
  *granularity = 512;
}
