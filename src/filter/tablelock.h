// The filter core's table lock as the compiler's lock checks name it: it
// guards the open-file table, the records' open and use counts and the
// mounts' reference counts (fsf_lock, FsfTableHold).
#pragma once

#include "runtime/thread_annotations.h"

struct CAPABILITY("mutex") FsfTableLock {};
extern FsfTableLock g_tableLock;
