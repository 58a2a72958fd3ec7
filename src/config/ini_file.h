// The ini reader used for "config.ini": sections and keys are matched by a
// 32-bit hash of their text alone, values are kept exactly as written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

class IIniFile {
 public:
  virtual bool LoadFromMemory(const void* data, size_t size) = 0;
  // Copies the value, or `default_value` when the section or key is absent,
  // into `buffer` (at most size - 1 bytes and a terminator). True only when
  // the key was found.
  virtual bool GetString(const char* section, const char* key, const char* default_value, char* buffer,
                         size_t size) const = 0;

 protected:
  ~IIniFile() = default;
};

class KIniFile final : public IIniFile {
 public:
  bool LoadFromMemory(const void* data, size_t size) override;
  bool GetString(const char* section, const char* key, const char* default_value, char* buffer,
                 size_t size) const override;

  static uint32_t Hash(const char* text, size_t length);

 private:
  void AddLine(const char* line, size_t length, uint32_t& section);

  std::unordered_map<uint32_t, std::unordered_map<uint32_t, std::string>> sections_;
};
