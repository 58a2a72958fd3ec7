// A package file as it may lie on a player's disk after a crash, a bad disk or
// tampering: load its index, then read every registered entry to the end.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/entry_reader.h"
#include "base/allocator.h"
#include "store/file_mapping.h"
#include "store/package_file.h"
#include "store/slot_list.h"

using namespace FileSystem;

namespace {



const std::string& ScratchPath() {
  static const std::string path = "/tmp/package_file_fuzz." + std::to_string(getpid()) + ".pak";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(ScratchPath().c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  static MallocAllocator allocator;
  StoreContext context;
  context.allocator = &allocator;
  SlotList slots;
  FileMappingSystem system(context);
  IFileMapping* mapping = system.CreateFileMapping(SharedString(ScratchPath().c_str()), 0, false);
  if (mapping == nullptr) return 0;
  {
    PackageFile package(context, &slots);
    package.Attach(mapping, SharedString(ScratchPath().c_str()), false);
    if (Usable(package.LoadFileList())) {
      for (const auto& [offset, entry] : slots.slots) {
        Held<IReadFile> file(OpenPackagedEntry(context, package.mapping(), entry, false).file);
        if (!file) continue;
        unsigned char piece[4096];
        while (file->Read(piece, sizeof(piece)) > 0) {
        }
        file->GetBuffer();
      }
    }
  }
  return 0;
}
