/*
 * Fetches one package in blocks, checks it and merges the files it holds through the host.
 * Initialize picks a block layout, Step starts and stops the ranges, WriteData routes arriving
 * bytes to the handler of that layout, and EndBlock closes a range. Handlers turn bytes into
 * checked entries, which end in the host's MergeFile or MergeBuffer. Step completes the run only
 * after each block is done, pending digests are collected and the entries are processed. Once
 * failed_ is set, further bytes are ignored until Initialize starts a new run. Attached remote
 * files are fed the same bytes under their list's lock.
 */
#include "update/downloading_file.h"

#include <algorithm>
#include <cstring>

#include "base/crc32.h"
#include "update/download_package.h"
#include "update/remote_file.h"

namespace FileSystem {

namespace {
constexpr uint32_t kSingleFileIndexSize = DownloadPackage::IndexSize(1);
// One mebibyte earns 100 points, so a transfer of 524288 bytes is worth 50.
constexpr float kBytesPerPoint = 1048576.0f / 100.0f;
}  // namespace

DownloadingFile::DownloadingFile(const StoreContext& context, IDownloadHost* host, RemoteFileList* remote_files)
    : context_(context), host_(host), remote_files_(remote_files) {}

DownloadingFile::~DownloadingFile() {
  // Detached first: no run follows, so the readers keep what they have. A
  // reader whose package arrived whole but would not decode stays failed
  // instead of being restarted and fetched again on the next step.
  DetachRemoteFiles();
  Reset();
}

void DownloadingFile::Reset() {
  // The digest worker may still read a buffer freed below.
  CancelDigest();
  // Chunk jobs read straight from the block buffers, so they too must end before the loop below
  // frees those.
  CancelChunkJobs();
  for (Block& block : blocks_) {
    // Only ranges still running are stopped here; Step stops the ones that are done.
    if (block.started && !block.done) host_->StopRange(RangeOf(block));
    context_.Free(block.buffer);
  }
  blocks_.clear();
  context_.Free(shared_buffer_);
  shared_buffer_ = nullptr;
  shared_capacity_ = shared_fill_ = 0;
  context_.Free(index_buffer_);
  index_buffer_ = nullptr;
  index_fill_ = 0;
  chunked_ = false;
  chunk_states_.clear();
  chunk_jobs_.clear();
  next_chunk_ = 0;
  entries_.clear();
  next_entry_ = 0;
  stream_position_ = 0;
  received_ = 0;
  transferred_ = 0;
  resource_group_ = divided_ = range_mode_ = sequential_ = undivided_ = false;
  index_checked_ = failed_ = check_failed_ = finished_ = false;
  verify_ = verified_ = false;
  if (has_remote_files_ && remote_files_ != nullptr) {
    // A new run starts from the first byte again.
    std::lock_guard<std::mutex> guard(remote_files_->lock());
    for (RemoteFile* file : remote_files_->files())
      if (file->attached_to == this) file->Restart();
  }
}

// The lower bound is tested before the subtraction, which is unsigned and would wrap for an index
// smaller than the bare header. A single file's package has exactly one entry, so its index size
// is fixed, while a group may have more.
bool DownloadingFile::IsPossiblePackage(uint32_t index_size, uint32_t size, bool resource_group) {
  // A package smaller than its own index, or an index that is no whole
  // number of entries, cannot be what the version file announced: no
  // request could ever complete it.
  const bool index_shape =
      index_size >= kSingleFileIndexSize && (index_size - DownloadPackage::IndexSize(0)) % kEntrySize == 0;
  return index_shape && size >= index_size && (resource_group || index_size == kSingleFileIndexSize);
}

bool DownloadingFile::Initialize(uint64_t id, uint16_t from_version, uint16_t to_version, uint32_t index_size,
                                 uint32_t size, bool resource_group, bool undivided) {
  // Must come before the new values are stored: Reset stops running ranges through RangeOf, which
  // describes them with the id, versions and size of the old run.
  Reset();
  id_ = id;
  from_version_ = from_version;
  to_version_ = to_version;
  index_size_ = index_size;
  size_ = size;
  resource_group_ = resource_group;
  undivided_ = undivided;
  base_url_ = host_->PickBaseUrl();
  url_ = base_url_.Concat(DownloadPackage::Name(id, from_version, to_version));

  if (!IsPossiblePackage(index_size, size, resource_group)) {
    failed_ = true;
    return false;
  }
  verify_ = host_->verifies_packages();
  if (verify_) {
    // A package the manifest does not list, or lists with another size,
    // can never pass: nothing is fetched.
    const Signing::PackageDigest* digest = host_->ExpectedDigest(id, from_version, to_version);
    if (digest == nullptr || digest->size != size) {
      STORE_LOG(context_, kLogError, "Package %s is not in the signed manifest with size %u.", url_.c_str(),
                static_cast<unsigned>(size));
      host_->OnPackageChecked(id, from_version, to_version, false);
      failed_ = true;
      return false;
    }
    expected_ = *digest;
    // A group need not be held whole when the manifest has its chunks.
    chunked_ = resource_group && expected_.chunk_size != 0 &&
               expected_.chunks.size() == Signing::ChunkCount(size, expected_.chunk_size);
  }

  // Five layouts follow. A group with usable chunk digests gets blocks of whole chunks. A package
  // that fits one unit, or a single file that must stay undivided, gets one block. An unverified
  // group fetches its index first and then only the ranges it needs, or is streamed in order if it
  // must stay undivided. Everything else is cut into nearly equal blocks that meet in one buffer.
  const uint32_t unit = std::max(host_->download_unit(), index_size);
  bool made = true;
  if (chunked_) {
    // Blocks of whole chunks, so that each chunk arrives within one block.
    divided_ = true;
    const uint32_t chunk = expected_.chunk_size;
    // Rounds the unit down to whole chunks, but never below one: a unit of 1000 with chunks of 300
    // gives blocks of 900, and a unit of 200 gives blocks of 300.
    const uint64_t each = std::max<uint64_t>(chunk, unit / chunk * uint64_t(chunk));
    for (uint64_t offset = 0; offset < size && made; offset += each) {
      const auto length = static_cast<uint32_t>(std::min<uint64_t>(each, size - offset));
      made = AddBlock(static_cast<uint32_t>(offset), length, length);
    }
    chunk_states_.assign(expected_.chunks.size(), ChunkState::kWaiting);
    chunk_jobs_.resize(expected_.chunks.size());
  } else if (unit >= size || (undivided && !resource_group)) {
    made = AddBlock(0, size, size);
  } else if (resource_group && !verify_ && !undivided) {
    divided_ = true;
    range_mode_ = true;
    // Only the index is known to be needed yet. DivideRangeDownloadResourceGroup adds the other
    // blocks once it has been read.
    made = AddBlock(0, index_size, index_size);
  } else if (resource_group && !verify_) {
    // Streamed whole, yet in blocks: each one starts only when there is
    // room for its bytes, like any other.
    divided_ = true;
    sequential_ = true;
    for (uint64_t offset = 0; offset < size && made; offset += unit)
      made = AddBlock(static_cast<uint32_t>(offset), static_cast<uint32_t>(std::min<uint64_t>(unit, size - offset)),
                      index_size);
  } else {
    divided_ = true;
    // Rounds the count up and gives the remainder to the first block: 1003 bytes with a unit of
    // 300 make four blocks, the first of 253 bytes and three of 250.
    const uint32_t count = static_cast<uint32_t>((uint64_t(size) + unit - 1) / unit);
    const uint32_t each = size / count;
    uint32_t offset = 0;
    for (uint32_t i = 0; i < count && made; ++i) {
      const uint32_t length = i == 0 ? each + size % count : each;
      made = AddBlock(offset, length, length);
      offset += length;
    }
  }
  if (!made) {
    failed_ = true;
    return false;
  }
  return true;
}

// The capacity is the size of the block's own buffer and may be less than its length when entries
// pass through it one by one. The entries form a half-open span, first_entry up to but not
// including end_entry, used by range mode. Appending may move the blocks, so a Block pointer
// should not be used across this call.
bool DownloadingFile::AddBlock(uint32_t offset, uint32_t length, uint32_t capacity, uint32_t first_entry,
                               uint32_t end_entry) {
  Block block;
  block.offset = offset;
  block.length = length;
  block.capacity = capacity;
  block.first_entry = first_entry;
  block.end_entry = end_entry;
  block.next_entry = first_entry;
  blocks_.push_back(block);
  return true;
}

// Offset and length must both match, so a report for a range that is not part of the current
// layout finds nothing and its callers ignore it.
DownloadingFile::Block* DownloadingFile::FindBlock(uint32_t offset, uint32_t length) {
  for (Block& block : blocks_)
    if (block.offset == offset && block.length == length) return &block;
  return nullptr;
}

DownloadRange DownloadingFile::RangeOf(const Block& block) const {
  DownloadRange range;
  range.id = id_;
  range.from_version = from_version_;
  range.to_version = to_version_;
  range.offset = block.offset;
  range.length = block.length;
  range.package_size = size_;
  return range;
}

std::vector<std::pair<uint32_t, uint32_t>> DownloadingFile::BlockRanges() const {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const Block& block : blocks_) out.emplace_back(block.offset, block.length);
  return out;
}

