// The embedded configuration package of a hook test: the given files, made
// the way the build makes the loader's package, opened by the process's
// ResourceMgr.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "config/resource_mgr.h"
#include "store/file_id.h"
#include "store/package_builder.h"
#include "store/store_test_util.h"
#include "test_util.h"

namespace hooktest {

inline std::wstring BuiltFile(const wchar_t* unix_path) {
  std::wstring path = std::wstring(L"Z:") + unix_path;
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

inline std::string BuiltFileBytes(const wchar_t* unix_path) {
  return testutil::ReadFile(std::filesystem::path(BuiltFile(unix_path)));
}

inline bool OpenConfigPackage(const std::vector<std::pair<std::string, std::string>>& files) {
  testutil::TempDir dir;
  storetest::StoreFixtureContext fixture;
  std::vector<FileSystem::BuiltRecord> records;
  bool built = true;
  for (const auto& [name, content] : files) {
    FileSystem::BuiltRecord r;
    built &=
        FileSystem::BuildRecord(fixture.context(), FileSystem::ComputeFileId(name), content.data(),
                                static_cast<uint32_t>(content.size()), 1, FileSystem::kCompressLzma, true, nullptr, &r);
    records.push_back(r);
  }
  const std::filesystem::path path = dir.path() / "config.pak";
  built &= FileSystem::WritePackage(fixture.context(), path.string().c_str(), records);
  for (auto& r : records) fixture.context().Free(r.data);
  const std::string bytes = testutil::ReadFile(path);
  return built && ResourceMgr::Instance().OpenPackage(bytes.data(), bytes.size());
}

}  // namespace hooktest
