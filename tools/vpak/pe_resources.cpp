/*
 * Reads the resources of a Windows executable into nested maps by type, name and language, and
 * writes the executable back with a newly built resource section. Load checks the headers, records
 * the sections and fills the tree; Find and Put look up and replace data in such a tree. Save lays
 * out the whole tree afresh and moves what lies behind the old section, patching the headers to
 * match. It relies on the offsets and section list Load recorded, so it may only follow a
 * successful Load, and it leaves the loaded bytes unchanged.
 */
#include "pe_resources.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace PeResources {

namespace {

constexpr uint32_t kDiscardable = 0x02000000;  // IMAGE_SCN_MEM_DISCARDABLE
// Indexes into the data directories of the optional header, each 8 bytes: an address, then a size.
constexpr int kResourceDirectory = 2;
constexpr int kSecurityDirectory = 4;  // a file offset, not an address

// The Get and Put helpers work byte by byte in little-endian order, so neither alignment nor the
// host's byte order matters. They test no bounds; the caller must have done so.
uint16_t Get16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}
void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Gives the next multiple: 513 aligned to 512 becomes 1024, while 512 stays. The alignment must
// not be 0, which Load ensures for the values it takes from the header.
uint64_t AlignUp(uint64_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Folds ASCII letters only, so other letters compare by their exact value.
char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// The PE checksum: 16-bit one's-complement-style sum of the file with the
// checksum field taken as zero, plus the file's length.
uint32_t Checksum(const std::vector<uint8_t>& b, size_t checksum_at) {
  uint64_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    // A file of odd length ends in a word whose high byte counts as 0.
    uint32_t word = b[i] | (i + 1 < b.size() ? b[i + 1] << 8 : 0);
    if (i >= checksum_at && i < checksum_at + 4) word = 0;
    sum += word;
    // Adds the carry back in: 0xFFFF + 2 is 0x10001 and folds to 2.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + b.size());
}

// Lays out a resource section: the directory tables of all three levels
// first (breadth first, as resource compilers do), then the name strings,
// then the data entries, then the data, each blob 8-aligned.
std::vector<uint8_t> BuildSection(const Tree& tree, uint32_t section_address) {
  // Each table is a 16-byte head and 8 bytes per entry. This must agree with how begin_table moves
  // on, since the buffer is sized from it.
  auto table_size = [](size_t entries) { return 16 + 8 * entries; };
  size_t tables = table_size(tree.size());
  size_t data_entries = 0;
  std::vector<const Key*> names;
  for (const auto& [type, by_name] : tree) {
    if (type.IsName()) names.push_back(&type);
    tables += table_size(by_name.size());
    for (const auto& [name, by_language] : by_name) {
      if (name.IsName()) names.push_back(&name);
      tables += table_size(by_language.size());
      data_entries += by_language.size();
    }
  }
  size_t strings = 0;
  // A name takes a 2-byte length and 2 bytes per character, without a terminator, so "AB" needs 6.
  // Only the sum matters here, so it does no harm that the names are written in another order.
  for (const Key* key : names) strings += 2 + 2 * key->name.size();
  const size_t strings_at = tables;
  const size_t entries_at = AlignUp(strings_at + strings, 4);
  // One type with one name, one language and 10 bytes of data takes three tables of 24 bytes, so
  // the data entry starts at 72 and the data at 88, and the section ends at 104.
  size_t data_at = AlignUp(entries_at + 16 * data_entries, 8);
  size_t total = data_at;
  // Rounds after each blob just as the writing below does, so the buffer ends where next_data
  // ends.
  for (const auto& [type, by_name] : tree)
    for (const auto& [name, by_language] : by_name)
      for (const auto& [language, data] : by_language) total = AlignUp(total + data.bytes.size(), 8);

  std::vector<uint8_t> out(total, 0);
  // Each region has its own cursor, all counted from the start of the section.
  size_t next_table = 0, next_string = strings_at, next_entry = entries_at, next_data = data_at;
  // Returns the key field for a name: its offset with the high bit set, so a string at 72 gives
  // 0x80000048.
  auto write_name = [&](const Key& key) {
    const size_t at = next_string;
    Put16(out, at, static_cast<uint32_t>(key.name.size()));
    for (size_t i = 0; i < key.name.size(); ++i) Put16(out, at + 2 + 2 * i, key.name[i]);
    next_string += 2 + 2 * key.name.size();
    return static_cast<uint32_t>(at) | 0x80000000u;
  };
  // Starts a table of `count` entries; returns where its entries begin.
  auto begin_table = [&](const auto& children) {
    const size_t at = next_table;
    uint16_t named = 0, ids = 0;
    for (const auto& child : children) {
      // Language tables are keyed by plain numbers without IsName, so the choice has to be made at
      // compile time.
      if constexpr (std::is_same_v<std::decay_t<decltype(child.first)>, Key>) {
        child.first.IsName() ? ++named : ++ids;
      } else {
        ++ids;
      }
    }
    // The head counts named entries first and ids second, and the entries must follow in that
    // order. Walking the map gives it, because Key sorts names before ids.
    Put16(out, at + 12, named);
    Put16(out, at + 14, ids);
    next_table += 16 + 8 * children.size();
    return at + 16;
  };
  auto key_field = [&](const Key& key) { return key.IsName() ? write_name(key) : key.id; };

  // Breadth first: the type table, then every name table, then every
  // language table, so that all tables come before strings and data.
  size_t type_entry = begin_table(tree);
  std::vector<std::pair<size_t, const std::map<Key, std::map<uint16_t, Data>>*>> name_tables;
  for (const auto& [type, by_name] : tree) {
    Put32(out, type_entry, key_field(type));
    // The place of the name table is not known yet, so the position of the offset field is kept
    // and filled in by the next pass.
    name_tables.emplace_back(type_entry + 4, &by_name);
    type_entry += 8;
  }
  std::vector<std::pair<size_t, const std::map<uint16_t, Data>*>> language_tables;
  for (const auto& [field, by_name] : name_tables) {
    // The high bit marks a further table. next_table has to be read before begin_table moves it
    // on.
    Put32(out, field, static_cast<uint32_t>(next_table) | 0x80000000u);
    size_t name_entry = begin_table(*by_name);
    for (const auto& [name, by_language] : *by_name) {
      Put32(out, name_entry, key_field(name));
      language_tables.emplace_back(name_entry + 4, &by_language);
      name_entry += 8;
    }
  }
  for (const auto& [field, by_language] : language_tables) {
    Put32(out, field, static_cast<uint32_t>(next_table) | 0x80000000u);
    size_t language_entry = begin_table(*by_language);
    for (const auto& [language, data] : *by_language) {
      Put32(out, language_entry, language);
      // Without the high bit the offset means a data entry, which ends the descent.
      Put32(out, language_entry + 4, static_cast<uint32_t>(next_entry));
      // The data's address counts from the image base, while the other offsets count from the
      // section's start. The section built is therefore valid only at the address passed in.
      Put32(out, next_entry, static_cast<uint32_t>(section_address + next_data));
      Put32(out, next_entry + 4, static_cast<uint32_t>(data.bytes.size()));
      Put32(out, next_entry + 8, data.code_page);
      if (!data.bytes.empty()) std::memcpy(out.data() + next_data, data.bytes.data(), data.bytes.size());
      next_entry += 16;
      next_data = AlignUp(next_data + data.bytes.size(), 8);
      language_entry += 8;
    }
  }
  return out;
}

}  // namespace

