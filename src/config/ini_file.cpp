/*
 * Loads INI text from memory into a map of sections, each a map of values, and copies values out
 * into caller buffers. Both levels are keyed by hashes and the names themselves are not kept, so a
 * lookup must hash exactly the text that was hashed on loading, case and brackets included.
 * LoadFromMemory splits the lines, and AddLine carries the current section from one line to the
 * next through its reference parameter.
 */
#include "config/ini_file.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr size_t kMaxSectionName = 63;

bool StartsEntry(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '$' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

uint32_t KIniFile::Hash(const char* text, size_t length) {
  uint32_t h = 0;
  for (size_t i = 0; i < length; ++i) {
    // The cast makes bytes from 0x80 up negative on every platform, whatever the sign of plain
    // char, so hashes agree everywhere.
    int32_t c = static_cast<signed char>(text[i]);
    // The factor i + 1 makes the order of characters count.
    uint32_t sum = h + static_cast<uint32_t>(c) * static_cast<uint32_t>(i + 1);
    h = (sum % 0x8000000Bu) * static_cast<uint32_t>(-17);
  }
  return h ^ 0x12345678u;
}

bool KIniFile::LoadFromMemory(const void* data, size_t size) {
  sections_.clear();
  if (data == nullptr) return false;
  std::string copy(static_cast<const char*>(data), size);
  size_t pos = 0;
  // Left in place, the byte order mark would hide a '[' or key at the start of the first line, and
  // AddLine would drop that line.
  if (copy.size() > 2 && static_cast<unsigned char>(copy[0]) == 0xEF && static_cast<unsigned char>(copy[1]) == 0xBB &&
      static_cast<unsigned char>(copy[2]) == 0xBF) {
    pos = 3;
  }
  // Entries ahead of the first section header belong to [MAIN].
  uint32_t section = Hash("[MAIN]", 6);
  while (pos < copy.size()) {
    size_t end = pos;
    while (end < copy.size() && copy[end] != '\n' && copy[end] != '\r') ++end;
    AddLine(copy.data() + pos, end - pos, section);
    if (end < copy.size() && copy[end] == '\r' && end + 1 < copy.size() && copy[end + 1] == '\n') {
      ++end;
    }
    pos = end + 1;
  }
  return true;
}

void KIniFile::AddLine(const char* line, size_t length, uint32_t& section) {
  if (length == 0) return;
  if (line[0] == '[') {
    section = Hash(line, length < kMaxSectionName ? length : kMaxSectionName);
    return;
  }
  if (!StartsEntry(line[0])) return;
  const char* eq = static_cast<const char*>(std::memchr(line, '=', length));
  // A line without '=' is a key with an empty value. Blanks around '=' are kept in key and value.
  size_t key_length = eq != nullptr ? static_cast<size_t>(eq - line) : length;
  std::string value = eq != nullptr ? std::string(eq + 1, line + length) : std::string();
  sections_[section][Hash(line, key_length)] = std::move(value);
}

bool KIniFile::GetString(const char* section, const char* key, const char* default_value, char* buffer,
                         size_t size) const {
  if (buffer == nullptr || size == 0) return false;
  const std::string* found = nullptr;
  if (section != nullptr && key != nullptr) {
    std::string name;
    // Callers may name a section with or without brackets; the stored hash covers them.
    if (section[0] != '[') name += '[';
    name += section;
    if (section[0] != '[') name += ']';
    auto s = sections_.find(Hash(name.data(), name.size()));
    if (s != sections_.end()) {
      auto k = s->second.find(Hash(key, std::strlen(key)));
      if (k != s->second.end()) found = &k->second;
    }
  }
  const char* source = found != nullptr ? found->c_str() : (default_value ? default_value : "");
  size_t n = found != nullptr ? found->size() : std::strlen(source);
  // One byte is kept for the terminator: with size 4, "abcdef" is stored as "abc", and the result
  // is still true if the key was found.
  if (n > size - 1) n = size - 1;
  std::memcpy(buffer, source, n);
  buffer[n] = '\0';
  return found != nullptr;
}
