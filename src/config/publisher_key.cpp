/*
 * Reads the update settings from the configuration and uses the publisher key to decide whether a
 * delivered file may run.
 */
#include "config/publisher_key.h"

#include "filesystem/file_system_interface.h"

std::string PublisherKey(const ConfigMgr& config) {
  std::string key;
  config.GetString("Config.Update.PublisherKey", key);
  return key;
}

uint32_t MinRelease(const ConfigMgr& config) {
  uint32_t floor = 0;
  config.GetUnsigned("Config.Update.MinRelease", floor);
  return floor;
}

bool MayRunDeliveredFile(const ConfigMgr& config, FileSystem::IFileSystem* store, const std::string& path) {
  if (PublisherKey(config).empty()) return true;
  // The null test comes first because both later tests call through the store.
  return store != nullptr && store->VerifiesDownloads() && store->IsFileVerified(FileSystem::SharedString(path));
}
