// No helper to open disks.
#include "filter/callbacks.h"

int32_t fsf_getFDs_cb(FsfMount*, VolInfo*, void**) { return -1; }
