/*
 * Prepares one delivered record for storage by peeling off its layers and putting them back in
 * reverse order: unscramble, set the prefix aside, uncompress, convert, then compress, scramble
 * and checksum. Each stage that makes a new buffer hands it to one owner, which carries the prefix
 * along and frees the buffer before it. The caller's record is written only after the last step
 * that can fail, so a false return leaves it as delivered.
 */
#include "store/record_preparation.h"

#include <cstring>

#include "base/crc32.h"
#include "store/compresser.h"
#include "store/scrambler.h"

namespace FileSystem {

bool ConvertFileContent(const StoreContext& context, IFileContentConverter* converter, uint32_t kind,
                        const void* content, uint32_t length, unsigned char** out, uint32_t* out_length,
                        uint32_t prefix_space) {
  // Empty content is refused here, so the converter is never asked about zero bytes.
  if (converter == nullptr || content == nullptr || length == 0 || out == nullptr || out_length == nullptr)
    return false;
  uint32_t needed = 0;
  if (!converter->QueryConvertedSize(kind, content, length, &needed) || needed == 0) return false;
  // The sum is taken in 64 bits so it cannot wrap. With a prefix of 8 and 100 bytes needed, 109
  // are allocated; if 90 are produced, the zero byte lands at index 98 and the reported length is
  // 90.
  uint64_t total = uint64_t(prefix_space) + needed + 1;
  if (total > SIZE_MAX) return false;
  auto* buffer = static_cast<unsigned char*>(
      context.Alloc(static_cast<size_t>(total), "FileSystem::PackageManager::ConvertFileContent", __LINE__));
  if (buffer == nullptr) return false;
  uint32_t produced = needed;
  // `produced` goes in as the room available and comes back as the length written. A result above
  // that room is treated as a failure.
  if (!converter->Convert(kind, content, length, buffer + prefix_space, &produced) || produced > needed) {
    context.Free(buffer);
    return false;
  }
  buffer[prefix_space + produced] = 0;
  *out = buffer;
  *out_length = produced;
  return true;
}

namespace {

// Owns one buffer from the store's allocator.
class StoreBuffer {
 public:
  explicit StoreBuffer(const StoreContext& context) : context_(context) {}
  ~StoreBuffer() { context_.Free(data_); }
  StoreBuffer(const StoreBuffer&) = delete;
  StoreBuffer& operator=(const StoreBuffer&) = delete;

  unsigned char* get() const { return data_; }
  unsigned char** out() { return &data_; }
  // Frees the old buffer first, so anything still wanted from it must be copied out before the
  // call.
  void Reset(unsigned char* data) {
    context_.Free(data_);
    data_ = data;
  }
  // Hands ownership to the caller; the destructor then no longer holds the buffer.
  unsigned char* Release() {
    unsigned char* d = data_;
    data_ = nullptr;
    return d;
  }

