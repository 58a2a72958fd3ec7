// A registry that keeps every slot a package load reports, in file order, not
// only the newest version of each id: what the publisher's tools list and
// check, and what the fuzz targets read back.
#pragma once

#include <cstdint>
#include <vector>

#include "store/package_file.h"

namespace FileSystem {

class SlotList final : public IPackageRegistry {
 public:
  struct Slot {
    uint32_t offset;
    PackageEntry entry;
  };

  bool Register(PackageFile*, uint32_t slot_offset, const PackageEntry& entry) override {
    slots.push_back({slot_offset, entry});
    return true;
  }
  uint16_t RegisteredVersion(uint64_t) override { return 0; }
  void Forget(uint64_t) override {}
  void ForgetPackage(PackageFile*) override { slots.clear(); }

  std::vector<Slot> slots;
};

}  // namespace FileSystem
