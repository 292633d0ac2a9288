#pragma once

// The download of one raw flat file: date check, output directory, then attempts until one
// succeeds or the retry budget is spent. An attempt logs in, sends the FLAT_FILE request with
// a fresh id, creates the output file and appends every data chunk to it until the end
// marker. Runs on the shared runtime; resolution, directory and file creation and the 1 MiB
// flushes run on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>

#include "auth/creds/credentials.h"
#include "config/flatfiles.h"
#include "error/error.h"
#include "flatfiles/request.h"
#include "flatfiles/sectype.h"
#include "flatfiles/session.h"

namespace quotarch::flatfiles::request {

using auth::creds::Credentials;

// How the output file is created: Shared is 0666 before the umask, created or truncated.
// Private is the call's own new file (a pull's side file or temporary blob, under a name of
// its own): 0600, made with O_EXCL by the first attempt that gets to write, so that nothing
// already at the name (a file, a symbolic link) is written or followed; a later attempt of the
// same call truncates it, still following no link.
enum class OutputFile : unsigned char { Shared, Private };

// The largest blob a download takes: far above any trading day, it ends a server that never
// stops sending. A blob's header also announces its size; the download ends one frame's worth
// past that.
inline constexpr std::uint64_t kMaxBlobBytes = std::uint64_t{64} << 30;

// Internal knobs of a download; the defaults are the library's.
struct Tuning {
  session::Timeouts timeouts;
  OutputFile file = OutputFile::Shared;
  std::uint64_t max_blob_bytes = kMaxBlobBytes;
};

// Refuses an output path that no download can write as asked: one holding a NUL (the system
// would cut the name there and write, then clean up, another file), or one that names no
// file (empty, ending in a separator, "." or ".."). Error::Io of kind invalid input.
Result<void> check_output_path(const std::filesystem::path& output);

// Checks the date (before anything else) and the output path, creates the output's missing
// parent directories, and runs the retry loop. Returns the output path. The inputs are the
// call's own copies: a pull spawned as a task needs nothing of its caller to stay alive.
asio::awaitable<Result<std::filesystem::path>> flatfile_request_raw_with_config(
    Credentials creds, config::FlatFilesConfig config, SecType sec_type, ReqType req_type,
    std::string date, std::filesystem::path output, Tuning tuning = {});

// Up to max_attempts attempts (0 counts as 1); a transient failure before the last one is
// logged and followed by the configured back-off.
asio::awaitable<Result<std::filesystem::path>> run_retry_loop(
    const Credentials& creds, config::FlatFilesConfig config, SecType sec_type,
    ReqType req_type, std::string date, std::filesystem::path output, Tuning tuning = {});

// One attempt on its own copy of the credentials. The output file is created only after the
// login and the request succeeded; on failure it stays as it is (absent, empty or partial).
// `created` (Private files) tells whether an earlier attempt of the call made the file.
asio::awaitable<Result<std::filesystem::path>> run_one_attempt(Credentials creds,
                                                               std::filesystem::path output,
                                                               std::string date, ReqType req_type,
                                                               SecType sec_type, Tuning tuning = {},
                                                               bool* created = nullptr);

}  // namespace quotarch::flatfiles::request
