// A package file as it may lie on a player's disk after a crash, a bad disk or
// tampering, worked on as the store works on it: a writable holder loads it
// (resetting what is damaged), appends one record and a batch, rewrites,
// clears and condemns entries it registered; a second, read-only holder
// loads it before and after and notices the changes; both read every entry
// they hold to the end. The bytes of the records come from the input too.
// Inputs of even length have their checks made right first (tampering).
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/crc32.h"
#include "store/entry_reader.h"
#include "store/package_file.h"
#include "store/package_format.h"

using namespace FileSystem;

namespace {

// The newest version of each id wins, as in the package manager.
class Registry : public IPackageRegistry {
 public:
  bool Register(PackageFile* package, uint32_t slot, const PackageEntry& entry) override {
    auto it = entries.find(entry.file_id);
    if (it == entries.end() || it->second.entry.version < entry.version)
      entries[entry.file_id] = {package, slot, entry};
    return true;
  }
  uint16_t RegisteredVersion(uint64_t id) override {
    auto it = entries.find(id);
    return it == entries.end() ? 0 : it->second.entry.version;
  }
  void Forget(uint64_t id) override { entries.erase(id); }
  void ForgetPackage(PackageFile* package) override {
    for (auto it = entries.begin(); it != entries.end();)
      it = it->second.package == package ? entries.erase(it) : std::next(it);
  }

  struct Registered {
    PackageFile* package;
    uint32_t slot;
    PackageEntry entry;
  };
  std::map<uint64_t, Registered> entries;
};

// The package bytes in memory, mapped by both holders as two processes map
// one file. What is fuzzed is the package format's logic: a file and its
// mappings per input spent the run in the kernel, unmapping them (the
// mappings have their own tests).
class MemoryMapping : public IFileMapping {
 public:
  MemoryMapping(std::vector<unsigned char>* bytes, bool writable) : bytes_(bytes), writable_(writable) {}
  IFileMappingBuffer* MapView(uint32_t offset, uint32_t size, bool, bool write) override {
    const uint64_t length = bytes_->size();
    if (write && !writable_) return nullptr;
    if (size == 0) {
      if (offset >= length) return nullptr;
      size = static_cast<uint32_t>(length - offset);
    } else if (uint64_t(offset) + size > length) {
      return nullptr;
    }
    AddRef();
    return new View(this, bytes_->data() + offset, size);
  }
  uint32_t GetSize() override { return static_cast<uint32_t>(bytes_->size()); }
  int GetFileDescriptor() override { return -1; }  // counts as locked
  bool IsWritable() override { return writable_; }
  void Release() override {
    if (--references_ == 0) delete this;
  }
  void AddRef() override { ++references_; }

 private:
  class View : public IFileMappingBuffer {
   public:
    View(MemoryMapping* mapping, unsigned char* pointer, uint32_t size)
        : mapping_(mapping), pointer_(pointer), size_(size) {}
    uint32_t GetSize() override { return size_; }
    unsigned char* GetBuffer() override { return pointer_; }
    bool Flush() override { return true; }
    void Release() override {
      mapping_->Release();
      delete this;
    }

   private:
    MemoryMapping* mapping_;
    unsigned char* pointer_;
    uint32_t size_;
  };

