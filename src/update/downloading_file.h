// One download of one file id: a download package "%016llx_%u_%u.pak" below a
// base URL, divided into byte ranges (blocks) that downloaders fetch. The
// received bytes are checked (header, index, each entry's record and content)
// and every entry is handed to the writing pipeline as soon as its bytes are
// complete.
//
// Four ways through the data, by the file's kind:
//   - a package no larger than the download unit: one block and one buffer;
//   - a single file larger than the unit: blocks of about one unit into one
//     buffer over the whole package, checked once every block is in;
//   - a resource group streamed whole: the index, then each entry in turn
//     through a buffer as large as the largest entry, its blocks of about one
//     unit fetched one after the other so that the bytes come in order;
//   - a resource group in range mode: the index first, then ranges of
//     neighbouring entries that are needed (entries already current cost
//     nothing), each through its own buffer.
//
// When the engine checks packages against a signed manifest, every package
// is received whole into one buffer (blocks of about one unit when it is
// larger) and its SHA-256 and size must match before any entry is handed to
// the pipeline or any byte to a reader: no streaming, no range mode.
//
// Used from the engine's main thread only; the two byte counters may be read
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "base/shared_string.h"
#include "base/store_context.h"
#include "store/package_format.h"
#include "update/digest_worker.h"
#include "update/download_manager.h"
#include "update/package_manifest.h"

namespace FileSystem {

class RemoteFileList;

// What an entry of a resource group's package is to the group.
enum class GroupEntryUse {
  kDeliver,  // a member in the version the version file wants, not current yet
  kSkip,     // the group's own record, or a member already current or in another version
  kForeign,  // not a member of the group: the package is not what it claims
};

// What a download needs of the engine around it.
class IDownloadHost {
 public:
  virtual SharedString PickBaseUrl() = 0;
  virtual void AdjustBaseUrlScore(const SharedString& url, float amount) = 0;
  // A download from `url` finished with `bytes` received.
  virtual void CountServedBytes(const SharedString& url, uint64_t bytes) = 0;
  // Hands one range to a downloader; false when none can take it now.
  virtual bool StartRange(const DownloadRange& range, const char* url) = 0;
  virtual void StopRange(const DownloadRange& range) = 0;
  // Queues a checked entry (with its stored bytes) for writing.
  virtual bool MergeFile(const PackageEntry& record, const void* data, uint32_t size) = 0;
  // The same, taking over `buffer` (from the store's allocator) whose bytes
  // from `offset` on are the entry's: no copy. On false it stays the caller's.
  virtual bool MergeBuffer(const PackageEntry& record, unsigned char* buffer, uint32_t offset) = 0;
  virtual GroupEntryUse UseOfGroupEntry(uint64_t group_id, const PackageEntry& entry) = 0;
  // The largest block a file is divided into.
  virtual uint32_t download_unit() = 0;
  // Whether packages are checked against a signed manifest, and its record
  // of one package (null when it lists none).
  virtual bool verifies_packages() = 0;
  virtual const Signing::PackageDigest* ExpectedDigest(uint64_t id, uint16_t from_version, uint16_t to_version) = 0;
  // A package matched (or failed) its record in the manifest.
  virtual void OnPackageChecked(uint64_t id, uint16_t from_version, uint16_t to_version, bool matched) = 0;
  // Where whole packages are hashed for that check; null hashes them inline.
  virtual DigestWorker* digest_worker() { return nullptr; }
  // Whether a block of the download of `id` may start now: no while what
  // was delivered waits in memory for the disk.
  virtual bool MayStartBlock(uint64_t id) {
    (void)id;
    return true;
  }

 protected:
  ~IDownloadHost() = default;
};

class DownloadingFile {
 public:
  // A failed transfer costs the base URL this much score; a package that
  // fails its checks costs it a whole preferred URL's start, so that the
  // next attempt goes to another mirror.
  static constexpr float kTransferFailurePenalty = 100.0f;
  static constexpr float kCheckFailurePenalty = 1000.0f;
  // A group checked in chunks asks for at most this many blocks from the
  // first one it still holds.
  static constexpr uint32_t kChunkedBlocksAhead = 4;

