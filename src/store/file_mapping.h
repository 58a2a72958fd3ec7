// The built-in mapping of package files, the byte-range lock on their first
// bytes, and the in-memory mapping of the configuration package carried in
// the executable.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/store_context.h"
#include "os/file_map.h"
#include "store/file_interfaces.h"

namespace FileSystem {

class FileMapping;

// Whole-file mappings suit a 64-bit address space. A 32-bit process (the
// product) maps windows of the file instead: a view of up to a window less
// the allocation granularity is served from one of the few windows of its
// mapping used last, and a larger one gets a mapping of its own.
constexpr bool kMapWholeFilesByDefault = sizeof(void*) >= 8;
constexpr uint32_t kMappingWindowSize = 0x100000;  // 1 MiB, a multiple of every granularity
constexpr uint32_t kCachedMappingWindows = 4;      // per mapping (one package file)

class FileMappingSystem : public IFileMappingSystem {
 public:
  explicit FileMappingSystem(const StoreContext& context, bool map_whole_files = kMapWholeFilesByDefault)
      : context_(context), map_whole_files_(map_whole_files) {}
  IFileMapping* CreateFileMapping(const SharedString& path, uint32_t size, bool writable) override;

 private:
  StoreContext context_;
  bool map_whole_files_;
};

// A mapped window of a package file, shared by the views that lie in it.
struct MappingWindow {
  unsigned char* base = nullptr;  // the byte at `start`
  uint32_t start = 0;
  uint32_t length = 0;
  uint32_t views = 0;  // views pointing into it
  uint64_t last_use = 0;
  bool cached = false;  // one of the windows kept for the next views
};

class FileMappingBuffer : public IFileMappingBuffer {
 public:
  uint32_t GetSize() override { return size_; }
  unsigned char* GetBuffer() override { return pointer_; }
  bool Flush() override;
  void Release() override;

  // Made by FileMapping::MapView only; holds a reference on the mapping and,
  // when it lies in one, a view count on its window.
  FileMappingBuffer(FileMapping* mapping, MappingWindow* window, unsigned char* pointer, void* base, uint32_t size,
                    size_t mapped_length)
      : mapping_(mapping),
        window_(window),
        pointer_(pointer),
        base_(base),
        size_(size),
        mapped_length_(mapped_length) {}

 private:
  FileMapping* mapping_;
  MappingWindow* window_;   // null for a view of its own or one inside a whole-file mapping
  unsigned char* pointer_;  // the first requested byte
  void* base_;              // the view's start, at the allocation granularity
  uint32_t size_;
  size_t mapped_length_;
};

class FileMapping : public IFileMapping {
 public:
  IFileMappingBuffer* MapView(uint32_t offset, uint32_t size, bool read, bool write) override;
  uint32_t GetSize() override { return size_; }
  int GetFileDescriptor() override { return fd_; }
  bool IsWritable() override { return writable_; }
  void Release() override;
  void AddRef() override { references_.fetch_add(1, std::memory_order_relaxed); }

  // Windows mapped now, kept for later views or still holding one.
  size_t mapped_windows();

  // Made by FileMappingSystem::CreateFileMapping only.
  FileMapping(const StoreContext& context, uint32_t size, int fd, const os::MappingObject& object, bool writable,
              bool map_whole_file);
  ~FileMapping() override;

 private:
  friend class FileMappingBuffer;
  // A window holding [offset, offset + size), with the view counted; a kept
  // one when it can, otherwise a new one that pushes out the one used least
  // recently. Null when the window cannot be mapped.
  MappingWindow* EnterWindow(uint32_t offset, uint32_t size);
  void LeaveWindow(MappingWindow* window);
  void UnmapWindow(MappingWindow* window);

  StoreContext context_;
  uint32_t size_;
  int fd_;
  os::MappingObject object_;
  // When the whole file is mapped once, views point into it, sparing a map
  // and an unmap (with its TLB flush) per view.
  unsigned char* whole_ = nullptr;
  std::atomic<long> references_{1};
  std::mutex lock_;  // guards the windows
  MappingWindow* windows_[kCachedMappingWindows] = {};
  size_t mapped_windows_ = 0;
  uint64_t window_clock_ = 0;
  bool writable_;
};

// Exclusive lock on bytes 0 to 3 of a package file, waiting until granted.
// A descriptor of -1 (a mapping with no file behind it) counts as locked.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() { Unlock(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool Lock();
  void Unlock();
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

// The configuration package embedded in the executable, read in place. It
// answers only for the very shared string it was made with ("data.pak").
class ResourceMgrFileMappingSystem : public IFileMappingSystem {
 public:
  ResourceMgrFileMappingSystem(const StoreContext& context, const void* bytes, uint32_t size, const SharedString& name)
      : context_(context), bytes_(static_cast<const unsigned char*>(bytes)), size_(size), name_(name) {}
  IFileMapping* CreateFileMapping(const SharedString& path, uint32_t size, bool writable) override;

 private:
  StoreContext context_;
  const unsigned char* bytes_;
  uint32_t size_;
  SharedString name_;
};

class ResourceMgrFileMapping : public IFileMapping {
 public:
  ResourceMgrFileMapping(const StoreContext& context, const unsigned char* bytes, uint32_t size)
      : context_(context), bytes_(bytes), size_(size) {}
  IFileMappingBuffer* MapView(uint32_t offset, uint32_t size, bool read, bool write) override;
  uint32_t GetSize() override { return size_; }
  int GetFileDescriptor() override { return -1; }
  bool IsWritable() override { return false; }
  void Release() override;
  void AddRef() override { references_.fetch_add(1, std::memory_order_relaxed); }

 private:
  StoreContext context_;
  const unsigned char* bytes_;
  uint32_t size_;
  std::atomic<long> references_{1};
};

// Holds a reference on its mapping; the bytes stay the caller's.
class ResourceMgrFileMappingBuffer : public IFileMappingBuffer {
 public:
  ResourceMgrFileMappingBuffer(const StoreContext& context, ResourceMgrFileMapping* mapping,
                               const unsigned char* pointer, uint32_t size)
      : context_(context), mapping_(mapping), pointer_(pointer), size_(size) {}
  uint32_t GetSize() override { return size_; }
  // The bytes are read-only: no view of this mapping is ever writable.
  unsigned char* GetBuffer() override { return const_cast<unsigned char*>(pointer_); }
  bool Flush() override { return true; }
  void Release() override;

 private:
  StoreContext context_;
  ResourceMgrFileMapping* mapping_;
  const unsigned char* pointer_;
  uint32_t size_;
};

}  // namespace FileSystem
