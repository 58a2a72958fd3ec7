// The interfaces through which a caller equips the resource store: where its
// objects get their memory and where its log lines go.
#pragma once

#include <cstddef>
#include <new>

namespace FileSystem {

class IMemoryAllocator {
 public:
  // `tag` names the allocating operation, e.g.
  // "FileSystem::PackageManager::OpenReadFile"; null when out of memory.
  virtual void* Alloc(size_t size, const char* tag, int line) = 0;
  virtual void Free(void* memory) = 0;

 protected:
  ~IMemoryAllocator() = default;
};

// The levels of the store's log lines; the numbers are what sinks receive.
enum LogLevel : unsigned { kLogInfo = 0, kLogWarning = 1, kLogError = 2 };

class ILogSystem {
 public:
  virtual void Output(unsigned level, const char* text) = 0;

 protected:
  ~ILogSystem() = default;
};

// Objects of the store live in memory from the caller's allocator: build one
// there, and give it back through the same allocator.
template <typename T, typename... Args>
T* NewObject(IMemoryAllocator* allocator, const char* tag, int line, Args&&... args) {
  void* memory = allocator->Alloc(sizeof(T), tag, line);
  if (memory == nullptr) return nullptr;
  return new (memory) T(static_cast<Args&&>(args)...);
}

template <typename T>
void DeleteObject(IMemoryAllocator* allocator, T* object) {
  if (object == nullptr) return;
  object->~T();
  allocator->Free(object);
}

}  // namespace FileSystem