// A null result means failure to the callers, so a request for no bytes, as for a group whose
// entries are all empty, still asks for one.
unsigned char* DownloadingFile::Allocate(uint32_t size, const char* tag) {
  return static_cast<unsigned char*>(context_.Alloc(size == 0 ? 1 : size, tag, __LINE__));
}

// Buffers are made at a block's first bytes, so a block that is waiting or has received nothing
// holds no memory. Failure to allocate fails the whole run.
bool DownloadingFile::HasBuffer(Block* block, uint32_t capacity, const char* tag) {
  if (block->buffer == nullptr) block->buffer = Allocate(capacity, tag);
  if (block->buffer == nullptr) failed_ = true;
  return block->buffer != nullptr;
}

// ---- stepping ----

void DownloadingFile::Step() {
  // Digest jobs finish without any new data arriving, so their results have to be picked up here
  // as well as after writes.
  if (chunked_ && !failed_) AdvanceChunks();
  // A checked group holds each block until its chunks matched and left in
  // order: only a few blocks past the first one still held are asked for, so
  // a slow digest thread slows the download instead of filling memory.
  uint64_t start_below = UINT64_MAX;
  // With chunks of 100, blocks of 300, two blocks allowed ahead and next_chunk_ at 4, blocks below
  // 400 + 600 = 1000 may start: the one at 900 does, the one at 1200 waits.
  if (chunked_ && !blocks_.empty())
    start_below = uint64_t(next_chunk_) * expected_.chunk_size + uint64_t(kChunkedBlocksAhead) * blocks_.front().length;
  bool all_done = true;
  bool earlier_done = true;
  for (Block& block : blocks_) {
    // Only a sequential layout waits for the blocks before this one; the others may have several
    // ranges running at once. A block the host refuses stays unstarted and is tried again on the
    // next step.
    if (!block.done && !block.started && block.offset < start_below && (earlier_done || !sequential_)) {
      if (host_->MayStartBlock(id_) && host_->StartRange(RangeOf(block), url_.c_str())) block.started = true;
    } else if (block.done && block.started) {
      host_->StopRange(RangeOf(block));
      block.started = false;
    }
    if (!block.done) all_done = earlier_done = false;
  }
  // The test of finished_ keeps later steps from merging the group's record and crediting the base
  // URL a second time.
  if (!all_done || failed_ || finished_) return;
  if (digest_job_ != nullptr) {
    // The job is still set afterwards if the worker has not finished. Otherwise the entries were
    // processed inside this call, and the checks below see the result.
    CollectDigest();
    if (digest_job_ != nullptr || failed_) return;
  }
  if (chunked_ && !verified_) return;  // chunks still being checked
  // Every block arrived: a package that did not deliver all it holds is as
  // bad as one that failed its checks, and is fetched again.
  if (!AllEntriesProcessed()) {
    CheckFailed();
    return;
  }
  // Deliver skips an entry that carries the group's own id, so the record is merged here, after
  // the members and not among them.
  if (resource_group_) {
    // The group's own record, at the version the package brought it to.
    PackageEntry record;
    record.file_id = id_;
    record.version = to_version_;
    if (!host_->MergeFile(record, nullptr, 0)) {
      failed_ = true;
      return;
    }
  }
  // Bytes a base URL served well earn it back what failures cost.
  host_->AdjustBaseUrlScore(base_url_, static_cast<float>(transferred()) / kBytesPerPoint);
  host_->CountServedBytes(base_url_, transferred());
  finished_ = true;
}

