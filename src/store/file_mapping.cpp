/*
 * Maps package files into memory behind counted references, and offers the same interface over a
 * block of memory that is already present. A file mapping owns its descriptor and mapping object;
 * MapView serves a view from the whole-file mapping, from a shared window or from a mapping of its
 * own, and the view's Release undoes just the kind that was chosen. Each view holds a reference,
 * so a mapping is destroyed only after its maker and its last view have let go. The windows and
 * their counts change under the mapping's lock.
 */
#include "store/file_mapping.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "os/file_info.h"

namespace FileSystem {

namespace {
constexpr const char* kCreateMappingTag = "FileSystem::FileMappingSystem::CreateFileMappingW";
constexpr const char* kMapViewTag = "FileSystem::FileMapping::MapView";
constexpr uint32_t kZeroBlock = 4096;

// Creates `path` with `size` zero bytes and opens it for reading and
// writing; -1 on failure, with nothing left behind. The file is made whole
// under a temporary name and only then given its own, so that a process
// killed meanwhile never leaves a short package behind. Its space is reserved
// without writing the zeros where the system can (they would double what an
// update writes); otherwise they are written.
int CreateZeroFilledFile(const char* path, uint32_t size) {
  std::string part = std::string(path) + ".part";
  os::RemoveFile(part.c_str());  // left by a process that was killed
  int fd = os::CreateFileDescriptor(part.c_str());
  if (fd < 0) return -1;
  bool ok = os::ReserveFileLength(fd, size);
  if (!ok) {
    static const unsigned char zeros[kZeroBlock] = {};
    uint32_t left = size;
    ok = true;
    while (ok && left > 0) {
      uint32_t piece = left < kZeroBlock ? left : kZeroBlock;
      ok = os::WriteFileDescriptor(fd, zeros, piece);
      left -= piece;
    }
  }
  // Closed before the rename, since Windows commonly refuses to move a file that is still open.
  os::CloseFileDescriptor(fd);
  if (!ok || !os::MoveFileTo(part.c_str(), path)) {
    os::RemoveFile(part.c_str());
    return -1;
  }
  fd = os::OpenFileDescriptor(path, true);
  // The finished file goes too when it cannot be reopened, so a failed call leaves nothing under
  // either name.
  if (fd < 0) os::RemoveFile(path);
  return fd;
}
}  // namespace

// Only a writable request for an absent file creates one and uses `size`; otherwise the file must
// exist and `size` is ignored. The caller receives the mapping with one reference and ends it with
// Release.
IFileMapping* FileMappingSystem::CreateFileMapping(const SharedString& path, uint32_t size, bool writable) {
  const char* name = path.c_str();
  bool created = false;
  int fd = -1;
  uint32_t mapping_size = 0;
  if (writable && !os::FileExists(name)) {
    // A new file takes its length from `size` alone, so zero is refused before anything is
    // created.
    if (size == 0) return nullptr;
    fd = CreateZeroFilledFile(name, size);
    if (fd < 0) return nullptr;
    created = true;
    mapping_size = size;
  } else {
    // An existing file keeps its own length.
    FILE* probe = std::fopen(name, "rb");
    if (probe == nullptr) {
      STORE_LOG(context_, kLogWarning, "create file mapping of file %s failed when open file, err=%u.", name,
                os::LastSystemError());
      return nullptr;
    }
    if (std::fseek(probe, 0, SEEK_END) != 0) {
      STORE_LOG(context_, kLogWarning, "create file mapping of file %s failed when seek to file end, err=%u.", name,
                os::LastSystemError());
      std::fclose(probe);
      return nullptr;
    }
    std::fclose(probe);
    fd = os::OpenFileDescriptor(name, writable);
    if (fd < 0) {
      STORE_LOG(context_, kLogWarning, "create file mapping of file %s failed when open file, err=%u.", name,
                os::LastSystemError());
      return nullptr;
    }
    uint64_t length = 0;
    // Offsets in a package are 32-bit: a longer file cannot be one.
    if (!os::FileDescriptorLength(fd, &length) || length < 1 || length > 0xFFFFFFFFull) {
      STORE_LOG(context_, kLogWarning, "create file mapping of file %s failed when get file size, err=%u.", name,
                os::LastSystemError());
      os::CloseFileDescriptor(fd);
      return nullptr;
    }
    // The cast loses nothing: the length was just checked to lie in 1..0xFFFFFFFF.
    mapping_size = static_cast<uint32_t>(length);
  }

  os::MappingObject object;
  FileMapping* mapping = nullptr;
  // The descriptor and the mapping object belong to this function until a FileMapping exists to
  // own them, so each failure below closes what was opened.
  if (os::CreateMappingObject(fd, mapping_size, writable, &object)) {
    mapping = NewObject<FileMapping>(context_.allocator, kCreateMappingTag, __LINE__, context_, mapping_size, fd,
                                     object, writable, map_whole_files_);
    if (mapping == nullptr) os::CloseMappingObject(&object);
  }
  if (mapping == nullptr) {
    os::CloseFileDescriptor(fd);
    // Only a file made by this call is removed; a package that was there before stays.
    if (created) os::RemoveFile(name);
    return nullptr;
  }
  return mapping;
}

// Takes over the descriptor and the mapping object, which the destructor closes. The count starts
// at one, for the maker.
FileMapping::FileMapping(const StoreContext& context, uint32_t size, int fd, const os::MappingObject& object,
                         bool writable, bool map_whole_file)
    : context_(context), size_(size), fd_(fd), object_(object), writable_(writable) {
  // Falls back to views of their own when the address space refuses.
  if (map_whole_file) whole_ = static_cast<unsigned char*>(os::MapFileView(object_, 0, size_, true, writable_));
}

FileMapping::~FileMapping() {
  // No view is left (each held a reference): what remains are kept windows.
  for (MappingWindow*& window : windows_) {
    if (window != nullptr) UnmapWindow(window);
    window = nullptr;
  }
  // Views are unmapped first, then the mapping object is closed, then the descriptor: the reverse
  // of the order in which they were made.
  if (whole_ != nullptr) os::UnmapFileView(whole_, size_);
  os::CloseMappingObject(&object_);
  os::CloseFileDescriptor(fd_);
}

void FileMapping::Release() {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // acquire-release order lets the deleting thread see what other threads wrote before they let
  // go.
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) DeleteObject(context_.allocator, this);
}

