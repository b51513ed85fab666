/*
 * Answers from the effective uid of the test process itself.
 */
#include <unistd.h>

#include "filter/callbacks.h"

int32_t fsf_callerIsRoot_cb() { return geteuid() == 0 ? 1 : 0; }