// Looks at the blocks alone: one that Step holds back for its order, the chunk window or the
// host's refusal still counts as waiting to start.
bool DownloadingFile::has_blocks_to_start() const {
  if (failed_ || finished_) return false;
  for (const Block& block : blocks_)
    if (!block.done && !block.started) return true;
  return false;
}

bool DownloadingFile::AllEntriesProcessed() const {
  if (!index_checked_) return false;
  // Range mode keeps its place in each block and leaves next_entry_ alone. Block 0 holds just the
  // index there, so the loop starts at 1. Empty entries outside the blocks were delivered when the
  // ranges were made.
  if (!range_mode_) return next_entry_ == entries_.size();
  for (size_t i = 1; i < blocks_.size(); ++i)
    if (blocks_[i].next_entry != blocks_[i].end_entry) return false;
  return true;
}

void DownloadingFile::EndBlock(uint32_t offset, uint32_t length, bool success) {
  Block* block = FindBlock(offset, length);
  if (block == nullptr || block->done) return;
  // Set on failure too, so that Step stops the range and a second report for the same block is
  // ignored.
  block->done = true;
  // A range reported whole whose bytes did not all arrive here is not whole.
  if (success && block->received != block->length) success = false;
  if (!success) {
    // The penalty is charged for the first failure of a run only; several ranges failing together
    // cost the base URL once.
    if (!failed_) host_->AdjustBaseUrlScore(base_url_, -kTransferFailurePenalty);
    failed_ = true;
  }
  // Entries pass through this buffer one at a time and are delivered by now, so the memory need
  // not wait for Reset.
  if (range_mode_ && block != &blocks_.front()) {
    context_.Free(block->buffer);
    block->buffer = nullptr;
    block->fill = 0;
  }
}

