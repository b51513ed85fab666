// The file size the glue keeps for each open record.
#include "filter/callbacks.h"
#include "filter/fsfcore.h"

int64_t fsf_getFileSize_cb(IR* ir) { return ir == nullptr ? 0 : ir->fileSize; }

void fsf_setFileSize_cb(IR* ir, int64_t size) {
  if (ir != nullptr) ir->fileSize = size;
}