// Names come before ids, ids go by number and names ignore ASCII case, so "Icon" and "ICON" are
// one key in a map. A name that begins another sorts first. BuildSection writes its tables in this
// order.
bool Key::operator<(const Key& other) const {
  if (IsName() != other.IsName()) return IsName();
  if (!IsName()) return id < other.id;
  const size_t n = std::min(name.size(), other.name.size());
  for (size_t i = 0; i < n; ++i) {
    const char16_t a = Upper(name[i]), b = Upper(other.name[i]);
    if (a != b) return a < b;
  }
  return name.size() < other.name.size();
}

// Characters outside ASCII become '?', so different keys can give the same text.
std::string Key::Text() const {
  if (!IsName()) return std::to_string(id);
  std::string text;
  for (char16_t c : name) text += c < 0x80 ? static_cast<char>(c) : '?';
  return text;
}

// Each size test stands before the reads that depend on it, so keep their order. After a false
// result the sections and tree may be partly filled and must not be used.
bool Image::Load(std::vector<uint8_t> bytes, std::string& error) {
  bytes_ = std::move(bytes);
  sections_.clear();
  tree_.clear();
  const auto& b = bytes_;
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') {
    error = "not a Windows executable (no MZ header)";
    return false;
  }
  const size_t pe = Get32(b, 0x3C);
  // The 24 bytes are the 4-byte signature and the COFF file header of 20 bytes.
  if (pe + 24 > b.size() || std::memcmp(&b[pe], "PE\0\0", 4) != 0) {
    error = "not a Windows executable (no PE header)";
    return false;
  }
  const size_t section_count = Get16(b, pe + 6);
  const size_t optional_size = Get16(b, pe + 20);
  optional_at_ = pe + 24;
  if (optional_at_ + optional_size > b.size() || optional_size < 96) {
    error = "the optional header is cut short";
    return false;
  }
  const uint16_t magic = Get16(b, optional_at_);
  if (magic != 0x10B && magic != 0x20B) {
    error = "unknown optional header";
    return false;
  }
  pe32_plus_ = magic == 0x20B;
  section_alignment_ = Get32(b, optional_at_ + 32);
  file_alignment_ = Get32(b, optional_at_ + 36);
  // PE32+ has some 64-bit fields, which moves the directories from 96 to 112. Save makes the same
  // choice and must stay in step.
  const size_t directories_at = optional_at_ + (pe32_plus_ ? 112 : 96);
  const uint32_t directory_count = Get32(b, optional_at_ + (pe32_plus_ ? 108 : 92));
  // The count must exceed 4 because the security directory is read next.
  if (section_alignment_ == 0 || file_alignment_ == 0 || directory_count <= kSecurityDirectory ||
      directories_at + 8 * directory_count > optional_at_ + optional_size) {
    error = "the optional header holds no resource directory";
    return false;
  }
  // A nonzero size means a signature is attached, which would no longer match once the resources
  // change.
  if (Get32(b, directories_at + 8 * kSecurityDirectory + 4) != 0) {
    error = "the executable is signed: configure it first, then sign it";
    return false;
  }
  const size_t sections_at = optional_at_ + optional_size;
  if (sections_at + 40 * section_count > b.size()) {
    error = "the section table is cut short";
    return false;
  }
  for (size_t i = 0; i < section_count; ++i) {
    const size_t at = sections_at + 40 * i;
    Section s;
    // A name of eight characters fills its field without a terminator, so the length is bounded.
    s.name.assign(reinterpret_cast<const char*>(&b[at]), strnlen(reinterpret_cast<const char*>(&b[at]), 8));
    s.virtual_size = Get32(b, at + 8);
    s.virtual_address = Get32(b, at + 12);
    s.raw_size = Get32(b, at + 16);
    s.raw_offset = Get32(b, at + 20);
    s.characteristics = Get32(b, at + 36);
    s.header_at = at;
    // The sum is made in 64 bits because two 32-bit values could wrap round and pass. ReadTree and
    // Save then slice the raw ranges without testing them again.
    if (uint64_t(s.raw_offset) + s.raw_size > b.size()) {
      error = "section " + s.name + " lies past the end of the file";
      return false;
    }
    sections_.push_back(s);
  }
  const uint32_t resource_address = Get32(b, directories_at + 8 * kResourceDirectory);
  for (size_t i = 0; i < sections_.size(); ++i) {
    // The tree must begin exactly at a section's start, since Save replaces that section as a
    // whole. An address of 0 means there are no resources.
    if (resource_address != 0 && sections_[i].virtual_address == resource_address) {
      resource_section_ = i;
      return ReadTree(sections_[i], error);
    }
  }
  error = "the executable carries no resource section";
  return false;
}

