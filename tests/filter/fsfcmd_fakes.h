// Stand-ins for the kernel glue the interpreter calls: the helper queue, the
// kernel-only commands and the device file system's hook.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "filter/sanq.h"

namespace fakes {

// One work item as the interpreter queued it.
struct Queued {
  int32_t function;
  int32_t result;
  uint32_t nalloc;
  std::vector<char> payload;  // nvalid bytes
};

extern std::vector<Queued> queued;
// The helper's work on an item: edits it and gives the wait's result
// (default: answers 0 and leaves the item).
extern std::function<int32_t(SanqItem*)> helper;
extern int32_t hookResult;
extern int hooks;
extern int unhooks;
// Words the kernel-only interpreter saw.
extern std::vector<std::string> kernelWords;

void reset();

}  // namespace fakes
