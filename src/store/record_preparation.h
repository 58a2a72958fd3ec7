// Turns a delivered record and its data into the record and bytes the package
// writer stores: unscramble, keep the loose-file prefix aside, uncompress,
// convert, recompress when that shrinks, rescramble with the new stored size,
// fresh content check.
#pragma once

#include <cstdint>

#include "base/store_context.h"
#include "store/content_converter.h"
#include "store/package_format.h"

namespace FileSystem {

// Asks the converter for the needed length, then converts into a new buffer:
// prefix space, at most that many bytes, a zero byte. The caller frees it.
bool ConvertFileContent(const StoreContext& context, IFileContentConverter* converter, uint32_t kind,
                        const void* content, uint32_t length, unsigned char** out, uint32_t* out_length,
                        uint32_t prefix_space);

// True when it made a new record and buffer: *record is updated in place and
// *out_data (freed by the caller through the store's allocator) holds the new
// stored bytes. False means: store the record and data as delivered; the
// record is then untouched.
bool PrepareDeliveredRecord(const StoreContext& context, IFileContentConverter* converter, PackageEntry* record,
                            const unsigned char* data, uint32_t size, unsigned char** out_data);

}  // namespace FileSystem
