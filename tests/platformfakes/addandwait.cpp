// No helper daemon: every work item fails as on a dead queue.
#include "kernelglue/channel.h"

int32_t channel_addAndWait(SanqItem*) { return -391; }
