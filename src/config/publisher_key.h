// Signed downloads as the configuration asks for them: the publisher's
// public key, and the one rule for code that is about to run.
#pragma once

#include <cstdint>
#include <string>

#include "config/config_mgr.h"

namespace FileSystem {
class IFileSystem;
}

// "Config.Update.PublisherKey" (64 hex digits, as `vpak keygen` prints it):
// what the store's init record takes as its publisher key. Empty when absent,
// which leaves downloads checked by CRC-32 only; a value that is no key is
// passed on as it stands, so that the store refuses to open instead of
// running unchecked.
std::string PublisherKey(const ConfigMgr& config);

// "Config.Update.MinRelease": the oldest release (version of the version
// file) this loader accepts, the release it was built for; 0 when absent.
uint32_t MinRelease(const ConfigMgr& config);

// Whether a file the store delivered may be started or loaded: always without
// a key; with one only when `store` (null: none) checks downloads and says
// the file came through verified packages.
bool MayRunDeliveredFile(const ConfigMgr& config, FileSystem::IFileSystem* store, const std::string& path);