void DownloadingFile::CheckFailed() {
  // Tested before failed_ is set, so a check that fails after another failure adds no penalty. The
  // separate check_failed_ flag tells bad content from a failed transfer.
  if (!failed_) host_->AdjustBaseUrlScore(base_url_, -kCheckFailurePenalty);
  failed_ = true;
  check_failed_ = true;
}

// ---- data ----

void DownloadingFile::WriteData(uint32_t offset, uint32_t length, uint32_t position, const void* data, uint32_t size) {
  if (failed_ || data == nullptr || size == 0) return;
  Block* block = FindBlock(offset, length);
  // Bytes must continue the block where it stands: anything else is stale.
  if (block == nullptr || block->done || position != block->received) return;
  // More bytes than the block has left are cut off, so the handlers can copy without passing the
  // end of the block.
  size = std::min(size, block->length - block->received);
  if (size == 0) return;
  // Counted before the handlers run; OnWriteDividedWhole subtracts the size again to find where
  // these bytes belong.
  block->received += size;
  received_.fetch_add(size, std::memory_order_relaxed);
  transferred_.fetch_add(size, std::memory_order_relaxed);
  const auto* bytes = static_cast<const unsigned char*>(data);
  // The order of the tests matters. A chunked group also has divided_ and verify_ set and would
  // otherwise be collected whole. A verified group without chunks does take that path, since
  // nothing may be delivered before its digest matched.
  if (chunked_) {
    OnWriteChunked(block, bytes, size);
  } else if (!divided_) {
    OnWriteUnDivided(block, bytes, size);
  } else if (!resource_group_ || verify_) {
    OnWriteDividedWhole(block, bytes, size);
  } else if (range_mode_) {
    OnWriteRangeDownloadDividedResourceGroup(block, bytes, size);
  } else {
    OnWriteDividedResourceGroup(bytes, size);
  }
}

void DownloadingFile::OnWriteUnDivided(Block* block, const unsigned char* data, uint32_t size) {
  if (!HasBuffer(block, block->capacity,
                 resource_group_ ? "FileSystem::DownloadingFile::OnWriteUnDividedResourceGroup"
                                 : "FileSystem::DownloadingFile::OnWriteUnDividedSingleFile"))
    return;
  const uint32_t at = block->fill;
  std::memcpy(block->buffer + at, data, size);
  block->fill += size;
  if (verify_) {
    // A verified package waits for its last byte. Without verification the index is read as soon
    // as it is complete, and entries are delivered while the rest still arrives.
    if (block->fill == size_) CheckDigest(&block->buffer, block->fill);
    return;
  }
  if (!resource_group_) FeedRemoteFiles(at, data, size);
  if (!index_checked_) {
    if (block->fill < index_size_) return;
    if (!CheckIndex(block->buffer)) {
      CheckFailed();
      return;
    }
  }
  ProcessEntries(&block->buffer, block->fill);
}

void DownloadingFile::OnWriteDividedWhole(Block* block, const unsigned char* data, uint32_t size) {
  if (shared_buffer_ == nullptr) {
    shared_buffer_ = Allocate(size_, "FileSystem::DownloadingFile::OnWriteDividedSingleFile");
    if (shared_buffer_ == nullptr) {
      failed_ = true;
      return;
    }
    shared_capacity_ = size_;
  }
  // A block at offset 300 that has received 120 bytes, 20 of them now, puts these at 400. Blocks
  // may therefore arrive in any order.
  const uint32_t at = block->offset + block->received - size;
  std::memcpy(shared_buffer_ + at, data, size);
  if (!verify_) FeedRemoteFiles(at, data, size);
  // Compares bytes and not the done flag, which EndBlock sets separately. WriteData passes nothing
  // on for full blocks, so what follows runs once per run.
  for (const Block& each : blocks_)
    if (each.received != each.length) return;
  if (verify_) {
    CheckDigest(&shared_buffer_, size_);
    return;
  }
  if (!CheckIndex(shared_buffer_)) {
    CheckFailed();
    return;
  }
  ProcessEntries(&shared_buffer_, size_);
}

