// The list of the processes' stripe thread pools.
#include "directio/stripeio.h"

#include "runtime/log.h"

StripeThreadPool threadPoolHead = {&threadPoolHead, &threadPoolHead, 0, 0, 0, 0, nullptr, nullptr, 0, nullptr};
SharedSem* threadPoolSema = nullptr;

int32_t stripeio_Initialize() {
  threadPoolHead.next = threadPoolHead.prev = &threadPoolHead;
  if (threadPoolSema == nullptr) threadPoolSema = sharedsem_CreateWithTag(1, "strp");
  OSL_Log(LOG_Debug1, "stripeio_Initialize 2\n");
  return threadPoolSema == nullptr ? 5 : 0;
}