  std::vector<unsigned char>* bytes_;
  bool writable_;
  int references_ = 1;
};

// A record of `size` bytes taken from the input, plain or scrambled-looking.
struct Record {
  PackageEntry entry;
  std::string stored;
};
Record MakeRecord(const uint8_t* data, size_t size, uint64_t id, uint16_t version, size_t at, uint32_t length) {
  Record r;
  for (uint32_t i = 0; i < length && size != 0; ++i) r.stored.push_back(static_cast<char>(data[(at + i) % size]));
  r.entry.file_id = id;
  r.entry.stored_size = r.entry.uncompressed_size = static_cast<uint32_t>(r.stored.size());
  r.entry.allocated_size = static_cast<uint32_t>(r.stored.size() * (1 + at % 3));
  r.entry.version = version;
  r.entry.flags = static_cast<uint8_t>(at % 2 == 0 ? 0 : kEntryScrambled);
  r.entry.content_check = Crc32(r.stored.data(), r.stored.size());
  return r;
}

void ReadEverything(const StoreContext& context, const Registry& registry, PackageFile* package) {
  for (const auto& [id, r] : registry.entries) {
    if (r.package != package) continue;
    Held<IReadFile> file(OpenPackagedEntry(context, package->mapping(), r.entry, false).file);
    if (!file) continue;
    unsigned char piece[4096];
    while (file->Read(piece, sizeof(piece)) > 0) {
    }
    file->GetBuffer();
  }
}

// Tampering rather than decay: the header, block and entry checks are made
// right again over whatever the mutations did to the fields, so that the
// fields themselves (used size, counts, links, offsets, sizes) reach the
// logic behind the checks.
void SealChecks(std::vector<unsigned char>* file) {
  unsigned char* bytes = file->data();
  const uint64_t size = file->size();
  if (size < kPackageHeaderSize) return;
  PackageHeader::Decode(bytes).Encode(bytes);
  uint32_t offset = kPackageHeaderSize;
  for (int blocks = 0; offset != 0 && uint64_t(offset) + kIndexBlockHeadSize <= size && blocks < 64; ++blocks) {
    IndexBlockHead head = IndexBlockHead::Decode(bytes + offset);
    head.Encode(bytes + offset);
    for (uint32_t i = 0; i < head.count && SlotOffset(offset, i) + kEntrySize <= size; ++i) {
      unsigned char* slot = bytes + SlotOffset(offset, i);
      PackageEntry entry = PackageEntry::Decode(slot);
      entry.entry_check = entry.ComputeCheck();
      entry.Encode(slot);
    }
    if (head.next <= offset) break;
    offset = head.next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 0xFFFFFFFFu) return 0;
  std::vector<unsigned char> file(data, data + size);
  if (size % 2 == 0) SealChecks(&file);  // an odd length keeps the input as it came
  static MallocAllocator allocator;
  StoreContext context;
  context.allocator = &allocator;
  SharedString path("fuzz.pak");
  Registry reader_registry, writer_registry;
  PackageFile reader(context, &reader_registry);
  PackageFile writer(context, &writer_registry);
  reader.Attach(new MemoryMapping(&file, false), path, false);
  writer.Attach(new MemoryMapping(&file, true), path, true);

  reader.LoadFileList();
  ReadEverything(context, reader_registry, &reader);
  if (!Usable(writer.LoadFileList())) return 0;
  ReadEverything(context, writer_registry, &writer);

  // Entries the package held, by slot: rewritten with a newer version,
  // cleared, and run through the condemn check.
  std::vector<Registry::Registered> held;
  for (const auto& [id, r] : writer_registry.entries) held.push_back(r);
  const uint32_t piece = static_cast<uint32_t>(size % 700);
  if (!held.empty()) {
    const Registry::Registered& first = held[size % held.size()];
    Record newer =
        MakeRecord(data, size, first.entry.file_id, static_cast<uint16_t>(first.entry.version + 1), 3, piece);
    writer.RewriteRecord(first.slot, newer.entry, reinterpret_cast<const unsigned char*>(newer.stored.data()));
    const Registry::Registered& second = held[(size / 7) % held.size()];
    writer.ClearEntry(second.slot, second.entry.file_id);
    const Registry::Registered& third = held[(size / 13) % held.size()];
    writer.Condemn(third.slot, third.entry.file_id);
  }

  // One record, then a batch, over ids the package may hold already.
  Record one = MakeRecord(data, size, 0x1234 + size % 5, 7, 1, piece / 2 + 1);
  writer.AppendRecord(one.entry, reinterpret_cast<const unsigned char*>(one.stored.data()));
  std::vector<Record> batch;
  for (uint64_t i = 0; i < 3; ++i)
    batch.push_back(MakeRecord(data, size, held.empty() || i == 0 ? 0x5000 + i : held[i % held.size()].entry.file_id,
                               static_cast<uint16_t>(9 + i), 2 + i, piece / (1 + uint32_t(i)) + 1));
  std::vector<PendingRecord> pending, finished;
  for (Record& r : batch) pending.push_back({r.entry, reinterpret_cast<const unsigned char*>(r.stored.data())});
  writer.AppendRecordList(&pending, &finished);
  ReadEverything(context, writer_registry, &writer);

  // What the writer wrote itself lies where its entry says, whatever the
  // package held before: nothing it wrote later may have overwritten it.
  batch.push_back(one);
  for (const Record& r : batch) {
    auto it = writer_registry.entries.find(r.entry.file_id);
    if (it == writer_registry.entries.end() || it->second.entry.version != r.entry.version) continue;
    const PackageEntry& e = it->second.entry;
    if (e.stored_size == 0) continue;
    Held<IFileMappingBuffer> view(writer.mapping()->MapView(e.offset, e.stored_size, true, false));
    if (!view || Crc32(view->GetBuffer(), e.stored_size) != e.content_check) std::abort();
  }

  // The reader learns of every change from the generation before it reads.
  if (!reader.IsCurrent()) reader.Refresh();
  ReadEverything(context, reader_registry, &reader);
  return 0;
}
