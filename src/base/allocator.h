// The allocator for callers that keep no account of the store's memory: plain
// malloc and free, tags ignored. A zero-byte request still gets a distinct
// block, as the store's objects expect from any allocator.
#pragma once

#include <cstdlib>

#include "base/store_interfaces.h"

namespace FileSystem {

class MallocAllocator final : public IMemoryAllocator {
 public:
  void* Alloc(size_t size, const char*, int) override { return std::malloc(size == 0 ? 1 : size); }
  void Free(void* memory) override { std::free(memory); }
};

}  // namespace FileSystem
