// Read, write and close of a fused file: lazy maps, lease renewal, size
// updates to the MDC, zero fill, end-of-file handling, the ONFAIL rule, the
// last close, and the ghost file's command transfers.
#pragma once
#include <cstdint>

#include "directio/vmem.h"

struct IR;

constexpr int32_t GHOST_COMMAND_MAX = 1023;  // bytes of one ghost command
constexpr int32_t GHOST_REPLY_BYTES = 2048;

// 0 (bytes moved 0 at end of file) or an error.
[[nodiscard]] int32_t fsf_read(IR* ir, int64_t* position, VmemDesc* data, int64_t* moved);
[[nodiscard]] int32_t fsf_write(IR* ir, int64_t* position, VmemDesc* data, int64_t* moved);
// 0 or the error of the final size or Close message; disposes of the record
// at its last close.
[[nodiscard]] int32_t fsf_close(IR* ir);
// Gives the record's lease back as its last close would (the final size
// with it) while the record lives on: its next transfer takes a new lease.
// 0 or the error of the size or Close message.
[[nodiscard]] int32_t fsf_giveBackLease(IR* ir);
// Renews the lease when less than RENEW is left: 0 or the renewal's error.
// A reader whose lease the controller ended or no longer renews drops the
// map and asks for it again (*askedAgain 1 when given); without a new map the record goes
// over NFS (-359, the forced-onto-NFS status).
int32_t fsf_renewIfDue(IR* ir, int* askedAgain);
// Makes the next transfer send the size when the MDC's differs; 0.
int32_t fsf_flush(IR* ir);
// Sends the glue's file size to the MDC.
[[nodiscard]] int32_t fsf_setSize(IR* ir, const char* why);
[[nodiscard]] int32_t fsf_flushFileSize(IR* ir);
// Writes zeros from the largest size this open set up to offset (ZFILL).
[[nodiscard]] int32_t fsf_appriseZ(IR* ir, int64_t offset);
// A truncation that lengthens the file: the bytes from what was written up
// to size become zeros on the disk (ZFILL), whatever it held there; a
// failure follows ONFAIL.
[[nodiscard]] int32_t fsf_extendZeroed(IR* ir, int64_t size);
// The ghost file's command transfers of one open, whose reply waits in
// *reply (null when none; freed by the read that takes it, or by the open's
// close). Only root commands the module: -1 for anyone else.
[[nodiscard]] int32_t ghost_read(char** reply, VmemDesc* data, int64_t* moved);
[[nodiscard]] int32_t ghost_write(char** reply, VmemDesc* data, int64_t* moved);
