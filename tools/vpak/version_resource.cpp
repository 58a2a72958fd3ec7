/*
 * Reads and rewrites a Windows version resource held in memory as a byte vector. Parse turns the
 * bytes into a tree of Node values, and ReadFixed takes the four version numbers from the root's
 * binary value. Set changes that tree and has Write serialize it again, which recomputes the
 * lengths and padding, so a version text may grow or shrink. Offsets are aligned from the start of
 * the vector, so the root must sit at offset 0.
 */
#include "version_resource.h"

#include <cstring>

namespace VersionResource {

namespace {

constexpr uint32_t kFixedSignature = 0xFEEF04BD;
constexpr size_t kFixedSize = 52;

// Little-endian, with no bounds check: callers make sure that at + 1 is inside the vector.
uint16_t Get16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
size_t Align4(size_t at) { return (at + 3) & ~size_t(3); }

// One node of the tree: a key, a value (bytes as stored; text values hold
// UTF-16 with their terminator) and children.
struct Node {
  std::u16string key;
  uint16_t type = 0;  // 1: the value is text
  std::vector<uint8_t> value;
  std::vector<Node> children;
};

// Reads the node at `at`, which must end by `end`, and recurses for its children. On false, `out`
// may be partly filled.
bool Parse(const std::vector<uint8_t>& b, size_t at, size_t end, Node& out) {
  if (at + 6 > end) return false;
  const size_t length = Get16(b, at);
  const size_t value_length = Get16(b, at + 2);
  out.type = Get16(b, at + 4);
  if (length < 6 || at + length > end) return false;
  const size_t node_end = at + length;
  size_t p = at + 6;
  for (;; p += 2) {
    if (p + 2 > node_end) return false;
    const char16_t c = static_cast<char16_t>(Get16(b, p));
    if (c == 0) break;
    out.key += c;
  }
  // Skips the terminator, then pads: a 15-character key in a node at 0 ends at 6 + 32 = 38, so the
  // value starts at 40.
  p = Align4(p + 2);
  const size_t value_bytes = out.type == 1 ? value_length * 2 : value_length;
  if (p + value_bytes > node_end) {
    // Some compilers count text values in bytes: take what is there.
    if (p > node_end) return false;
    out.value.assign(b.begin() + p, b.begin() + node_end);
    return true;
  }
  out.value.assign(b.begin() + p, b.begin() + p + value_bytes);
  p = Align4(p + value_bytes);
  while (p < node_end) {
    Node child;
    const size_t child_length = p + 2 <= node_end ? Get16(b, p) : 0;
    // A zero length would leave p where it is, so it ends the parse as a failure.
    if (child_length == 0 || !Parse(b, p, node_end, child)) return false;
    out.children.push_back(std::move(child));
    p = Align4(p + child_length);
  }
  return true;
}

void Write(const Node& node, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  // Holds room for the header, filled in last because the length covers the children.
  out.resize(at + 6);
  for (char16_t c : node.key) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  out.resize(Align4(out.size()), 0);
  out.insert(out.end(), node.value.begin(), node.value.end());
  for (const Node& child : node.children) {
    // Padding goes before a child, so it counts in the parent's length but not in that of the
    // preceding sibling.
    out.resize(Align4(out.size()), 0);
    Write(child, out);
  }
  const size_t length = out.size() - at;
  const size_t value_length = node.type == 1 ? node.value.size() / 2 : node.value.size();
  out[at] = static_cast<uint8_t>(length);
  out[at + 1] = static_cast<uint8_t>(length >> 8);
  out[at + 2] = static_cast<uint8_t>(value_length);
  out[at + 3] = static_cast<uint8_t>(value_length >> 8);
  out[at + 4] = static_cast<uint8_t>(node.type);
  out[at + 5] = 0;
}

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(Get16(b, at)) | uint32_t(Get16(b, at + 2)) << 16;
}

bool ReadFixed(const Node& root, FileVersion& out) {
  if (root.value.size() < kFixedSize || Get32(root.value, 0) != kFixedSignature) return false;
  const uint32_t ms = Get32(root.value, 8), ls = Get32(root.value, 12);
  out.parts[0] = static_cast<uint16_t>(ms >> 16);
  out.parts[1] = static_cast<uint16_t>(ms);
  out.parts[2] = static_cast<uint16_t>(ls >> 16);
  out.parts[3] = static_cast<uint16_t>(ls);
  return true;
}

}  // namespace

std::string FileVersion::Text() const {
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
         std::to_string(parts[3]);
}

// On false, the parts before the bad one have already been overwritten.
bool ParseFileVersion(const std::string& text, FileVersion& out) {
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    size_t digits = 0;
    unsigned long value = 0;
    // Six digits at most keep value from overflowing; a seventh then fails the dot or end check.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 6) {
      value = value * 10 + static_cast<unsigned long>(text[at++] - '0');
      ++digits;
    }
    if (digits == 0 || value > 0xFFFF) return false;
    out.parts[i] = static_cast<uint16_t>(value);
    if (i < 3 && (at >= text.size() || text[at++] != '.')) return false;
  }
  return at == text.size();
}

bool Read(const std::vector<uint8_t>& resource, FileVersion& out) {
  Node root;
  return Parse(resource, 0, resource.size(), root) && ReadFixed(root, out);
}

bool Set(std::vector<uint8_t>& resource, const FileVersion& version, std::string& error) {
  Node root;
  FileVersion old;
  // ReadFixed also proves that the root value has at least 52 bytes, which the writes below rely
  // on.
  if (!Parse(resource, 0, resource.size(), root) || !ReadFixed(root, old)) {
    error = "the version resource cannot be read";
    return false;
  }
  const uint32_t ms = uint32_t(version.parts[0]) << 16 | version.parts[1];
  const uint32_t ls = uint32_t(version.parts[2]) << 16 | version.parts[3];
  for (size_t at : {size_t(8), size_t(16)}) {  // file version, product version
    for (int i = 0; i < 4; ++i) root.value[at + i] = static_cast<uint8_t>(ms >> (8 * i));
    for (int i = 0; i < 4; ++i) root.value[at + 4 + i] = static_cast<uint8_t>(ls >> (8 * i));
  }
  std::vector<uint8_t> text;
  for (char c : version.Text() + '\0') {
    text.push_back(static_cast<uint8_t>(c));
    text.push_back(0);
  }
  for (Node& block : root.children) {
    if (block.key != u"StringFileInfo") continue;
    for (Node& table : block.children) {
      for (Node& value : table.children) {
        if (value.key == u"FileVersion" || value.key == u"ProductVersion") {
          value.type = 1;
          value.value = text;
        }
      }
    }
  }
  // Cleared only once parsing has succeeded, so a failed call leaves the resource as it was.
  resource.clear();
  Write(root, resource);
  return true;
}

}  // namespace VersionResource
