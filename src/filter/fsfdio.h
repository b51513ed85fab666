// The filter core's direct transfer of a file range: map coverage, the
// engine call and the retry policy on its results.
#pragma once
#include <cstdint>

#include "directio/vmem.h"
#include "lan/results.h"

struct IR;

constexpr int32_t FSF_OP_READ = 0;
constexpr int32_t FSF_OP_WRITE = 1;

// 0 with the position advanced and the bytes moved; else an error with bytes
// moved -1.
[[nodiscard]] int32_t fsf_directIO(int32_t op, IR* ir, int64_t* position, VmemDesc* data,
                                   int64_t* moved);
// Makes the map's allocation cover a write of count bytes at offset before it
// is accepted anywhere but on the disk (the line cache): 0, or why the MDC
// gave no room (-332 when the volume is full).
[[nodiscard]] int32_t fsf_reserve(IR* ir, int64_t offset, int64_t count);
// One attempt with its internal retries; moved holds the bytes of the attempt.
[[nodiscard]] int32_t fsf_directIO_Prim(int32_t op, IR* ir, int64_t* position, VmemDesc* data,
                                        int64_t* moved);
// The engine's log function: writes at the current level, so always shown.
void sanos_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
