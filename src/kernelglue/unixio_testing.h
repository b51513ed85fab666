// Seams of the unix I/O layer: the filter core's calls it makes, which its
// unit tests replace.
#pragma once
#include <cstdint>

#include "directio/vmem.h"

struct IR;

struct UnixCoreCalls {
  int32_t (*read)(IR* ir, int64_t* position, VmemDesc* buffer, int64_t* moved);   // fsf_read
  int32_t (*write)(IR* ir, int64_t* position, VmemDesc* buffer, int64_t* moved);  // fsf_write
  int32_t (*close)(IR* ir);                                                        // fsf_close
  int32_t (*giveBackLease)(IR* ir);                                                // fsf_giveBackLease
  int32_t (*flushFileSize)(IR* ir);                                                // fsf_flushFileSize
  int32_t (*flush)(IR* ir);                                                        // fsf_flush
  int32_t (*appriseZ)(IR* ir, int64_t offset);                                     // fsf_appriseZ
  int32_t (*reserve)(IR* ir, int64_t offset, int64_t count);                       // fsf_reserve
};

// The calls the layer makes: the core's own unless a test set others.
extern UnixCoreCalls g_unixCoreCalls;