// Takes no block or position, so bytes must come in package order. Sequential layouts ensure it by
// running one block at a time, chunked ones by passing chunks on from AdvanceChunks in turn.
void DownloadingFile::OnWriteDividedResourceGroup(const unsigned char* data, uint32_t size) {
  if (failed_) return;
  if (!index_checked_) {
    if (index_buffer_ == nullptr) {
      index_buffer_ = Allocate(index_size_, "FileSystem::DownloadingFile::OnWriteDividedResourceGroup");
      if (index_buffer_ == nullptr) {
        failed_ = true;
        return;
      }
    }
    // A write may straddle the end of the index: with 80 of 100 index bytes held, a write of 50
    // gives 20 to the index and leaves 30 for StreamEntries.
    const uint32_t take = std::min(size, index_size_ - index_fill_);
    std::memcpy(index_buffer_ + index_fill_, data, take);
    index_fill_ += take;
    data += take;
    size -= take;
    if (index_fill_ < index_size_) return;
    if (!CheckIndex(index_buffer_)) {
      CheckFailed();
      return;
    }
    // Streaming needs the entries in the order of their bytes.
    uint64_t end = index_size_;
    uint32_t largest = 0;
    for (const PackageEntry& entry : entries_) {
      if (entry.stored_size == 0) continue;
      // An entry that starts inside the index or before the end of the one before it cannot be
      // served from a single forward pass, so the package is refused.
      if (entry.offset < end) {
        CheckFailed();
        return;
      }
      end = uint64_t(entry.offset) + entry.stored_size;
      largest = std::max(largest, entry.stored_size);
    }
    context_.Free(index_buffer_);
    index_buffer_ = nullptr;
    // Room for the largest entry is enough, because each one is delivered before the next is
    // collected.
    shared_buffer_ = Allocate(largest, "FileSystem::DownloadingFile::CreateResourceGroupDownloadBuffer");
    if (shared_buffer_ == nullptr) {
      failed_ = true;
      return;
    }
    shared_capacity_ = largest;
    shared_fill_ = 0;
    stream_position_ = index_size_;
  }
  StreamEntries(data, size);
}

void DownloadingFile::OnWriteChunked(Block* block, const unsigned char* data, uint32_t size) {
  if (!HasBuffer(block, block->length, "FileSystem::DownloadingFile::OnWriteChunked")) return;
  std::memcpy(block->buffer + block->fill, data, size);
  block->fill += size;
  const uint32_t chunk = expected_.chunk_size;
  while (!failed_) {
    // The last chunk may be short. In a block of 250 with chunks of 100 and 220 bytes held, two
    // chunks are submitted and the last piece of 50 waits for its other 30 bytes.
    const uint32_t piece = std::min(chunk, block->length - block->submitted);
    if (piece == 0 || block->fill - block->submitted < piece) break;
    CheckChunk((block->offset + block->submitted) / chunk, block->buffer + block->submitted, piece);
    block->submitted += piece;
  }
  AdvanceChunks();
}

// The worker reads the bytes in place, so the block's buffer must stay until the job is done or
// cancelled. Without a worker, or when it takes no job, the digest is computed on the calling
// thread.
void DownloadingFile::CheckChunk(uint32_t chunk, const unsigned char* bytes, uint32_t size) {
  if (DigestWorker* worker = host_->digest_worker()) {
    if (std::shared_ptr<DigestWorker::Job> job = worker->Submit(bytes, size)) {
      digest_worker_ = worker;
      chunk_jobs_[chunk] = std::move(job);
      chunk_states_[chunk] = ChunkState::kHashing;
      return;
    }
  }
  if (Signing::Sha256Of(bytes, size) != expected_.chunks[chunk]) {
    DigestMismatch();
    return;
  }
  chunk_states_[chunk] = ChunkState::kMatched;
}