// Works on a copy of the section's bytes, so tree offsets index it directly. The three fixed loops
// go no deeper than language, so a table that points back to itself cannot cause endless descent.
bool Image::ReadTree(const Section& section, std::string& error) {
  const std::vector<uint8_t> raw(bytes_.begin() + section.raw_offset,
                                 bytes_.begin() + section.raw_offset + section.raw_size);
  bool ok = true;
  // Keeps the first reason only. The helpers still return a usable value after a failure, and the
  // walk stops once the current name is done.
  auto fail = [&](const std::string& why) {
    if (ok) error = "damaged resource tree: " + why;
    ok = false;
  };
  auto read_key = [&](uint32_t field) {
    // Without the high bit the field is an id, of which the low 16 bits are kept. An empty name is
    // read as id 0.
    if ((field & 0x80000000u) == 0) return Key::Id(static_cast<uint16_t>(field));
    const size_t at = field & 0x7FFFFFFFu;
    if (at + 2 > raw.size() || at + 2 + 2 * size_t(Get16(raw, at)) > raw.size()) {
      fail("a name lies outside the section");
      return Key::Id(0);
    }
    std::u16string name;
    for (size_t i = 0; i < Get16(raw, at); ++i) name += static_cast<char16_t>(Get16(raw, at + 2 + 2 * i));
    return name.empty() ? Key::Id(0) : Key::Name(name);
  };
  // Entries of the table at `at`: (key field, offset field).
  auto entries = [&](size_t at) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    if (at + 16 > raw.size()) {
      fail("a table lies outside the section");
      return out;
    }
    // Named and id entries lie in one run, so 1 named and 2 ids make 3 entries and a table of 40
    // bytes.
    const size_t count = size_t(Get16(raw, at + 12)) + Get16(raw, at + 14);
    if (at + 16 + 8 * count > raw.size()) {
      fail("a table's entries lie outside the section");
      return out;
    }
    for (size_t i = 0; i < count; ++i) out.emplace_back(Get32(raw, at + 16 + 8 * i), Get32(raw, at + 20 + 8 * i));
    return out;
  };
  auto subtable = [&](uint32_t field) -> size_t {
    if ((field & 0x80000000u) == 0) fail("a data entry where a table belongs");
    return field & 0x7FFFFFFFu;
  };
  for (const auto& [type_field, type_offset] : entries(0)) {
    const Key type = read_key(type_field);
    for (const auto& [name_field, name_offset] : entries(subtable(type_offset))) {
      const Key name = read_key(name_field);
      for (const auto& [language, data_offset] : entries(subtable(name_offset))) {
        if ((data_offset & 0x80000000u) != 0 || data_offset + 16 > raw.size()) {
          fail("a data entry lies outside the section");
          continue;
        }
        const uint32_t address = Get32(raw, data_offset);
        const uint32_t size = Get32(raw, data_offset + 4);
        // Data normally lies in the resource section; wherever it lies, it
        // must be inside one section's bytes.
        const Section* holder = nullptr;
        for (const Section& s : sections_)
          if (address >= s.virtual_address && uint64_t(address) + size <= uint64_t(s.virtual_address) + s.raw_size)
            holder = &s;
        if (holder == nullptr) {
          fail("data of " + type.Text() + "/" + name.Text() + " lies outside the image's bytes");
          continue;
        }
        Data data;
        // Turns an address into a file offset: in a section at 0x3000 stored from 0x800, address
        // 0x3040 is at 0x840.
        const size_t from = holder->raw_offset + (address - holder->virtual_address);
        data.bytes.assign(bytes_.begin() + from, bytes_.begin() + from + size);
        data.code_page = Get32(raw, data_offset + 8);
        // If type, name and language occur twice, the later data replaces the earlier.
        tree_[type][name][static_cast<uint16_t>(language)] = std::move(data);
      }
      if (!ok) return false;
    }
  }
  return ok;
}

