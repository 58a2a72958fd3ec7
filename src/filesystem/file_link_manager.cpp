/*
 * Loads a table that maps file ids to the ids whose content they share, and answers lookups in it
 * under a lock. Load parses into a table of its own and takes the lock just to swap it in, so
 * lookups see either the old table or the complete new one.
 */
#include "filesystem/file_link_manager.h"

#include "store/package_format.h"

namespace FileSystem {

namespace {
bool Read32(IReadFile* file, uint32_t* value) {
  unsigned char b[4];
  if (file->Read(b, 4) != 4) return false;
  *value = GetLe32(b);
  return true;
}
bool Read64(IReadFile* file, uint64_t* value) {
  // The low half is stored first, so the two reads must stay in this order.
  uint32_t low = 0, high = 0;
  if (!Read32(file, &low) || !Read32(file, &high)) return false;
  *value = uint64_t(low) | uint64_t(high) << 32;
  return true;
}
bool Skip6(IReadFile* file) {
  unsigned char b[6];
  return file->Read(b, 6) == 6;
}
}  // namespace

void FileLinkManager::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  links_.clear();
}

bool FileLinkManager::Load(IReadFile* file) {
  std::map<uint64_t, uint64_t> links;
  uint32_t targets = 0;
  if (file == nullptr || !Read32(file, &targets)) return false;
  // Every count is bounded by the bytes that follow: a short read ends it.
  for (uint32_t t = 0; t < targets; ++t) {
    uint64_t target = 0;
    uint32_t linked = 0;
    if (!Read64(file, &target) || !Skip6(file) || !Read32(file, &linked)) return false;
    for (uint32_t i = 0; i < linked; ++i) {
      uint64_t id = 0;
      if (!Read64(file, &id) || !Skip6(file)) return false;
      // emplace refuses an id that is already present, which makes a file linked twice fail the
      // load.
      if (!links.emplace(id, target).second) return false;
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  // A failed load returns before this and leaves links_ as it was, so a caller that wants no stale
  // links clears first.
  links_.swap(links);
  return true;
}

uint64_t FileLinkManager::Resolve(uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  // Follows one step only: with a linked to b and b linked to c, asking for a gives b.
  auto it = links_.find(id);
  return it == links_.end() ? id : it->second;
}

size_t FileLinkManager::size() {
  std::lock_guard<std::mutex> guard(lock_);
  return links_.size();
}

}  // namespace FileSystem
