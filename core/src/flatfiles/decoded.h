#pragma once

// Decoding of a raw blob file: to a CSV or JSON-lines file through a row sink, or to rows in
// memory. Both read the file in one piece and stop at the first error.

#include <filesystem>
#include <memory>

#include "error/error.h"
#include "flatfiles/decoded_row.h"
#include "flatfiles/format.h"
#include "flatfiles/sectype.h"
#include "flatfiles/writer.h"

namespace quotarch::flatfiles::decoded {

// Writes every row to `output`. The rows go to a new file beside it that replaces `output` only
// once the whole blob is written; on any error that file is removed and
// `output` is as it was (absent, or the earlier file). A device or FIFO at `output` is written
// in place. With a `gate`, the finished file replaces `output` only while the gate is open, and
// a closed gate stops the decode at its next block (an I/O error, ECANCELED).
Result<void> decode_to_file(const std::filesystem::path& raw, SecType sec_type,
                            const std::filesystem::path& output, FlatFileFormat format,
                            std::shared_ptr<writer::CommitGate> gate = nullptr);

// Every row, in INDEX order and block order within an entry, kept compact (FlatFileRows). A
// closed `stop` ends it as above.
Result<FlatFileRows> decode_to_memory(const std::filesystem::path& raw, SecType sec_type,
                                      const writer::CommitGate* stop = nullptr);

}  // namespace quotarch::flatfiles::decoded

namespace quotarch::flatfiles {
using decoded::decode_to_file;
using decoded::decode_to_memory;
}  // namespace quotarch::flatfiles