 private:
  const StoreContext& context_;
  unsigned char* data_ = nullptr;
};

}  // namespace

bool PrepareDeliveredRecord(const StoreContext& context, IFileContentConverter* converter, PackageEntry* record,
                            const unsigned char* data, uint32_t size, unsigned char** out_data) {
  if (record == nullptr || out_data == nullptr) return false;
  if (data == nullptr || size == 0 || record->stored_size == 0) return false;
  if (size != record->stored_size) return false;  // a record that does not describe its data

  const uint32_t kind = record->flags >> 4;
  const uint32_t codec = record->Codec();
  const uint32_t target = record->TargetCodec();
  const bool converting = kind != 0 && converter != nullptr;
  // With nothing to convert and the codec already the wanted one, the delivered bytes can be
  // stored as they are.
  if (!converting && codec == target) return false;

  // The working copy of the stored bytes; unscrambled when needed.
  StoreBuffer unscrambled(context);
  const unsigned char* stored = data;
  if (record->IsScrambled()) {
    unscrambled.Reset(static_cast<unsigned char*>(
        context.Alloc(size,
                      converting ? "FileSystem::PackageManager::ReCompressConvertFileContentAndHaveDecodeKey"
                                 : "FileSystem::PackageManager::ReCompressHaveDecodeKey",
                      __LINE__)));
    if (unscrambled.get() == nullptr) return false;
    std::memcpy(unscrambled.get(), data, size);
    // Scrambling XORs with a stream made from the id and length alone, so the same call undoes it,
    // provided `size` is the length it was scrambled with.
    ScrambleBuffer(record->file_id, unscrambled.get(), size);
    stored = unscrambled.get();
  }

  uint32_t prefix_length = 0;
  if (record->IsLooseFile()) {
    prefix_length = LooseFilePrefixLength(stored[0]);
    if (prefix_length > size) return false;
  }
  const unsigned char* content = stored + prefix_length;
  uint32_t content_length = size - prefix_length;

  // `current` owns the newest buffer holding prefix space + content; each new
  // buffer takes the prefix over from where it lives now before the old one goes.
  StoreBuffer current(context);
  const unsigned char* prefix_source = stored;
  // The order matters: the prefix is copied while its old buffer still lives, and only then are
  // the old buffers freed. `content` may point into one of them, so callers repoint it right
  // after.
  auto adopt = [&](unsigned char* buffer) {
    if (prefix_length != 0) std::memcpy(buffer, prefix_source, prefix_length);
    prefix_source = buffer;
    current.Reset(buffer);
    unscrambled.Reset(nullptr);
  };

  Compresser compresser(context);
  if (codec != kCompressNone) {
    unsigned char* plain = nullptr;
    if (!compresser.Uncompress(content, content_length, codec, &plain, record->uncompressed_size, prefix_length))
      return false;
    adopt(plain);
    content = plain + prefix_length;
    content_length = record->uncompressed_size;
  }

  bool converted = false;
  if (converting) {
    unsigned char* converted_buffer = nullptr;
    uint32_t converted_length = 0;
    if (ConvertFileContent(context, converter, kind, content, content_length, &converted_buffer, &converted_length,
                           prefix_length)) {
      adopt(converted_buffer);
      content = converted_buffer + prefix_length;
      content_length = converted_length;
      converted = true;
      // A loose file's prefix checks the file on disk, which will hold the
      // converted content: it must check that, or every check-out would
      // find the file changed and write it again.
      if (prefix_length != 0) PutLe32(converted_buffer + prefix_length - 4, Crc32(content, content_length));
    } else if (codec == target) {
      // Conversion was the only work to do here. When the codecs differ, a failed conversion is
      // passed over and the unconverted content is still recompressed.
      return false;
    }
  }
  // Kept because compression overwrites `content_length`, while the record needs the length before
  // it.
  const uint32_t plain_length = content_length;

  bool compressed = false;
  if (target != kCompressNone && content_length > 0) {
    unsigned char* packed = nullptr;
    uint32_t packed_length = 0;
    if (compresser.Compress(content, content_length, target, &packed, &packed_length, prefix_length)) {
      // Compress succeeds only when the result is strictly shorter.
      adopt(packed);
      content = packed + prefix_length;
      content_length = packed_length;
      compressed = true;
    }
  }

  // Reached when the content came uncompressed, was not converted and did not shrink; the caller
  // still needs a buffer it owns.
  if (current.get() == nullptr) {
    // Still the delivered (unscrambled) bytes: copy them once.
    auto* copy = static_cast<unsigned char*>(context.Alloc(
        size_t(prefix_length) + content_length + 1, "FileSystem::PackageManager::ReCompressHaveDecodeKey", __LINE__));
    if (copy == nullptr) return false;
    if (content_length != 0) std::memcpy(copy + prefix_length, content, content_length);
    copy[prefix_length + content_length] = 0;
    adopt(copy);
  }

  // Clearing the upper four flag bits after a conversion keeps the content from being converted a
  // second time. If the conversion failed, the kind stays in the record.
  PackageEntry updated = *record;
  if (converted) {
    updated.flags &= 0x0F;
    updated.uncompressed_size = plain_length;
  }
  // Both halves name the codec in use, so target 2 gives 0x22; content that did not shrink gets 0.
  updated.compress_type = compressed ? static_cast<uint8_t>(target | target << 4) : 0;
  updated.stored_size = prefix_length + content_length;
  // The scramble key depends on the length, so `stored_size` has to be final first. The check
  // comes last because it covers the stored bytes, prefix included, in their scrambled form.
  if (updated.IsScrambled()) ScrambleBuffer(updated.file_id, current.get(), updated.stored_size);
  updated.content_check = Crc32(current.get(), updated.stored_size);
  *record = updated;
  *out_data = current.Release();
  return true;
}

}  // namespace FileSystem
