// The filter core's read, write, flush and close paths.
#pragma once
#include <cstdint>

struct IR;
struct VmemDesc;

// Reads at *position into the buffer; *moved bytes (0 at end of file).
int32_t fsf_read(IR* ir, int64_t* position, VmemDesc* buffer, int64_t* moved);
// Writes the buffer at *position; *moved bytes.
int32_t fsf_write(IR* ir, int64_t* position, VmemDesc* buffer, int64_t* moved);
// The close of one open; disposes of the record at the last.
int32_t fsf_close(IR* ir);
// Marks a changed size to be sent with the next transfer.
int32_t fsf_flush(IR* ir);
// Zero fill up to the write offset.
int32_t fsf_appriseZ(IR* ir, int64_t offset);