// Releases chunks strictly in package order: one that matched early waits behind an earlier one
// still being hashed. It never blocks, but returns and carries on at next_chunk_ when called
// again.
void DownloadingFile::AdvanceChunks() {
  const uint32_t chunk_size = expected_.chunk_size;
  while (!failed_ && next_chunk_ < chunk_states_.size()) {
    const uint32_t chunk = next_chunk_;
    if (chunk_states_[chunk] == ChunkState::kHashing) {
      const std::shared_ptr<DigestWorker::Job>& job = chunk_jobs_[chunk];
      if (!job->done.load()) return;
      const bool matched = job->hashed && job->digest == expected_.chunks[chunk];
      chunk_jobs_[chunk].reset();
      if (!matched) {
        DigestMismatch();
        return;
      }
      chunk_states_[chunk] = ChunkState::kMatched;
    }
    if (chunk_states_[chunk] != ChunkState::kMatched) return;
    const uint32_t offset = chunk * chunk_size;
    // For 250 bytes in chunks of 100, chunk 2 starts at 200 and has 50 bytes.
    const uint32_t piece = std::min(chunk_size, size_ - offset);
    Block* block = nullptr;
    for (Block& each : blocks_)
      if (offset >= each.offset && offset - each.offset < each.length) block = &each;
    // Members can be merged from here while later chunks are still unchecked, but each byte passed
    // on belongs to a chunk that has matched.
    OnWriteDividedResourceGroup(block->buffer + (offset - block->offset), piece);
    ++next_chunk_;
    // This was the block's last chunk and the earlier ones have left already, so no job or copy
    // needs its buffer any more.
    if (offset + piece == block->offset + block->length) {
      context_.Free(block->buffer);
      block->buffer = nullptr;
    }
  }
  // Step calls this repeatedly; the test of verified_ makes the host hear of success once.
  if (!failed_ && next_chunk_ == chunk_states_.size() && !verified_) {
    verified_ = true;
    host_->OnPackageChecked(id_, from_version_, to_version_, true);
  }
}

void DownloadingFile::CancelChunkJobs() {
  for (std::shared_ptr<DigestWorker::Job>& job : chunk_jobs_) {
    if (job == nullptr) continue;
    // A run uses either chunk jobs or one job for the whole package, so CancelDigest, which Reset
    // calls first, has not cleared digest_worker_ while a chunk job is left.
    digest_worker_->Cancel(job);
    job.reset();
  }
}

void DownloadingFile::StreamEntries(const unsigned char* data, uint32_t size) {
  for (;;) {
    // Empty entries are delivered before the size is tested, because those behind the last byte
    // would get no later write to deliver them.
    while (next_entry_ < entries_.size() && entries_[next_entry_].stored_size == 0) {
      if (!Deliver(entries_[next_entry_], nullptr)) return;
      ++next_entry_;
    }
    // Bytes behind the last entry belong to no entry.
    if (next_entry_ == entries_.size() || size == 0) return;
    const PackageEntry& entry = entries_[next_entry_];
    // An empty buffer means no entry is half collected, so only then can there be a gap.
    // stream_position_ is the package offset of the next byte in data.
    if (shared_fill_ == 0 && stream_position_ < entry.offset) {
      // A gap before the entry's bytes.
      const uint32_t skip = std::min<uint32_t>(size, entry.offset - stream_position_);
      stream_position_ += skip;
      data += skip;
      size -= skip;
      continue;
    }
    // An entry of 80 bytes fed by two writes of 50 takes all of the first and 30 of the second;
    // the other 20 go round the loop to the next entry.
    const uint32_t take = std::min(size, entry.stored_size - shared_fill_);
    std::memcpy(shared_buffer_ + shared_fill_, data, take);
    shared_fill_ += take;
    stream_position_ += take;
    data += take;
    size -= take;
    if (shared_fill_ < entry.stored_size) return;
    shared_fill_ = 0;
    if (!Deliver(entry, shared_buffer_)) return;
    ++next_entry_;
  }
}

void DownloadingFile::OnWriteRangeDownloadDividedResourceGroup(Block* block, const unsigned char* data, uint32_t size) {
  if (block != &blocks_.front()) {
    FeedRangeBlock(block, data, size);
    return;
  }
  if (!HasBuffer(block, block->capacity, "FileSystem::DownloadingFile::OnWriteRangeDownloadDividedResourceGroup"))
    return;
  std::memcpy(block->buffer + block->fill, data, size);
  block->fill += size;
  if (block->fill < index_size_) return;
  // The index is this block's whole length, so this point is reached once. The new blocks may move
  // the old ones, and block is not touched afterwards.
  if (!CheckIndex(block->buffer) || !DivideRangeDownloadResourceGroup()) CheckFailed();
}

