// Tagged memory allocator: every dynamic allocation of the system.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

typedef char SanmemTag[4];

// |alignment| must be a power of two from 8 to 8192 (negative: zero-filled);
// any other alignment, or a size whose total overflows, gives null.
void* sanmem_memalign(int32_t alignment, uint32_t size, const char* tag);
int32_t sanmem_free(void* p);
void sanmem_walk();
void sanmem_destroy();
void sanmem_stats(uint32_t* inUse, uint32_t* second);
char* sanmem_gettag(void* p, char* dst);
void* sanmem_realloc(void* p, ...);
int sanmem_check();
void sanmem_setDbg(int flag);
void sanmem_addmemory(void* p, uint32_t size);

// RAII owner of a tagged allocation.
struct SanmemDeleter {
  void operator()(void* p) const { sanmem_free(p); }
};
template <typename T>
using sanmem_ptr = std::unique_ptr<T, SanmemDeleter>;
