#pragma once

// Decoding of a raw blob file: to a CSV or JSON-lines file through a row sink, or to rows in
// memory. Both read the file in one piece and stop at the first error.

#include <filesystem>
#include <vector>

#include "error/error.h"
#include "flatfiles/decoded_row.h"
#include "flatfiles/format.h"
#include "flatfiles/sectype.h"

namespace quotarch::flatfiles::decoded {

// Writes every row to `output` (created or truncated only once the blob's header and sizes
// have passed). On an error after that the output keeps the rows written so far.
Result<void> decode_to_file(const std::filesystem::path& raw, SecType sec_type,
                            const std::filesystem::path& output, FlatFileFormat format);

// Every row, in INDEX order and block order within an entry.
Result<std::vector<FlatFileRow>> decode_to_memory(const std::filesystem::path& raw,
                                                  SecType sec_type);

}  // namespace quotarch::flatfiles::decoded

namespace quotarch::flatfiles {
using decoded::decode_to_file;
using decoded::decode_to_memory;
}  // namespace quotarch::flatfiles