  DownloadingFile(const StoreContext& context, IDownloadHost* host, RemoteFileList* remote_files);
  ~DownloadingFile();
  DownloadingFile(const DownloadingFile&) = delete;
  DownloadingFile& operator=(const DownloadingFile&) = delete;

  // Whether a package of that shape could be downloaded at all: an index of
  // whole entries (one for a single file) inside a package at least as large.
  static bool IsPossiblePackage(uint32_t index_size, uint32_t size, bool resource_group);

  // Starts (or restarts) the download; false marks the file failed.
  bool Initialize(uint64_t id, uint16_t from_version, uint16_t to_version, uint32_t index_size, uint32_t size,
                  bool resource_group, bool undivided);
  // Offers blocks to downloaders and, once every block has ended, finishes
  // the file (a resource group's own record goes to the pipeline last).
  void Step();
  // A piece of a block's range (`position` within the range).
  void WriteData(uint32_t offset, uint32_t length, uint32_t position, const void* data, uint32_t size);
  // The downloader's outcome for a block.
  void EndBlock(uint32_t offset, uint32_t length, bool success);
  // Feeds a remote file the bytes received so far and from then on; the
  // caller holds the remote-file list's lock and has set its attachment.
  void ReplayInto(class RemoteFile* file);
  // Called when the file is freed or restarted: remote files forget it.
  void DetachRemoteFiles();

  // Some block has neither started nor ended (while the run goes on).
  bool has_blocks_to_start() const;
  bool finished() const { return finished_; }
  bool failed() const { return failed_; }
  // The package arrived but did not pass its checks (this run).
  bool check_failed() const { return check_failed_; }
  bool divided() const { return divided_; }
  bool range_mode() const { return range_mode_; }
  uint64_t id() const { return id_; }
  uint16_t from_version() const { return from_version_; }
  uint16_t to_version() const { return to_version_; }
  uint32_t index_size() const { return index_size_; }
  uint32_t size() const { return size_; }
  bool resource_group() const { return resource_group_; }
  const SharedString& url() const { return url_; }
  // Progress bytes (entries skipped in range mode count as fetched) and
  // bytes actually received.
  uint64_t received() const { return received_.load(std::memory_order_relaxed); }
  uint64_t transferred() const { return transferred_.load(std::memory_order_relaxed); }

  // For tests: the blocks as (offset, length).
  std::vector<std::pair<uint32_t, uint32_t>> BlockRanges() const;

 private:
  struct Block {
    uint32_t first_entry = 0;  // range mode: entries [first_entry, end_entry)
    uint32_t end_entry = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t capacity = 0;
    uint32_t received = 0;
    uint32_t fill = 0;        // bytes in the buffer
    uint32_t next_entry = 0;  // range mode: the entry being received
    uint32_t submitted = 0;   // checked in chunks: bytes handed to the chunk check
    unsigned char* buffer = nullptr;
    bool done = false;
    bool started = false;
  };

  void Reset();
  bool AddBlock(uint32_t offset, uint32_t length, uint32_t capacity, uint32_t first_entry = 0, uint32_t end_entry = 0);
  Block* FindBlock(uint32_t offset, uint32_t length);
  DownloadRange RangeOf(const Block& block) const;
  unsigned char* Allocate(uint32_t size, const char* tag);
  // The block's buffer, allocated on first use; false (and failed) when
  // memory ran out.
  bool HasBuffer(Block* block, uint32_t capacity, const char* tag);

