/*
 * Flattens one XML document into dotted keys, reads another into a table of texts by name, and
 * converts the stored strings on each lookup. A load parses a private copy, fills a local map and
 * swaps it in last, so a failed load keeps the earlier table. StringMgr holds a reference to a
 * ConfigMgr and asks it for the code page on every GetText, so the configuration must be loaded
 * first for its code page to apply.
 */
#include "config/config_mgr.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <rapidxml/rapidxml.hpp>

#include "base/text_convert.h"

namespace {

using XmlNode = rapidxml::xml_node<char>;

// rapidxml parses in place: the copy lives as long as the parse.
bool ParseXml(const char* data, size_t size, std::vector<char>& buffer, rapidxml::xml_document<char>& doc) {
  if (data == nullptr) return false;
  buffer.assign(data, data + size);
  // rapidxml finds the end of its input by a zero byte, which the caller's data need not have.
  buffer.push_back('\0');
  try {
    doc.parse<0>(buffer.data());
  } catch (const rapidxml::parse_error&) {
    // Only malformed XML becomes false; other exceptions, such as a failed allocation, pass to the
    // caller.
    return false;
  }
  return true;
}

// Walks the tree depth first, handing each element's prefix down to its children. Siblings of the
// same name share their keys, so the later one wins: <A><B X="1"/><B X="2"/></A> leaves "A.B.X" as
// "2". Text between tags is not stored.
void Flatten(const XmlNode* element, const std::string& parent_prefix, std::map<std::string, std::string>& out) {
  std::string prefix = parent_prefix;
  prefix.append(element->name(), element->name_size());
  prefix.push_back('.');
  for (auto* a = element->first_attribute(); a != nullptr; a = a->next_attribute()) {
    out[prefix + std::string(a->name(), a->name_size())] = std::string(a->value(), a->value_size());
  }
  for (const XmlNode* child = element->first_node(); child != nullptr; child = child->next_sibling()) {
    if (child->type() == rapidxml::node_element) Flatten(child, prefix, out);
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

uint32_t ParseUnsigned32(const char* text) {
  while (IsSpace(*text)) ++text;
  bool negative = false;
  // The sign is taken here because strtoull would negate in 64 bits: "-2" would then fail the
  // 32-bit range test and give 0xFFFFFFFF, not 0xFFFFFFFE.
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // mistaken for a new one.
  errno = 0;
  unsigned long long magnitude = std::strtoull(text, nullptr, 0);
  if (errno == ERANGE || magnitude > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  uint32_t value = static_cast<uint32_t>(magnitude);
  return negative ? static_cast<uint32_t>(0u - value) : value;
}

int32_t ParseInt32(const char* text) {
  // Parsing in 64 bits lets the clamps below see values outside the int range. Text without
  // leading digits gives 0, and "12px" gives 12.
  long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

ConfigMgr& ConfigMgr::Instance() {
  static ConfigMgr instance;
  return instance;
}

bool ConfigMgr::LoadXml(const char* data, size_t size) {
  std::vector<char> buffer;
  rapidxml::xml_document<char> doc;
  if (!ParseXml(data, size, buffer, doc)) return false;
  const XmlNode* root = doc.first_node();
  // Input without any element, such as an empty buffer, parses without error but has no root.
  if (root == nullptr) return false;
  std::map<std::string, std::string> values;
  Flatten(root, std::string(), values);
  values_.swap(values);
  return true;
}

// The pointer refers into the table and is valid until a successful LoadXml replaces it. The key
// must not be null, as it is turned into a std::string.
const std::string* ConfigMgr::Find(const char* key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

bool ConfigMgr::GetString(const char* key, std::string& out) const {
  const std::string* v = Find(key);
  if (v == nullptr) {
    out.clear();
    return false;
  }
  out = *v;
  return true;
}

bool ConfigMgr::GetWideString(const char* key, std::wstring& out) const {
  const std::string* v = Find(key);
  if (v == nullptr) {
    out.clear();
    return false;
  }
  return ToWide(*v, CodePage(), out);
}

// Success means the key exists, not that its text is a number: "abc" overwrites the caller's
// preset with 0.
bool ConfigMgr::GetUnsigned(const char* key, uint32_t& out) const {
  const std::string* v = Find(key);
  if (v == nullptr) return false;
  out = ParseUnsigned32(v->c_str());
  return true;
}

bool ConfigMgr::GetInt(const char* key, int32_t& out) const {
  const std::string* v = Find(key);
  if (v == nullptr) return false;
  out = ParseInt32(v->c_str());
  return true;
}

bool ConfigMgr::GetBool(const char* key, uint8_t& out) const {
  const std::string* v = Find(key);
  if (v == nullptr) return false;
  const char* t = v->c_str();
  // Setting bit 0x20 folds the case of the letters. The size test comes first, so "true " with a
  // trailing blank gives 0.
  out = v->size() == 4 && (t[0] | 0x20) == 't' && (t[1] | 0x20) == 'r' && (t[2] | 0x20) == 'u' && (t[3] | 0x20) == 'e';
  return true;
}

bool ConfigMgr::GetDiskSize(uint64_t& out) const {
  const std::string* v = Find("Config.DiskSize");
  if (v == nullptr) return false;
  // Kept in 64 bits, so 0x140000000 (5 GiB) survives where ParseUnsigned32 would saturate.
  out = std::strtoull(v->c_str(), nullptr, 0);
  return true;
}

unsigned ConfigMgr::CodePage() const {
  uint32_t code_page = 0;
  // The result can be ignored: an absent key leaves the preset 0.
  GetUnsigned("Config.CodePage", code_page);
  return code_page;
}

StringMgr& StringMgr::Instance() {
  // The argument makes the ConfigMgr instance exist first, so it is also destroyed later than the
  // StringMgr that refers to it.
  static StringMgr instance(ConfigMgr::Instance());
  return instance;
}

bool StringMgr::LoadXml(const char* data, size_t size) {
  std::vector<char> buffer;
  rapidxml::xml_document<char> doc;
  if (!ParseXml(data, size, buffer, doc)) return false;
  const XmlNode* root = doc.first_node();
  if (root == nullptr) return false;
  std::map<std::string, std::string> texts;
  for (const XmlNode* child = root->first_node(); child != nullptr; child = child->next_sibling()) {
    if (child->type() != rapidxml::node_element) continue;
    // rapidxml matches attribute names case-sensitively when asked to.
    auto* name = child->first_attribute("Name", 0, true);
    auto* text = child->first_attribute("Text", 0, true);
    // An element lacking either attribute is skipped without failing the load; for a repeated Name
    // the last Text stays.
    if (name == nullptr || text == nullptr) continue;
    texts[std::string(name->value(), name->value_size())] = std::string(text->value(), text->value_size());
  }
  texts_.swap(texts);
  return true;
}

bool StringMgr::GetText(const char* key, std::wstring& out) const {
  auto it = texts_.find(key);
  if (it == texts_.end()) {
    out.clear();
    return false;
  }
  return ToWide(it->second, config_.CodePage(), out);
}
