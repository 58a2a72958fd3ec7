// The embedded configuration package of a hook test: the given files, made
// the way the build makes the loader's package, opened by the process's
// ResourceMgr.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "config/resource_mgr.h"
#include "store/config_package_bytes.h"
#include "test_util.h"

namespace hooktest {

inline std::string BuiltFileBytes(const wchar_t* unix_path) {
  return testutil::ReadFile(std::filesystem::path(testutil::BuiltFile(unix_path)));
}

inline bool OpenConfigPackage(const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string bytes = storetest::ConfigPackageBytes(files);
  return !bytes.empty() && ResourceMgr::Instance().OpenPackage(bytes.data(), bytes.size());
}

}  // namespace hooktest