  void OnWriteUnDivided(Block* block, const unsigned char* data, uint32_t size);
  // A single file, or any package checked against the manifest: blocks into
  // one buffer over the whole package.
  void OnWriteDividedWhole(Block* block, const unsigned char* data, uint32_t size);
  void OnWriteDividedResourceGroup(const unsigned char* data, uint32_t size);
  // A group checked chunk by chunk: blocks of whole chunks, each chunk
  // checked once it is in, and passed on to the stream in order.
  void OnWriteChunked(Block* block, const unsigned char* data, uint32_t size);
  void CheckChunk(uint32_t chunk, const unsigned char* bytes, uint32_t size);
  // Streams the chunks that matched, from next_chunk_ on, freeing each block
  // once all of it has left.
  void AdvanceChunks();
  void CancelChunkJobs();
  void OnWriteRangeDownloadDividedResourceGroup(Block* block, const unsigned char* data, uint32_t size);
  // Moves bytes of the package at stream_position_ through the sliding
  // buffer, entry by entry.
  void StreamEntries(const unsigned char* data, uint32_t size);
  void FeedRangeBlock(Block* block, const unsigned char* data, uint32_t size);

  // The whole package, held in `*owner`, against the manifest's record:
  // handed to the digest worker, or hashed now without one. Then
  // AfterDigest goes on with it.
  void CheckDigest(unsigned char** owner, uint32_t available);
  // Step's part: the worker's verdict, once it has one.
  void CollectDigest();
  void AfterDigest(bool matched, unsigned char** owner, uint32_t available);
  void CancelDigest();
  void DigestMismatch();
  // Header and index, from the first index_size bytes of the package.
  bool CheckIndex(const unsigned char* package);
  // Entries from next_entry_ on whose bytes lie below `available`. A single
  // file's package in `*owner` is handed over whole with its entry.
  void ProcessEntries(unsigned char** owner, uint32_t available);
  bool Deliver(const PackageEntry& entry, const unsigned char* stored);
  // The entry's CRC-32, unless the bytes already matched the manifest.
  bool ContentMatches(const PackageEntry& entry, const unsigned char* stored) const;
  bool DivideRangeDownloadResourceGroup();
  bool AllEntriesProcessed() const;
  void FeedRemoteFiles(uint32_t position, const unsigned char* data, uint32_t size);
  void CheckFailed();

  StoreContext context_;
  IDownloadHost* host_;
  RemoteFileList* remote_files_;
  std::deque<Block> blocks_;  // stable while range blocks are added
  // Divided single file: the whole package. Streamed group: the current entry.
  unsigned char* shared_buffer_ = nullptr;
  unsigned char* index_buffer_ = nullptr;  // streamed group: until the index is in
  uint32_t index_fill_ = 0;
  uint32_t shared_capacity_ = 0;
  uint32_t shared_fill_ = 0;
  SharedString base_url_;
  SharedString url_;
  uint64_t id_ = 0;
  uint16_t from_version_ = 0;
  uint16_t to_version_ = 0;
  uint32_t index_size_ = 0;
  uint32_t size_ = 0;
  std::vector<PackageEntry> entries_;  // once the index checked out
  uint32_t next_entry_ = 0;            // the next entry to process (not range mode)
  uint32_t stream_position_ = 0;       // streamed group: package offset of the next byte
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> transferred_{0};
  bool resource_group_ = false;
  bool divided_ = false;
  bool range_mode_ = false;
  bool sequential_ = false;  // a block starts once every block before it ended
  bool undivided_ = false;
  bool index_checked_ = false;
  bool failed_ = false;
  bool check_failed_ = false;
  bool finished_ = false;
  bool has_remote_files_ = false;
  bool verify_ = false;    // checked against expected_ before anything leaves
  bool verified_ = false;  // and it matched
  Signing::PackageDigest expected_;
  // A package with the digest worker: the job, and the buffer it reads.
  std::shared_ptr<DigestWorker::Job> digest_job_;
  DigestWorker* digest_worker_ = nullptr;
  unsigned char** digest_owner_ = nullptr;
  uint32_t digest_available_ = 0;
  // A group checked in chunks against expected_.chunks.
  enum class ChunkState : uint8_t { kWaiting, kHashing, kMatched };
  bool chunked_ = false;
  std::vector<ChunkState> chunk_states_;
  std::vector<std::shared_ptr<DigestWorker::Job>> chunk_jobs_;  // while kHashing
  uint32_t next_chunk_ = 0;                                     // the next to stream
};

}  // namespace FileSystem
