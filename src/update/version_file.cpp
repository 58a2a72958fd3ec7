/*
 * Converts the version file between its byte form and a Contents object. Writer and Reader mirror
 * each other field by field, so a change to the order or width of a field in Write has to be made
 * in Read and in the record sizes as well. Both directions apply the same rules to entries and
 * groups, so Read accepts what Write produced. Only Read leaves its output untouched on failure;
 * after a failed Write the output holds a partial file to be discarded.
 */
#include "update/version_file.h"

namespace VersionFile {
namespace {

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  void U16(uint16_t v) { Put(v, 2); }
  void U32(uint32_t v) { Put(v, 4); }
  void U64(uint64_t v) { Put(v, 8); }
  bool Count(size_t n) {
    if (n > 0xFFFFFFFFu) return false;
    U32(static_cast<uint32_t>(n));
    return true;
  }
  bool Entry(const VersionFile::Entry& e) {
    // A size that already uses bit 31 would read back as a deleted entry, so it is refused. A
    // deleted entry of size 0x64 is stored as 0x80000064.
    if (e.version == 0 || (e.package_size & kDeletedBit)) return false;
    U64(e.id);
    U16(e.version);
    U32(e.package_size | (e.deleted ? kDeletedBit : 0));
    return true;
  }

 private:
  void Put(uint64_t v, int bytes) {
    // Lowest byte first, whatever the byte order of the machine: 0x1234 becomes 34 12.
    for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t>& out_;
};

// Every read is bounds-checked; a count is accepted only when the bytes left
// could hold that many records, so a damaged count never drives a huge
// allocation.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool U16(uint16_t& v) { return Get(v, 2); }
  bool U32(uint32_t& v) { return Get(v, 4); }
  bool U64(uint64_t& v) { return Get(v, 8); }
  bool Count(size_t record_size, uint32_t& n) {
    // The product is taken in 64 bits so that a large count cannot wrap. Three entries need 42
    // bytes; with 41 left the count is refused.
    return U32(n) && static_cast<uint64_t>(n) * record_size <= size_ - pos_;
  }
  bool Entry(VersionFile::Entry& e) {
    uint32_t size = 0;
    if (!U64(e.id) || !U16(e.version) || !U32(size)) return false;
    e.deleted = (size & kDeletedBit) != 0;
    e.package_size = size & ~kDeletedBit;
    // No store holds a file at version 0 (it means "not held"): such an
    // entry could never become current.
    return e.version != 0;
  }
  bool Entries(std::vector<VersionFile::Entry>& out) {
    uint32_t n = 0;
    if (!Count(kEntrySize, n)) return false;
    // Allocating up front is fine here because Count has tied n to the bytes that are left.
    out.resize(n);
    for (auto& e : out) {
      if (!Entry(e)) return false;
    }
    return true;
  }

 private:
  template <typename T>
  bool Get(T& v, int bytes) {
    // Compares with the bytes left instead of adding to pos_, so nothing can overflow; pos_ stays
    // at or below size_. A short read changes neither v nor the position.
    if (size_ - pos_ < static_cast<size_t>(bytes)) return false;
    uint64_t x = 0;
    for (int i = 0; i < bytes; ++i) x |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += static_cast<size_t>(bytes);
    v = static_cast<T>(x);
    return true;
  }
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Smallest possible group record: fixed fields and two empty counts.
constexpr size_t kMinGroupSize = 8 + 2 + 2 + 4 + 4 + 4 + 4;
// A delta on disk: version (2), index size (4) and package size (4).
constexpr size_t kDeltaSize = 10;
// A link: its target entry and the count of linked entries.
constexpr size_t kMinLinkSize = kEntrySize + 4;

}  // namespace

bool IsGroupReachable(const GroupRecord& group) {
  if (group.base_version == 0 || group.latest_version == 0) return false;
  if (group.base_version == group.latest_version) return true;
  // A delta names only where it starts, since it ends at the group's latest version. With base 3
  // and latest 7, a delta from 3 makes the group usable; one from 5 alone does not.
  for (const Delta& d : group.deltas) {
    if (d.from_version == group.base_version) return true;
  }
  return false;
}

bool Write(const Contents& contents, std::vector<uint8_t>& out) {
  out.clear();
  Writer w(out);
  if (!w.Count(contents.links.size())) return false;
  for (const Link& link : contents.links) {
    if (!w.Entry(link.target) || !w.Count(link.linked.size())) return false;
    for (const Entry& e : link.linked) {
      if (!w.Entry(e)) return false;
    }
  }
  if (!w.Count(contents.groups.size())) return false;
  for (const GroupRecord& g : contents.groups) {
    if (!IsGroupReachable(g)) return false;
    w.U64(g.id);
    w.U16(g.latest_version);
    w.U16(g.base_version);
    w.U32(g.base_index_size);
    w.U32(g.base_size);
    if (!w.Count(g.deltas.size())) return false;
    for (const Delta& d : g.deltas) {
      w.U16(d.from_version);
      w.U32(d.index_size);
      w.U32(d.package_size);
    }
    if (!w.Count(g.members.size())) return false;
    for (const Entry& e : g.members) {
      if (!w.Entry(e)) return false;
    }
  }
  if (!w.Count(contents.plain.size())) return false;
  for (const Entry& e : contents.plain) {
    if (!w.Entry(e)) return false;
  }
  return true;
}

bool Read(const uint8_t* data, size_t size, Contents& out) {
  if (data == nullptr && size != 0) return false;
  // An empty input fails at the first count. The smallest valid file is 12 bytes, three counts of
  // zero.
  Reader r(data, size);
  Contents c;
  uint32_t links = 0;
  if (!r.Count(kMinLinkSize, links)) return false;
  c.links.resize(links);
  for (Link& link : c.links) {
    if (!r.Entry(link.target) || !r.Entries(link.linked)) return false;
  }
  uint32_t groups = 0;
  // Only the fixed 28 bytes per group can be checked here; the deltas and members are checked when
  // their own counts are read.
  if (!r.Count(kMinGroupSize, groups)) return false;
  c.groups.resize(groups);
  for (GroupRecord& g : c.groups) {
    uint32_t deltas = 0;
    if (!r.U64(g.id) || !r.U16(g.latest_version) || !r.U16(g.base_version) || !r.U32(g.base_index_size) ||
        !r.U32(g.base_size) || !r.Count(kDeltaSize, deltas)) {
      return false;
    }
    g.deltas.resize(deltas);
    for (Delta& d : g.deltas) {
      if (!r.U16(d.from_version) || !r.U32(d.index_size) || !r.U32(d.package_size)) return false;
    }
    // Reachability can be judged only now, as it needs the group's deltas.
    if (!r.Entries(g.members) || !IsGroupReachable(g)) return false;
  }
  if (!r.Entries(c.plain)) return false;
  out = std::move(c);
  return true;
}

}  // namespace VersionFile
