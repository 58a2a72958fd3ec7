// Chooses and makes the reader for a registered package entry: an empty file,
// a streamed large plain entry, a zero-copy view of a terminated plain entry,
// an asynchronous reader, or a copy in memory.
#pragma once

#include "filesystem/file_interfaces.h"
#include "filesystem/package_format.h"
#include "filesystem/store_context.h"

namespace FileSystem {

constexpr uint32_t kStreamedEntrySize = 0x100000;

// Null when the entry is deleted or cannot be read; *uncompress_failed (when
// given) tells that the stored bytes did not uncompress, so that the caller
// can run the condemn check on the entry's slot.
IReadFile* OpenPackagedEntry(const StoreContext& context, IFileMapping* package, const PackageEntry& entry,
                             bool asynchronous, bool* uncompress_failed = nullptr);

}  // namespace FileSystem
