/*
 * Turns each file description into a built record and writes the records, in order, as one
 * package. The first record that cannot be built stops the work, and no package is written then.
 */
#include "store/package_fixture.h"

#include "store/file_id.h"

namespace storetest {

bool MakePackage(const FileSystem::StoreContext& context, const std::filesystem::path& path,
                 const std::vector<FileSpec>& files) {
  std::vector<FileSystem::BuiltRecord> records;
  bool ok = true;
  for (const FileSpec& f : files) {
    FileSystem::LooseFileInfo loose;
    loose.path = f.loose_path.empty() ? std::string_view(f.name) : std::string_view(f.loose_path);
    loose.attributes = f.attributes;
    loose.file_time = f.file_time;
    FileSystem::BuiltRecord r;
    if (!FileSystem::BuildRecord(context, FileSystem::ComputeFileId(f.name), f.content.data(),
                                 static_cast<uint32_t>(f.content.size()), f.version, f.codec, f.scramble,
                                 f.loose ? &loose : nullptr, &r)) {
      ok = false;
      break;
    }
    if (f.deleted) r.entry.flags |= FileSystem::kEntryDeleted;
    records.push_back(r);
  }
  if (ok) ok = FileSystem::WritePackage(context, path.string().c_str(), records);
  // This also runs after a failed build or write, since the record buffers stay with this
  // function.
  for (auto& r : records) context.Free(r.data);
  return ok;
}

}  // namespace storetest
