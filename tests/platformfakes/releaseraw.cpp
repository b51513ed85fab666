/*
 * Reports success at once and leaves the mount argument unused.
 */
#include "filter/callbacks.h"

int32_t fsf_releaseRaw_cb(FsfMount*) { return 0; }