size_t FileMapping::mapped_windows() {
  std::lock_guard<std::mutex> guard(lock_);
  return mapped_windows_;
}

// Called with the lock held, or from the destructor when nobody else is left. The window must have
// no views, and its slot must be cleared or refilled by the caller.
void FileMapping::UnmapWindow(MappingWindow* window) {
  os::UnmapFileView(window->base, window->length);
  DeleteObject(context_.allocator, window);
  --mapped_windows_;
}

// The lock is held across the mapping call as well, so two threads asking for the same range share
// one window instead of mapping it twice.
MappingWindow* FileMapping::EnterWindow(uint32_t offset, uint32_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  MappingWindow** slot = &windows_[0];
  for (MappingWindow*& window : windows_) {
    // The sums are 64-bit, so a range ending near 4 GiB cannot wrap and seem to fit.
    if (window != nullptr && window->start <= offset &&
        uint64_t(offset) + size <= uint64_t(window->start) + window->length) {
      ++window->views;
      window->last_use = ++window_clock_;
      return window;
    }
    // Picks the slot to fill if no window matches: the first empty one, or else the one with the
    // smallest last_use.
    if (*slot != nullptr && (window == nullptr || window->last_use < (*slot)->last_use)) slot = &window;
  }
  // The window starts at the view's granule, so the view fits whatever its offset.
  const uint32_t start = offset - offset % os::AllocationGranularity();
  // Cut short at the end of the file. With 64 KiB granules, a file of 0x250000 bytes and offset
  // 0x1F1234, the start is 0x1F0000 and the length 0x60000.
  const uint32_t length = size_ - start < kMappingWindowSize ? size_ - start : kMappingWindowSize;
  // Mapped with the rights of the mapping, not of the view asking, because later views share the
  // window.
  void* base = os::MapFileView(object_, start, length, true, writable_);
  if (base == nullptr) return nullptr;
  auto* window = NewObject<MappingWindow>(context_.allocator, kMapViewTag, __LINE__);
  if (window == nullptr) {
    os::UnmapFileView(base, length);
    return nullptr;
  }
  window->base = static_cast<unsigned char*>(base);
  window->start = start;
  window->length = length;
  window->views = 1;
  window->last_use = ++window_clock_;
  window->cached = true;
  ++mapped_windows_;
  // The old window is let go only after the new one is mapped, so a failure above leaves the kept
  // windows as they were.
  if (MappingWindow* old = *slot; old != nullptr) {
    // Pushed out: it goes now, or with the last view still in it.
    old->cached = false;
    if (old->views == 0) UnmapWindow(old);
  }
  *slot = window;
  return window;
}

// A kept window stays mapped with no views, ready for the next one; one already pushed out goes
// with its last view.
void FileMapping::LeaveWindow(MappingWindow* window) {
  std::lock_guard<std::mutex> guard(lock_);
  if (--window->views == 0 && !window->cached) UnmapWindow(window);
}

