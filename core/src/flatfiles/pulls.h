#pragma once

// The two pull operations: one day's flat file downloaded and decoded, either into a CSV or
// JSON-lines file at the caller's path (the blob goes to a side file next to it), or into rows
// in memory (the blob goes to a private temporary file). Both run on the shared runtime; the
// decode runs on the blocking pool.
//
// Files left behind: to a path, the blob goes to a side file of this pull's own beside the
// output, "{stem}.{csv|jsonl}.{12 hex}.raw" (0600, made with O_EXCL: nothing already there is
// written or followed, and concurrent pulls to one output each have theirs); it is deleted
// after a successful decode and after a failed download, and kept, named in the error, after a
// failed decode of a complete download. The output is replaced only by a complete decode
// (renamed into place): after a failure, or once the caller gave up, a file
// already at the final path is as it was; of concurrent pulls to one output, each puts a whole
// day in place and the last one's stays. The output's place (its name, not a directory, a
// directory that takes new files) is checked before the download. In memory, the temporary
// blob is deleted on every outcome.
//
// A caller that gives up (Ctrl-C) ends the download, or stops the decode at its next block;
// either way the call waits for that and removes the side file or temporary blob, and the
// decode's own temporary output, before it ends.

#include <filesystem>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "config/env.h"
#include "flatfiles/decoded_row.h"
#include "flatfiles/download.h"
#include "flatfiles/format.h"

namespace quotarch::flatfiles::decoded {

using request::Tuning;

// `ensure_extension(path)`, and beside it the side file "{stem}.{csv|jsonl}.raw".
struct PathPlan {
  std::filesystem::path final_path;
  std::filesystem::path side_file;
};
PathPlan plan_paths(const std::filesystem::path& requested, FlatFileFormat format);

// "{TMPDIR or /tmp}/quotarch-flatfiles-{SEC}-{REQ}-{date}-{32 hex}.raw" with a fresh v4 UUID.
Result<std::filesystem::path> temporary_blob_path(SecType sec_type, ReqType req_type,
                                                  std::string_view date,
                                                  const config::EnvLookup& env = config::process_env);

// Downloads into the side file, decodes it into the final path and deletes it. Returns the
// final path.
asio::awaitable<Result<std::filesystem::path>> flatfile_request_with_config(
    request::Credentials creds, SecType sec_type, ReqType req_type, std::string date,
    std::filesystem::path path, FlatFileFormat format, config::FlatFilesConfig config,
    Tuning tuning = {});

// Downloads into a temporary blob (0600, no symbolic link followed), decodes it and returns
// the rows in decode order.
asio::awaitable<Result<FlatFileRows>> flatfile_request_decoded_with_config(
    request::Credentials creds, SecType sec_type, ReqType req_type, std::string date,
    config::FlatFilesConfig config, Tuning tuning = {});

}  // namespace quotarch::flatfiles::decoded

namespace quotarch::flatfiles {
using decoded::flatfile_request_decoded_with_config;
using decoded::flatfile_request_with_config;
}  // namespace quotarch::flatfiles