void DownloadingFile::FeedRangeBlock(Block* block, const unsigned char* data, uint32_t size) {
  if (!HasBuffer(block, block->capacity, "FileSystem::DownloadingFile::OnWriteRangeDownloadDividedResourceGroup"))
    return;
  // The block's entries follow each other without a gap from its offset on.
  while (size > 0 && block->next_entry < block->end_entry) {
    const PackageEntry& entry = entries_[block->next_entry];
    const uint32_t take = std::min(size, entry.stored_size - block->fill);
    std::memcpy(block->buffer + block->fill, data, take);
    block->fill += take;
    data += take;
    size -= take;
    if (block->fill < entry.stored_size) return;
    block->fill = 0;
    if (!Deliver(entry, block->buffer)) return;
    ++block->next_entry;
  }
}

// Joins needed entries that touch into ranges. With a unit of 1000, entries at 100 (400 bytes) and
// 500 (300 bytes) become one range of 700 with a buffer of 400; if the one at 800 is skipped, the
// next at 900 opens a new range.
bool DownloadingFile::DivideRangeDownloadResourceGroup() {
  const uint32_t unit = std::max(host_->download_unit(), index_size_);
  bool open = false;
  uint32_t start = 0, length = 0, capacity = 0, first = 0, end = 0;
  auto close = [&]() {
    if (open) AddBlock(start, length, capacity, first, end);
    open = false;
  };
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    const PackageEntry& entry = entries_[i];
    const GroupEntryUse use = entry.file_id == id_ ? GroupEntryUse::kSkip : host_->UseOfGroupEntry(id_, entry);
    if (use == GroupEntryUse::kForeign) return false;
    if (use == GroupEntryUse::kSkip) {
      // Not fetched at all, yet as good as fetched for the progress.
      received_.fetch_add(entry.stored_size, std::memory_order_relaxed);
      continue;
    }
    if (entry.stored_size == 0) {
      if (!Deliver(entry, nullptr)) return false;
      continue;
    }
    if (open && uint64_t(start) + length == entry.offset) {
      length += entry.stored_size;
      capacity = std::max(capacity, entry.stored_size);
      end = i + 1;
    } else {
      close();
      open = true;
      start = entry.offset;
      length = entry.stored_size;
      capacity = entry.stored_size;
      first = i;
      end = i + 1;
    }
    // Closed only after an entry was added whole, so a range may be longer than the unit but never
    // splits an entry.
    if (length >= unit) close();
  }
  close();
  return true;
}

// ---- checks and delivery ----

void DownloadingFile::CheckDigest(unsigned char** owner, uint32_t available) {
  DigestWorker* worker = host_->digest_worker();
  if (worker != nullptr) {
    // The owner is the address of the buffer pointer, so that ProcessEntries can clear it later if
    // the host takes the buffer. It stays valid meanwhile because blocks are added during a run
    // only in range mode, which is never verified.
    digest_job_ = worker->Submit(*owner, size_);
    if (digest_job_ != nullptr) {
      digest_worker_ = worker;
      digest_owner_ = owner;
      digest_available_ = available;
      return;
    }
  }
  AfterDigest(Signing::Sha256Of(*owner, size_) == expected_.sha256, owner, available);
}

void DownloadingFile::CollectDigest() {
  if (!digest_job_->done.load()) return;
  const bool matched = digest_job_->hashed && digest_job_->digest == expected_.sha256;
  // Cleared before the entries are processed, because Step reads a job still set as a digest not
  // yet finished.
  digest_job_.reset();
  digest_worker_ = nullptr;
  AfterDigest(matched, digest_owner_, digest_available_);
}

void DownloadingFile::CancelDigest() {
  if (digest_job_ == nullptr) return;
  digest_worker_->Cancel(digest_job_);
  digest_job_.reset();
  digest_worker_ = nullptr;
}

void DownloadingFile::DigestMismatch() {
  host_->OnPackageChecked(id_, from_version_, to_version_, false);
  STORE_LOG(context_, kLogError, "Package %s does not match the signed manifest.", url_.c_str());
  CheckFailed();
}

void DownloadingFile::AfterDigest(bool matched, unsigned char** owner, uint32_t available) {
  if (!matched) {
    DigestMismatch();
    return;
  }
  verified_ = true;
  host_->OnPackageChecked(id_, from_version_, to_version_, true);
  // Nothing of the package was served or written before this point.
  if (!resource_group_) FeedRemoteFiles(0, *owner, available);
  if (!index_checked_ && !CheckIndex(*owner)) {
    CheckFailed();
    return;
  }
  ProcessEntries(owner, available);
}

