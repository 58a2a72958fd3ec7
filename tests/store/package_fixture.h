// Builds packages for the store's tests from a short description of files.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/store_context.h"
#include "store/package_builder.h"

namespace storetest {

struct FileSpec {
  FileSpec() = default;
  FileSpec(std::string n, std::string c, uint16_t v = 1) : name(std::move(n)), content(std::move(c)), version(v) {}

  std::string name;
  std::string content;
  uint16_t version = 1;
  uint8_t codec = 0;
  bool scramble = false;
  bool loose = false;
  uint32_t attributes = 0x20;
  uint64_t file_time = 0;
  bool deleted = false;
  std::string loose_path;  // defaults to `name`
};

// Writes a package at `path` holding the files in order.
bool MakePackage(const FileSystem::StoreContext& context, const std::filesystem::path& path,
                 const std::vector<FileSpec>& files);

}  // namespace storetest
