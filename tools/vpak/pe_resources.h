// The resources of a Windows executable (PE32 or PE32+), read and written on
// any machine: what the operator's tools need to put a configuration package
// and a file version into a built loader without running Windows.
//
// The resource tree is read whole from the section the resource directory
// points into, changed in memory, and written back as a fresh section. When
// it outgrows its room, the sections behind it move up, which is allowed only
// for discardable sections (base relocations, debug information): nothing
// refers to their addresses but the directories that are adjusted here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace PeResources {

// A name or an id in the resource tree ("CONFIG" or 133).
struct Key {
  std::u16string name;  // empty for an id
  uint16_t id = 0;

  static Key Id(uint16_t id) { return {u"", id}; }
  static Key Name(const std::u16string& name) { return {name, 0}; }
  bool IsName() const { return !name.empty(); }
  // Named entries come first, compared without ASCII case, then ids in order.
  bool operator<(const Key& other) const;
  std::string Text() const;
};

struct Data {
  std::vector<uint8_t> bytes;
  uint32_t code_page = 0;
};

// type -> name -> language -> data
using Tree = std::map<Key, std::map<Key, std::map<uint16_t, Data>>>;

class Image {
 public:
  // False with a reason for anything that is not a PE image this code can
  // rewrite: no resource directory, a signed image, a damaged tree.
  bool Load(std::vector<uint8_t> bytes, std::string& error);

  Tree& resources() { return tree_; }
  const Tree& resources() const { return tree_; }

  // The image with the current tree as its resources (the checksum
  // recomputed when the image carried one).
  bool Save(std::vector<uint8_t>& out, std::string& error) const;

  bool is_64_bit() const { return pe32_plus_; }

 private:
  struct Section {
    std::string name;
    uint32_t virtual_size = 0;
    uint32_t virtual_address = 0;
    uint32_t raw_size = 0;
    uint32_t raw_offset = 0;
    uint32_t characteristics = 0;
    size_t header_at = 0;  // where its header lies in the file
  };

  bool ReadTree(const Section& section, std::string& error);

  std::vector<uint8_t> bytes_;
  std::vector<Section> sections_;
  size_t optional_at_ = 0;
  bool pe32_plus_ = false;
  uint32_t section_alignment_ = 0;
  uint32_t file_alignment_ = 0;
  size_t resource_section_ = 0;
  Tree tree_;
};

// The first language's data of type/name, or null.
const Data* Find(const Tree& tree, const Key& type, const Key& name);
// Replaces type/name in every language it has (the first language it had, or
// `language` for a new one) by `data`.
void Put(Tree& tree, const Key& type, const Key& name, const Data& data, uint16_t language);

}  // namespace PeResources
