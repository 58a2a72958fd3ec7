// A second process for the package tests: appends records to a package,
// one at a time, as another instance of the loader would.
//
//   package_writer_child <package> <tag> <count> [rewrite]
//
// Record i carries the id of "<tag>/<i>" and content derived from it, so the
// test can check every entry it finds. A count of 0 appends until killed.
// With "rewrite" it appends "<tag>/0" once and then rewrites it in place
// with version after version.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/crc32.h"
#include "store/file_id.h"
#include "store/file_mapping.h"
#include "store/package_file.h"
#include "store/store_test_util.h"
#include "store/test_registry.h"
#include "store/writer_records.h"

using namespace FileSystem;

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const bool rewrite = argc == 5 && std::string(argv[4]) == "rewrite";
  storetest::CountingAllocator allocator;
  StoreContext context;
  context.allocator = &allocator;
  FileMappingSystem system(context);
  storetest::MapRegistry registry;
  SharedString path(argv[1]);
  PackageFile package(context, &registry);
  IFileMapping* mapping = system.CreateFileMapping(path, 0, true);
  if (mapping == nullptr) return 3;
  package.Attach(mapping, path, true);
  if (!Usable(package.LoadFileList())) return 4;
  long count = std::strtol(argv[3], nullptr, 10);
  if (rewrite) {
    std::string name = std::string(argv[2]) + "/0";
    for (long v = 1; v < 65535 && (count == 0 || v <= count); ++v) {
      storetest::WriterRecord r = storetest::MakeRewriteRecord(name, static_cast<uint16_t>(v));
      auto it = registry.entries.find(r.record.file_id);
      const unsigned char* data = reinterpret_cast<const unsigned char*>(r.data.data());
      bool ok = it == registry.entries.end() ? package.AppendRecord(r.record, data)
                                             : package.RewriteRecord(it->second.slot, r.record, data);
      if (!ok) return 6;
    }
    return 0;
  }
  for (long i = 0; count == 0 || i < count; ++i) {
    std::string name = std::string(argv[2]) + "/" + std::to_string(i);
    storetest::WriterRecord r = storetest::MakeWriterRecord(name, static_cast<uint32_t>(i));
    if (!package.AppendRecord(r.record, reinterpret_cast<const unsigned char*>(r.data.data()))) {
      std::fprintf(stderr, "append %s failed\n", name.c_str());
      return 5;
    }
  }
  return 0;
}