bool DownloadingFile::CheckIndex(const unsigned char* package) {
  std::vector<PackageEntry> entries;
  if (DownloadPackage::ReadIndex(package, index_size_, size_, index_size_, &entries) != DownloadPackage::Check::kOk)
    return false;
  if (!resource_group_) {
    // A file's package holds that file, in the version asked for.
    if (entries.size() != 1 || entries[0].file_id != id_ || entries[0].version != to_version_) return false;
  }
  // Replaced only after all checks passed; a refused index leaves the entries as they were.
  entries_ = std::move(entries);
  next_entry_ = 0;
  index_checked_ = true;
  return true;
}

bool DownloadingFile::ContentMatches(const PackageEntry& entry, const unsigned char* stored) const {
  // Checked packages reach this point only once their bytes matched the
  // signed manifest's SHA-256; the CRC-32 over the same bytes adds nothing.
  return verify_ || Crc32(stored, entry.stored_size) == entry.content_check;
}

void DownloadingFile::ProcessEntries(unsigned char** owner, uint32_t available) {
  unsigned char* package = *owner;
  while (next_entry_ < entries_.size()) {
    const PackageEntry& entry = entries_[next_entry_];
    // Stops at the first entry not fully here and resumes there on the next call. With 500 bytes
    // available, an entry at 400 of 150 bytes waits. The 64-bit sum cannot wrap.
    if (entry.stored_size != 0 && uint64_t(entry.offset) + entry.stored_size > available) return;
    const unsigned char* stored = entry.stored_size != 0 ? package + entry.offset : nullptr;
    if (!resource_group_ && entry.stored_size != 0) {
      // A single file's package holds nothing else: its buffer goes along.
      if (!ContentMatches(entry, stored)) {
        CheckFailed();
        return;
      }
      // On success the host owns the buffer, and clearing the owner keeps Reset from freeing it.
      // The stale local pointer is not used again, since CheckIndex allows a single file's package
      // just one entry.
      if (host_->MergeBuffer(entry, package, entry.offset)) {
        *owner = nullptr;
      } else if (!host_->MergeFile(entry, stored, entry.stored_size)) {
        failed_ = true;
        return;
      }
    } else if (!Deliver(entry, stored)) {
      return;
    }
    ++next_entry_;
  }
}

// The content is checked before the host is asked about the entry. A skipped entry returns true
// and so counts as processed; false means failed_ is set and the caller must stop.
bool DownloadingFile::Deliver(const PackageEntry& entry, const unsigned char* stored) {
  if (!ContentMatches(entry, stored)) {
    CheckFailed();
    return false;
  }
  if (resource_group_) {
    const GroupEntryUse use = entry.file_id == id_ ? GroupEntryUse::kSkip : host_->UseOfGroupEntry(id_, entry);
    if (use == GroupEntryUse::kForeign) {
      CheckFailed();
      return false;
    }
    if (use == GroupEntryUse::kSkip) return true;
  }
  if (!host_->MergeFile(entry, stored, entry.stored_size)) {
    failed_ = true;
    return false;
  }
  return true;
}

// ---- remote files ----

void DownloadingFile::FeedRemoteFiles(uint32_t position, const unsigned char* data, uint32_t size) {
  if (!has_remote_files_ || remote_files_ == nullptr) return;
  std::lock_guard<std::mutex> guard(remote_files_->lock());
  for (RemoteFile* file : remote_files_->files())
    if (file->attached_to == this) file->AddPackagedBuffer(data, position, size);
}

void DownloadingFile::ReplayInto(RemoteFile* file) {
  // From now on FeedRemoteFiles passes new bytes on; what has already arrived is replayed below.
  has_remote_files_ = true;
  file->SetStatusValue(static_cast<float>(transferred()));
  // A reader sees no byte of a package before it matched the manifest.
  if (verify_ && !verified_) return;
  if (divided_) {
    if (shared_buffer_ == nullptr) return;
    // Each block has its bytes from its start on: blocks at 0 and 250 with 100 and 50 received
    // replay bytes 0 to 99 and 250 to 299, and the gap stays open.
    for (const Block& block : blocks_)
      if (block.received != 0) file->AddPackagedBuffer(shared_buffer_ + block.offset, block.offset, block.received);
  } else if (!blocks_.empty() && blocks_.front().buffer != nullptr) {
    file->AddPackagedBuffer(blocks_.front().buffer, 0, blocks_.front().fill);
  }
}

void DownloadingFile::DetachRemoteFiles() {
  if (!has_remote_files_ || remote_files_ == nullptr) return;
  std::lock_guard<std::mutex> guard(remote_files_->lock());
  for (RemoteFile* file : remote_files_->files())
    if (file->attached_to == this) file->attached_to = nullptr;
  // With the flag cleared, a Reset that follows leaves the readers alone and does not restart
  // them.
  has_remote_files_ = false;
}

}  // namespace FileSystem
