// The bytes of a package made the way the build makes the loader's
// configuration package (LZMA where it shrinks, scrambled), for tests that
// open one in memory. With `loose`, every file also carries its loose-file
// record (attributes, as a packaged file checked out to disk would have).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "store/file_id.h"
#include "store/package_builder.h"
#include "store/store_test_util.h"
#include "test_util.h"

namespace storetest {

inline std::string ConfigPackageBytes(const std::vector<std::pair<std::string, std::string>>& files,
                                      bool loose = false) {
  testutil::TempDir dir;
  StoreFixtureContext fixture;
  std::vector<FileSystem::BuiltRecord> records;
  for (const auto& [name, content] : files) {
    FileSystem::BuiltRecord r;
    FileSystem::LooseFileInfo info{name, 0x20, 0};
    EXPECT_TRUE(FileSystem::BuildRecord(fixture.context(), FileSystem::ComputeFileId(name), content.data(),
                                        static_cast<uint32_t>(content.size()), 1, FileSystem::kCompressLzma, true,
                                        loose ? &info : nullptr, &r));
    records.push_back(r);
  }
  const std::filesystem::path path = dir.path() / "config.pak";
  EXPECT_TRUE(FileSystem::WritePackage(fixture.context(), path.string().c_str(), records));
  for (auto& r : records) fixture.context().Free(r.data);
  return testutil::ReadFile(path);
}

}  // namespace storetest
