// The configuration store ("config.xml" flattened into dotted keys) and the
// text table ("string.xml" by text key).
//
// Both are filled once during start-up, before any other thread exists, and are
// read-only afterwards, so the getters take no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class ConfigMgr {
 public:
  // Parses an XML document (a UTF-8 byte order mark is skipped) and replaces
  // the table by its flattened attributes: <Config A="1"><Update B="2"/></Config>
  // gives "Config.A" and "Config.Update.B". Later keys replace earlier ones.
  // Malformed XML fails and leaves the table as it was.
  bool LoadXml(const char* data, size_t size);

  // Every getter leaves its output as the caller preset it when the key is
  // absent (GetString and GetWideString empty it), so the preset is the default.
  bool GetString(const char* key, std::string& out) const;
  bool GetWideString(const char* key, std::wstring& out) const;  // decoded with CodePage()
  bool GetUnsigned(const char* key, uint32_t& out) const;        // strtoul, base 0
  bool GetInt(const char* key, int32_t& out) const;              // atoi
  bool GetBool(const char* key, uint8_t& out) const;             // "true" in any case
  bool GetDiskSize(uint64_t& out) const;                         // "Config.DiskSize", base 0

  // "Config.CodePage", 0 (the system ANSI code page) when absent.
  unsigned CodePage() const;

  size_t size() const { return values_.size(); }

  static ConfigMgr& Instance();

 private:
  const std::string* Find(const char* key) const;

  std::map<std::string, std::string> values_;
};

class StringMgr {
 public:
  explicit StringMgr(const ConfigMgr& config) : config_(config) {}

  // Every child of the root element contributes map[Name] = Text.
  bool LoadXml(const char* data, size_t size);

  // The text decoded with the configuration's code page; absent: empty, false.
  bool GetText(const char* key, std::wstring& out) const;

  static StringMgr& Instance();

 private:
  const ConfigMgr& config_;
  std::map<std::string, std::string> texts_;
};

// C strtoul (base 0) with Windows' 32-bit unsigned long: a magnitude that does
// not fit gives 0xFFFFFFFF, a leading '-' negates in 32 bits.
uint32_t ParseUnsigned32(const char* text);
// C atoi with a 32-bit int (out-of-range values saturate).
int32_t ParseInt32(const char* text);