IFileMappingBuffer* FileMapping::MapView(uint32_t offset, uint32_t size, bool read, bool write) {
  if (write && !writable_) return nullptr;
  if (size == 0) {
    if (offset >= size_) return nullptr;
    size = size_ - offset;
  } else if (uint64_t(offset) + size > size_) {
    return nullptr;
  }
  const uint32_t granularity = os::AllocationGranularity();
  const uint32_t start = offset - offset % granularity;
  // Counts from the granule, not from the requested byte: offset 70000 and size 100 with
  // 65536-byte granules give start 65536 and length 4564.
  const size_t length = size_t(offset - start) + size;
  MappingWindow* window = nullptr;
  void* base;
  // The window limit leaves room for the offset inside the first granule: with 64 KiB granules a
  // view of 0xF0000 bytes starting 0xFFFF into its window still ends within 0x100000.
  if (whole_ != nullptr) {
    base = whole_ + start;
  } else if (size <= kMappingWindowSize - granularity) {
    window = EnterWindow(offset, size);
    // A kept window may begin at an earlier granule than this view, so the base moves forward by
    // the distance between them.
    base = window != nullptr ? window->base + (start - window->start) : nullptr;
  } else {
    base = os::MapFileView(object_, start, length, read, write);
  }
  if (base == nullptr) {
    STORE_LOG(context_, kLogWarning, "map view of file failed uOffset=%u, uSize=%u, bRead=%s, bWrite=%s, err=%u.",
              offset, size, read ? "true" : "false", write ? "true" : "false", os::LastSystemError());
    return nullptr;
  }
  auto* view = NewObject<FileMappingBuffer>(context_.allocator, kMapViewTag, __LINE__, this, window,
                                            static_cast<unsigned char*>(base) + (offset - start), base, size, length);
  // Undoes whichever kind of mapping was made above; inside a whole-file mapping there is nothing
  // to undo.
  if (view == nullptr) {
    if (window != nullptr)
      LeaveWindow(window);
    else if (whole_ == nullptr)
      os::UnmapFileView(base, length);
    return nullptr;
  }
  // Taken only once the view exists, and given back by the view's Release.
  AddRef();
  return view;
}

// Starts at the granule rather than the requested byte, as flushing works on whole pages; in a
// shared window only this view's stretch is flushed.
bool FileMappingBuffer::Flush() { return os::FlushFileView(base_, mapped_length_); }

// The mapping is copied to a local because deleting the view destroys the member. Its own Release
// comes last: it may destroy the mapping, whose lock, windows and allocator are used before that.
void FileMappingBuffer::Release() {
  FileMapping* mapping = mapping_;
  if (window_ != nullptr)
    mapping->LeaveWindow(window_);
  else if (mapping->whole_ == nullptr)
    os::UnmapFileView(base_, mapped_length_);
  DeleteObject(mapping->context_.allocator, this);
  mapping->Release();
}

// A second call while locked returns true without locking again, so one Unlock is enough however
// often Lock was called.
bool FileLock::Lock() {
  if (locked_) return true;
  if (fd_ == -1) {
    locked_ = true;
    return true;
  }
  locked_ = os::LockFileHead(fd_);
  return locked_;
}

void FileLock::Unlock() {
  if (!locked_) return;
  if (fd_ != -1) os::UnlockFileHead(fd_);
  locked_ = false;
}

// The bytes are used in place, so they must outlive every mapping and view made from them. Each
// successful call makes a new mapping with a count of its own.
IFileMapping* ResourceMgrFileMappingSystem::CreateFileMapping(const SharedString& path, uint32_t, bool) {
  if (path != name_ || bytes_ == nullptr || size_ == 0) return nullptr;
  return NewObject<ResourceMgrFileMapping>(context_.allocator, kCreateMappingTag, __LINE__, context_, bytes_, size_);
}

IFileMappingBuffer* ResourceMgrFileMapping::MapView(uint32_t offset, uint32_t size, bool, bool write) {
  if (write) return nullptr;
  if (size == 0) {
    if (offset >= size_) return nullptr;
    size = size_ - offset;
  } else if (uint64_t(offset) + size > size_) {
    return nullptr;
  }
  // The view points straight into the embedded bytes, with no granule to round to.
  auto* view = NewObject<ResourceMgrFileMappingBuffer>(context_.allocator, kMapViewTag, __LINE__, context_, this,
                                                       bytes_ + offset, size);
  if (view != nullptr) AddRef();
  return view;
}

void ResourceMgrFileMapping::Release() {
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) DeleteObject(context_.allocator, this);
}

// The same order as for file views: the mapping is remembered, the view deleted, and the reference
// given back last.
void ResourceMgrFileMappingBuffer::Release() {
  ResourceMgrFileMapping* mapping = mapping_;
  DeleteObject(context_.allocator, this);
  mapping->Release();
}

}  // namespace FileSystem
