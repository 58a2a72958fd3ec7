// What every object of the store needs from its owner: the caller's allocator
// and the store's log. The facade owns one and hands it to what it makes.
#pragma once

#include "base/log_manager.h"
#include "base/store_interfaces.h"

namespace FileSystem {

struct StoreContext {
  IMemoryAllocator* allocator = nullptr;
  LogReference log;  // optional; a copy of the context keeps the log manager alive

  void* Alloc(size_t size, const char* tag, int line) const { return allocator->Alloc(size, tag, line); }
  void Free(void* memory) const {
    if (memory != nullptr) allocator->Free(memory);
  }
};

// Logs through the context's log manager when there is one.
#define STORE_LOG(context, level, ...)                                      \
  do {                                                                      \
    if ((context).log != nullptr) (context).log->Log((level), __VA_ARGS__); \
  } while (0)

}  // namespace FileSystem
