// The list of the processes' stripe thread pools.
#include "directio/stripeio.h"

#include "runtime/log.h"

StripeThreadPool threadPoolHead = {&threadPoolHead, &threadPoolHead, 0, 0, 0, 0, nullptr, nullptr, 0, nullptr};
SharedSem* threadPoolSema = nullptr;
StripeSettings g_stripeSettings = {nullptr, nullptr};

int32_t stripeio_Initialize(StripeSettings settings) {
  g_stripeSettings = settings;
  // Once: a later call keeps the pools already listed.
  if (threadPoolSema == nullptr) {
    threadPoolHead.next = threadPoolHead.prev = &threadPoolHead;
    threadPoolSema = sharedsem_CreateWithTag(1, "strp");
  }
  OSL_Log(LOG_Debug1, "stripeio_Initialize 2\n");
  return threadPoolSema == nullptr ? 5 : 0;
}
