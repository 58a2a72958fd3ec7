// The version resource of a Windows executable (VS_VERSIONINFO): read its
// file version, and set the file and product versions, numbers and texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VersionResource {

struct FileVersion {
  uint16_t parts[4] = {0, 0, 0, 0};
  std::string Text() const;
};

// "a.b.c.d", four numbers below 65536.
bool ParseFileVersion(const std::string& text, FileVersion& out);

// The fixed file version of a version resource.
bool Read(const std::vector<uint8_t>& resource, FileVersion& out);

// Sets the fixed file and product versions and the "FileVersion" and
// "ProductVersion" texts of every string table to `version`.
bool Set(std::vector<uint8_t>& resource, const FileVersion& version, std::string& error);

}  // namespace VersionResource
