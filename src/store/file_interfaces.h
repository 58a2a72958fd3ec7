// The store's file interfaces. Their operation order is fixed: callers and
// other components (remote files of the update engine) rely on it.
#pragma once

#include <cstdint>
#include <memory>

#include "base/shared_string.h"

namespace FileSystem {

class IReadFile {
 public:
  // Copies up to `size` bytes from the position and advances; 0 for a missing
  // buffer or size.
  virtual uint32_t Read(void* buffer, uint32_t size) = 0;
  // origin 0 start, 1 current, 2 end; the new position must lie in 0..size.
  virtual bool Seek(int64_t offset, int origin) = 0;
  virtual uint32_t Tell() = 0;
  virtual uint32_t GetSize() = 0;
  // The whole content and a zero byte after it, owned by the file; null on failure.
  virtual const void* GetBuffer() = 0;
  virtual bool HasWriteableBuffer() = 0;
  virtual void* GetWriteableBuffer() = 0;
  virtual bool IsAsynchronous() = 0;
  virtual bool IsReady() = 0;
  virtual bool IsFailed() = 0;
  virtual uint32_t GetAvailableSize() = 0;
  virtual bool IsReceiving() = 0;
  virtual bool IsComplete() = 0;
  virtual bool IsReceiveFailed() = 0;
  virtual uint32_t GetReceivedSize() = 0;
  virtual uint32_t GetExpectedSize() = 0;
  virtual float GetStatusValue() = 0;
  virtual uint16_t GetFileVersion() = 0;
  virtual bool IsPackagedFile() = 0;
  virtual void Release() = 0;
  virtual ~IReadFile() = default;
};

class IWriteFile {
 public:
  virtual uint32_t Write(const void* buffer, uint32_t size) = 0;
  virtual bool Seek(int64_t offset, int origin) = 0;
  virtual uint32_t Tell() = 0;
  virtual bool Flush() = 0;
  virtual void Release() = 0;
  virtual ~IWriteFile() = default;
};

class IFileMappingBuffer {
 public:
  virtual uint32_t GetSize() = 0;
  // The first requested byte.
  virtual unsigned char* GetBuffer() = 0;
  virtual bool Flush() = 0;
  virtual void Release() = 0;
  virtual ~IFileMappingBuffer() = default;
};

// A mapping is counted: its maker holds one reference, every view holds one
// and so does every reader that maps views later, so views and readers stay
// usable after the maker (a package, the store) has let go.
class IFileMapping {
 public:
  // Size 0 asks for everything from `offset` to the end.
  virtual IFileMappingBuffer* MapView(uint32_t offset, uint32_t size, bool read, bool write) = 0;
  virtual uint32_t GetSize() = 0;
  // The C runtime descriptor of the open file (for locking); -1 when none.
  virtual int GetFileDescriptor() = 0;
  virtual bool IsWritable() = 0;
  // Lets go of one reference; the last one destroys the mapping.
  virtual void Release() = 0;
  virtual ~IFileMapping() = default;
  // Takes one more reference (after the fixed operations, which keep their places).
  virtual void AddRef() = 0;
};

class IFileMappingSystem {
 public:
  // An existing file is mapped at its own length; a new writable one is
  // created zero-filled at `size` bytes.
  virtual IFileMapping* CreateFileMapping(const SharedString& path, uint32_t size, bool writable) = 0;
  virtual ~IFileMappingSystem() = default;
};

// Holds an object of the store and calls its Release.
struct ReleaseDeleter {
  template <typename T>
  void operator()(T* object) const {
    if (object != nullptr) object->Release();
  }
};
template <typename T>
using Held = std::unique_ptr<T, ReleaseDeleter>;

}  // namespace FileSystem
