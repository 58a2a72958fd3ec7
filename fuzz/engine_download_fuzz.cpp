// Download packages as the update engine takes them in: the bytes go through
// a downloading file (one of its four ways, chosen by the first input byte,
// in pieces of a size chosen by the second) and through a remote file, which
// decodes, unscrambles and uncompresses what it is given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/allocator.h"
#include "store/package_format.h"
#include "update/downloading_file.h"
#include "update/remote_file.h"

namespace {

using namespace FileSystem;

MallocAllocator g_allocator;

class Host final : public IDownloadHost {
 public:
  SharedString PickBaseUrl() override { return SharedString("http://mirror/"); }
  void AdjustBaseUrlScore(const SharedString&, float) override {}
  bool StartRange(const DownloadRange& range, const char*) override {
    ranges.push_back(range);
    return true;
  }
  void StopRange(const DownloadRange&) override {}
  bool MergeFile(const PackageEntry& record, const void* data, uint32_t size) override {
    // What is delivered must be what the record says it is.
    if (size != record.stored_size || (size != 0 && data == nullptr)) std::abort();
    return true;
  }
  bool MergeBuffer(const PackageEntry& record, unsigned char* buffer, uint32_t offset) override {
    MergeFile(record, buffer + offset, record.stored_size);
    g_allocator.Free(buffer);
    return true;
  }
  GroupEntryUse UseOfGroupEntry(uint64_t, const PackageEntry& entry) override {
    switch (entry.file_id % 3) {
      case 0: return GroupEntryUse::kDeliver;
      case 1: return GroupEntryUse::kSkip;
      default: return entry.version == 7 ? GroupEntryUse::kForeign : GroupEntryUse::kDeliver;
    }
  }
  uint32_t download_unit() override { return 4096; }
  // Unsigned releases: the bytes are checked by their CRCs alone.
  bool verifies_packages() override { return false; }
  const Signing::PackageDigest* ExpectedDigest(uint64_t, uint16_t, uint16_t) override { return nullptr; }
  void OnPackageChecked(uint64_t, uint16_t, uint16_t, bool) override {}
  void CountServedBytes(const SharedString&, uint64_t) override {}

  std::vector<DownloadRange> ranges;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 + 68 || size > (1u << 20)) return 0;
  const uint8_t mode = data[0] % 5;
  const uint32_t piece = 1 + data[1] * 37u;
  data += 2;
  size -= 2;
  StoreContext context;
  context.allocator = &g_allocator;

  // The index size the version file would announce: taken from the count in
  // the block head, as a well-formed package has it.
  const uint32_t count = GetLe32(data + 20) % 64;
  const bool group = mode >= 2;
  const uint32_t index_size = group ? 32 + 36 * (count == 0 ? 1 : count) : 68;
  const PackageEntry first = PackageEntry::Decode(data + 32);
  const uint64_t id = group ? 0x1234 : first.file_id;

  Host host;
  DownloadingFile file(context, &host, nullptr);
  const bool undivided = mode == 1 || mode == 4;
  if (file.Initialize(id, 0, first.version, index_size, static_cast<uint32_t>(size), group, undivided)) {
    for (int round = 0; round < 3; ++round) {
      file.Step();
      std::vector<DownloadRange> ranges;
      ranges.swap(host.ranges);
      for (const DownloadRange& range : ranges) {
        if (uint64_t(range.offset) + range.length > size) std::abort();
        for (uint32_t at = 0; at < range.length; at += piece) {
          const uint32_t n = range.length - at < piece ? range.length - at : piece;
          file.WriteData(range.offset, range.length, at, data + range.offset + at, n);
        }
        file.EndBlock(range.offset, range.length, true);
      }
    }
  }

  // The same bytes as a single file's package read on demand.
  RemoteFileList* list = RemoteFileList::Create(context);
  auto* remote = NewObject<RemoteFile>(&g_allocator, "fuzz", __LINE__, context, list, nullptr, first.file_id,
                                       first.version, static_cast<uint32_t>(size));
  {
    std::lock_guard<std::mutex> guard(list->lock());
    list->files().push_back(remote);
  }
  for (size_t at = size; at > 0;) {
    const size_t n = at < piece ? at : piece;
    at -= n;
    remote->AddPackagedBuffer(data + at, static_cast<uint32_t>(at), static_cast<uint32_t>(n));
  }
  char buffer[256];
  while (remote->Read(buffer, sizeof(buffer)) != 0) {
  }
  if (remote->IsReady() && remote->GetAvailableSize() != remote->GetSize()) std::abort();
  remote->Release();
  list->Release();
  return 0;
}