// The tests all run before out is first assigned, so a refusal leaves it as it was.
bool Image::Save(std::vector<uint8_t>& out, std::string& error) const {
  const Section& rsrc = sections_[resource_section_];
  const std::vector<uint8_t> section = BuildSection(tree_, rsrc.virtual_address);
  const uint32_t raw_size = static_cast<uint32_t>(AlignUp(section.size(), file_alignment_));
  const uint64_t old_virtual_end =
      AlignUp(uint64_t(rsrc.virtual_address) + std::max(rsrc.virtual_size, rsrc.raw_size), section_alignment_);
  // The resources never give up room in the image: the sections behind them
  // keep their addresses unless the resources need more, and then move by
  // whole alignment units (in the file they move by what the bytes need).
  const uint32_t virtual_size =
      std::max(static_cast<uint32_t>(section.size()), std::max(rsrc.virtual_size, rsrc.raw_size));
  const uint64_t new_virtual_end = AlignUp(uint64_t(rsrc.virtual_address) + virtual_size, section_alignment_);
  // Never negative, as virtual_size is at least the old extent. With the resources at 0x5000, an
  // alignment of 0x1000 and an old extent of 0x800, growing to 0x900 shifts nothing, while 0x1800
  // moves the end from 0x6000 to 0x7000.
  const int64_t address_shift = int64_t(new_virtual_end) - int64_t(old_virtual_end);
  // Unlike the address shift this can be negative: 0x600 bytes shrinking to 0x400 give -0x200.
  const int64_t file_shift = int64_t(raw_size) - int64_t(rsrc.raw_size);
  for (size_t i = 0; i < sections_.size(); ++i) {
    const Section& s = sections_[i];
    if (i == resource_section_ || s.virtual_address < rsrc.virtual_address) continue;
    // Only headers and directories are patched below, not addresses inside code or data, so a
    // section that is not discardable must stay where it is.
    if (address_shift != 0 && (s.characteristics & kDiscardable) == 0) {
      error = "section " + s.name + " follows the resources and cannot move";
      return false;
    }
    if (s.raw_size != 0 && s.raw_offset < rsrc.raw_offset) {
      error = "section " + s.name + " lies before the resources in the file but after them in memory";
      return false;
    }
  }
  // The reverse case: the bytes behind the resources move as one block, but only sections at
  // higher addresses get a new file offset, so the two orders have to agree.
  for (size_t i = 0; i < sections_.size(); ++i) {
    const Section& s = sections_[i];
    if (i != resource_section_ && s.raw_size != 0 && s.raw_offset >= rsrc.raw_offset &&
        s.virtual_address < rsrc.virtual_address) {
      error = "section " + s.name + " lies after the resources in the file but before them in memory";
      return false;
    }
  }

  // The file: everything before the resources, the new resources, then the
  // rest (later sections, symbols, anything appended) moved by file_shift.
  const size_t tail_from = size_t(rsrc.raw_offset) + rsrc.raw_size;
  out.assign(bytes_.begin(), bytes_.begin() + rsrc.raw_offset);
  out.insert(out.end(), section.begin(), section.end());
  // Fills the section with zeros up to the file alignment, so that the rest begins at its moved
  // offset.
  out.resize(size_t(rsrc.raw_offset) + raw_size, 0);
  out.insert(out.end(), bytes_.begin() + tail_from, bytes_.end());

  // Only the two sizes change; the section keeps its address and file offset.
  Put32(out, rsrc.header_at + 8, virtual_size);
  Put32(out, rsrc.header_at + 16, raw_size);
  uint64_t image_end = 0;
  const size_t directories_at = optional_at_ + (pe32_plus_ ? 112 : 96);
  const uint32_t directory_count = Get32(bytes_, optional_at_ + (pe32_plus_ ? 108 : 92));
  for (size_t i = 0; i < sections_.size(); ++i) {
    const Section& s = sections_[i];
    uint32_t address = s.virtual_address;
    if (i != resource_section_ && s.virtual_address > rsrc.virtual_address) {
      address = static_cast<uint32_t>(int64_t(address) + address_shift);
      Put32(out, s.header_at + 12, address);
      // A section without stored bytes keeps its file offset field.
      if (s.raw_size != 0) Put32(out, s.header_at + 20, static_cast<uint32_t>(int64_t(s.raw_offset) + file_shift));
      // The directories that point into it (base relocations, debug).
      for (uint32_t d = 0; d < directory_count; ++d) {
        // The resource directory keeps its address and gets its new size below; the security
        // directory is empty, as Load refuses signed files.
        if (d == kSecurityDirectory || d == kResourceDirectory) continue;
        // Read from the old bytes, so a directory already moved is not matched again, by its new
        // address, against a later section.
        const uint32_t at = Get32(bytes_, directories_at + 8 * d);
        if (at >= s.virtual_address && at < s.virtual_address + std::max(s.virtual_size, s.raw_size))
          Put32(out, directories_at + 8 * d, static_cast<uint32_t>(int64_t(at) + address_shift));
      }
    }
    const uint32_t size = i == resource_section_ ? virtual_size : s.virtual_size;
    // Takes the furthest end of all the sections, so their order in the table does not matter.
    image_end = std::max(image_end, AlignUp(uint64_t(address) + std::max(size, i == resource_section_ ? 0 : s.raw_size),
                                            section_alignment_));
  }
  // The directory records the exact size of the tree, without the padding.
  Put32(out, directories_at + 8 * kResourceDirectory + 4, static_cast<uint32_t>(section.size()));
  Put32(out, optional_at_ + 56, static_cast<uint32_t>(image_end));  // SizeOfImage
  // Initialised data grows or shrinks with the resources.
  const int64_t initialised = int64_t(Get32(bytes_, optional_at_ + 8)) + file_shift;
  // Held at 0, since a negative result would turn into a huge unsigned size.
  Put32(out, optional_at_ + 8, static_cast<uint32_t>(std::max<int64_t>(initialised, 0)));
  // The COFF symbol table of an unstripped image lies behind the sections.
  const size_t pe = Get32(bytes_, 0x3C);
  const uint32_t symbols = Get32(bytes_, pe + 12);
  // A 0 means there is no symbol table. One that lies before the resources stays in place.
  if (symbols != 0 && symbols >= tail_from) Put32(out, pe + 12, static_cast<uint32_t>(int64_t(symbols) + file_shift));
  // Comes last because the sum covers the header fields changed above. A checksum of 0 means none
  // was set, and it stays so.
  if (Get32(bytes_, optional_at_ + 64) != 0) Put32(out, optional_at_ + 64, Checksum(out, optional_at_ + 64));
  return true;
}

// Returns the data of the lowest language number, as the map is sorted. The pointer refers into
// the tree and holds only while that entry exists.
const Data* Find(const Tree& tree, const Key& type, const Key& name) {
  auto t = tree.find(type);
  if (t == tree.end()) return nullptr;
  auto n = t->second.find(name);
  if (n == t->second.end() || n->second.empty()) return nullptr;
  return &n->second.begin()->second;
}

// The language counts only when the name has no data yet; otherwise each language present gets the
// new data. With 1031 and 1033 there, a call with 0 replaces both and adds no third.
void Put(Tree& tree, const Key& type, const Key& name, const Data& data, uint16_t language) {
  auto& by_language = tree[type][name];
  if (by_language.empty()) {
    by_language[language] = data;
    return;
  }
  for (auto& [existing, old] : by_language) old = data;
}

}  // namespace PeResources
