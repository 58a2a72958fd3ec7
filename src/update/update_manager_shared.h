// What the files defining the update manager share: the request constants
// several of its jobs use.
#pragma once

#include <cstdint>

#include "update/download_package.h"

namespace FileSystem {
namespace update_manager_shared {

constexpr uint32_t kSingleFileIndexSize = DownloadPackage::IndexSize(1);
// The id under which the manifest's ranges travel through the downloaders:
// no file's id (those are hashes of paths, and this one is never a version
// table's).
constexpr uint64_t kManifestRequestId = ~0ull;

}  // namespace update_manager_shared
}  // namespace FileSystem
