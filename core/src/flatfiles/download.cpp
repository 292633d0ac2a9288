/*
 * Streams one flat file from the server to disk and repeats the attempt after a transient failure.
 * The entry point checks its inputs and makes the parent directory; the retry loop then runs
 * attempts that log in, send the request and pass each data frame through the size bound before
 * the buffered writer. A write runs in the background while the next frames are read, so its error
 * surfaces at the following flush or in finish, which has to succeed before an attempt returns its
 * path. The `created` flag lives in the retry loop and tells later attempts that the Private file
 * is already the call's own.
 */
#include "flatfiles/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "auth/known_secrets.h"
#include "common/file_path.h"
#include "common/pages.h"
#include "error/text.h"
#include "flatfiles/index.h"
#include "flatfiles/io_kind.h"
#include "flatfiles/to_end.h"
#include "observability/log.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace quotarch::flatfiles::request {

using error::cat;
namespace log = observability::log;
namespace code = framing::code;

namespace {

constexpr std::string_view kTarget = "flatfiles";
constexpr std::size_t kBufferSize = 1 << 20;

// Closes its descriptor once; copying is deleted because two owners would close the same number.
// -1 means already closed. The writer and its running flush share one through a shared_ptr, so a
// writer dropped in mid-download cannot close the file under a write still on the pool.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because a write may take less than it was given: if the first call takes 1,000,000 of
// 1,048,576 bytes, `done` moves there and the next call offers the remaining 48,576. An empty span
// succeeds without a system call.
Result<void> write_all(int fd, std::span<const std::uint8_t> data,
                       const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal came before anything was written, so the same range is offered again.
      if (errno == EINTR) continue;
      return vexa::unexpected(file_error({errno, std::system_category()}, "cannot write", path));
    }
    // Zero bytes taken from a non-empty range would otherwise repeat this loop forever.
    if (n == 0) return vexa::unexpected(io_error(IoKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The output file behind a 1 MiB buffer. A full buffer is handed to the blocking pool and the
// download goes on reading meanwhile; the next flush waits for the one before. The buffers are
// blocks of common/pages.h: a flush on a pool thread gives them back to the cache every thread
// takes from, not to that thread's heap.
class BlobWriter {
 public:
  static asio::awaitable<Result<BlobWriter>> create(std::filesystem::path path, OutputFile mode,
                                                    bool* created) {
    // O_EXCL suits only the first open of a Private file: once an earlier attempt made it, an
    // exclusive open would fail on the call's own file. A null `created` counts as a first
    // attempt.
    const bool fresh = mode == OutputFile::Private && !(created && *created);
    auto opening = runtime::spawn_blocking([path, mode, fresh]() -> Result<std::shared_ptr<Fd>> {
      int flags = O_WRONLY | O_CREAT | O_TRUNC;
      mode_t perm = 0666;
      if (mode == OutputFile::Private) {
        // The reopening branch has no O_CREAT, so a file removed between attempts is an error and
        // is not made anew.
        flags = O_WRONLY | O_NOFOLLOW | (fresh ? O_CREAT | O_EXCL : O_TRUNC);
        perm = 0600;
      }
      auto fd = common::file_path::open_file(path, flags, perm);
      // An error that carries its own detail is passed on as it is; a bare code gets the action
      // and the path added.
      if (!fd && fd.error().detail.empty()) {
        return vexa::unexpected(file_error(fd.error().code, "cannot create", path));
      }
      if (!fd) return vexa::unexpected(Error(Error::Io{std::move(fd.error())}));
      return std::make_shared<Fd>(*fd);
    });
    // The file exists once the open ran: a caller that gave up meanwhile still waits for it,
    // so that its clean-up finds what is there.
    std::exception_ptr abandoned;
    auto opened = co_await join_to_end(opening, abandoned);
    if (abandoned) std::rethrow_exception(abandoned);
    // Two results are nested here: the outer one tells whether the pool task came back, the inner
    // one holds the outcome of the open itself.
    if (!opened) co_return vexa::unexpected(background_failed());
    // Set only after a successful open, so that a failed first open leaves the next attempt
    // exclusive.
    if (*opened && created) *created = true;
    if (!*opened) co_return vexa::unexpected(std::move(opened->error()));
    co_return BlobWriter(std::move(**opened), std::move(path));
  }

  // Takes a copy of the chunk.
  asio::awaitable<Result<void>> append(std::span<const std::uint8_t> chunk) {
    buf_.append(chunk);
    // The chunk goes in whole before this test, so a flush can exceed 1 MiB: 1,000,000 bytes
    // buffered plus a chunk of 200,000 leave as one block of 1,200,000.
    if (buf_.size() >= kBufferSize) {
      auto flushing = start_flush();
      auto r = co_await std::move(flushing);
      // A failure seen here belongs to the flush before; the one just started reports later.
      if (!r) co_return r;
    }
    co_return Result<void>{};
  }

  // Writes out what is buffered and closes the file.
  asio::awaitable<Result<void>> finish() {
    // The order matters: start the last flush, wait for it, then close. Closing first would take
    // the descriptor away from a write in progress.
    auto flushing = start_flush();
    auto r = co_await std::move(flushing);
    if (!r) co_return r;
    // start_flush waited only for the flush before its own, so the last one is still to be joined.
    auto waiting = wait_pending();
    auto w = co_await std::move(waiting);
    if (!w) co_return w;
    // Moves the descriptor out of the writer, which takes no more data after this.
    auto closing = runtime::run_blocking([fd = std::exchange(fd_, nullptr),
                                          path = path_]() -> Result<void> {
      // Cleared before the close, so that the destructor of Fd does not close the number a second
      // time, even when this close fails.
      const int raw = std::exchange(fd->fd, -1);
      // A close can report a write error the system held back, so its result counts. EINTR is
      // taken as closed: on Linux the descriptor is already released, and a second close could hit
      // a number another thread has just been given.
      if (::close(raw) != 0 && errno != EINTR) {
        return vexa::unexpected(file_error({errno, std::system_category()}, "cannot write", path));
      }
      return {};
    });
    auto closed = co_await std::move(closing);
    if (!closed) co_return vexa::unexpected(background_failed());
    co_return std::move(*closed);
  }

 private:
  BlobWriter(std::shared_ptr<Fd> fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {
    buf_.reserve(kBufferSize);
  }

  // Empties pending_ before it suspends, so a handle is joined once. With no flush running it
  // succeeds at once.
  asio::awaitable<Result<void>> wait_pending() {
    if (!pending_) co_return Result<void>{};
    auto handle = std::move(*pending_);
    pending_.reset();
    auto joining = handle.join();
    auto r = co_await std::move(joining);
    if (!r) co_return vexa::unexpected(background_failed());
    co_return std::move(*r);
  }

  // Waits for the previous flush, then starts one of the buffer.
  asio::awaitable<Result<void>> start_flush() {
    // One flush at a time keeps the file in order: the writes carry no offset, so two at once
    // could land in either order.
    auto waiting = wait_pending();
    auto w = co_await std::move(waiting);
    if (!w) co_return w;
    // Happens in finish when the last append ended in a flush, or when no data came.
    if (buf_.empty()) co_return Result<void>{};
    common::pages::Block data = std::move(buf_);  // leaves buf_ empty
    buf_.reserve(kBufferSize);
    // The task owns the block and a share of the descriptor, and so needs nothing of the writer
    // while it runs.
    pending_.emplace(runtime::spawn_blocking(
        [fd = fd_, data = std::move(data), path = path_] {
          return write_all(fd->fd, data, path);
        }));
    co_return Result<void>{};
  }

  std::shared_ptr<Fd> fd_;
  std::filesystem::path path_;
  common::pages::Block buf_;
  std::optional<runtime::JoinHandle<Result<void>>> pending_;
};

// How many bytes a download takes: the named maximum, and once the blob's header is in, the
// size it announces plus one frame.
class BlobBound {
 public:
  explicit BlobBound(std::uint64_t max) : max_(max), limit_(max) {}

  // Before `chunk` is written, `bytes` having been written already.
  Result<void> admit(std::span<const std::uint8_t> chunk, std::uint64_t bytes) {
    // Learning comes first, so that the limit from the header already applies to the chunk that
    // completes it.
    if (!announced_ && !given_up_) learn(chunk);
    // Written as a subtraction so that no sum can wrap; the first test keeps the subtraction from
    // going below zero. With a limit of 100 and a chunk of 30, 70 bytes already written pass and
    // 71 do not.
    if (chunk.size() > limit_ || bytes > limit_ - chunk.size()) {
      // The limit differs from the maximum only when the header lowered it, which decides the
      // message to give.
      if (announced_ && limit_ != max_) {
        return vexa::unexpected(Error::config_internal({
            "flatfiles: the download passed ", limit_, " bytes: its blob header announces ",
            *announced_, " bytes, and one frame of ", framing::kMaxReadPayload,
            " bytes more is all that is taken"}));
      }
      return vexa::unexpected(Error::config_internal(
          {"flatfiles: the download passed ", limit_,
           " bytes, the largest flat file taken (kMaxBlobBytes)"}));
    }
    return {};
  }

 private:
  // Collects the header's bytes: the column count, then the columns and both section lengths.
  void learn(std::span<const std::uint8_t> chunk) {
    // Moves bytes from the front of `chunk` until head_ holds `size` of them, so a header split
    // over several frames is gathered piecemeal: with 3 bytes held and 4 wanted, it takes one.
    const auto take_up_to = [&](std::size_t size) {
      const std::size_t n = std::min(chunk.size(), size > head_.size() ? size - head_.size() : 0);
      head_.insert(head_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      chunk = chunk.subspan(n);
    };
    if (needed_ == 0) {
      take_up_to(4);
      if (head_.size() < 4) return;
      const std::uint32_t n = std::uint32_t{head_[0]} << 24 | std::uint32_t{head_[1]} << 16 |
                              std::uint32_t{head_[2]} << 8 | head_[3];
      // Also caps what is collected: 65,536 columns need at most 262,164 bytes.
      if (n > (1u << 16)) {  // no plausible header: the decode tells what is wrong
        give_up();
        return;
      }
      // The count, four bytes a column and 16 bytes for the two lengths: 3 columns make 4 + 12 +
      // 16 = 32.
      needed_ = 4 + 4 * std::size_t{n} + 16;
    }
    take_up_to(needed_);
    if (head_.size() < needed_) return;
    auto h = index::parse_header(head_);
    std::uint64_t total = 0;
    // A header that does not parse, or whose sum overflows 64 bits, announces nothing, and the
    // maximum stays the limit.
    if (h && !__builtin_add_overflow(static_cast<std::uint64_t>(h->index_offset),
                                     static_cast<std::uint64_t>(h->index_byte_len), &total) &&
        !__builtin_add_overflow(total, static_cast<std::uint64_t>(h->data_byte_len), &total)) {
      announced_ = total;
      // The header can only lower the limit. Under a maximum of 64 GiB, 10 MiB announced gives 74
      // MiB; a total within one frame of the maximum leaves it unchanged. The first test keeps the
      // subtraction from wrapping.
      if (max_ > framing::kMaxReadPayload && total < max_ - framing::kMaxReadPayload) {
        limit_ = total + framing::kMaxReadPayload;
      }
    }
    // Reached after a good header too: either way the search is over and the collected bytes are
    // released.
    give_up();
  }
  void give_up() {
    given_up_ = true;
    head_ = {};
  }

  std::uint64_t max_;
  std::uint64_t limit_;
  // Set only from a complete header; empty means the size is unknown.
  std::optional<std::uint64_t> announced_;
  bool given_up_ = false;
  // Length of the whole header; 0 until the column count has been read.
  std::size_t needed_ = 0;
  std::vector<std::uint8_t> head_;
};

// A view, not a copy: the string has to live until the write that uses it is done.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<void> check_output_path(const std::filesystem::path& output) {
  if (common::file_path::has_nul(output)) {
    return vexa::unexpected(Error(Error::Io{common::file_path::nul_error(output)}));
  }
  const auto name = output.filename();
  if (name.empty() || name == "." || name == "..") {
    return vexa::unexpected(io_error(
        IoKind::InvalidInput,
        error::ours(cat("flatfiles: output path ", error::quoted(output.native()), " names no file"))));
  }
  return {};
}

asio::awaitable<Result<std::filesystem::path>> run_one_attempt(Credentials creds,
                                                               std::filesystem::path output,
                                                               std::string date, ReqType req_type,
                                                               SecType sec_type, Tuning tuning,
                                                               bool* created) {
  auto endpoints = session::flatfile_endpoints();
  if (!endpoints) co_return vexa::unexpected(std::move(endpoints.error()));
  auto connecting = session::connect_and_login(creds, std::move(*endpoints), tuning.timeouts);
  auto session = co_await std::move(connecting);
  if (!session) co_return vexa::unexpected(std::move(session.error()));
  if (log::enabled(kTarget, log::Level::Debug)) {
    const error::Message text{"authed against HADRIM legacy: bundle=", session->bundle};
    log::debug(kTarget, text);
  }
  auto& conn = session->stream;

  // Taken anew for each attempt; the reading loop refuses frames that carry another id.
  const std::int64_t id = NEXT_ID.fetch_add(1);
  const std::string text = build_flat_file_payload(id, sec_type, req_type, date);
  {
    auto writing = session::write_frame(conn, code::kFlatFile, id, bytes_of(text));
    auto written = co_await std::move(writing);
    if (!written) co_return vexa::unexpected(std::move(written.error()));
  }

  // Opening may truncate what is at the path, so it waits until the login and the request have
  // gone through.
  auto creating = BlobWriter::create(output, tuning.file, created);
  auto writer = co_await std::move(creating);
  if (!writer) co_return vexa::unexpected(std::move(writer.error()));

  BlobBound bound(tuning.max_blob_bytes);
  std::uint64_t bytes = 0;
  std::uint32_t chunks = 0;
  for (;;) {
    auto reading = session::read_frame(conn);
    auto f = co_await std::move(reading);
    if (!f) {
      // An end of stream after data is reported as a truncated download with the bytes received;
      // before any data it stays a plain read error.
      if (bytes > 0 && io_kind(f.error()) == IoKind::UnexpectedEof) {
        co_return vexa::unexpected(Error::flat_files_unavailable(
            {FlatFilesUnavailableReason::StreamTruncated{bytes}}));
      }
      co_return vexa::unexpected(std::move(f.error()));
    }
    // Skipped ahead of the id check, so such a frame may carry any id.
    if (f->code == code::kIgnored) continue;
    if (f->id != id) {
      co_return vexa::unexpected(Error::config_internal({
          "flatfiles: unexpected response id=", f->id, " (expected ", id, ") msg=", f->code}));
    }
    switch (f->code) {
      case code::kFlatFile: {
        const std::size_t n = f->payload.size();
        // Checked before the append, so no byte past the limit reaches the buffer; `bytes` does
        // not count this chunk yet.
        if (auto ok = bound.admit(f->payload, bytes); !ok) co_return vexa::unexpected(std::move(ok.error()));
        auto appending = writer->append(f->payload);
        auto appended = co_await std::move(appending);
        if (!appended) co_return vexa::unexpected(std::move(appended.error()));
        bytes += n;
        chunks += 1;
        break;
      }
      case code::kRequestRejected:
        co_return vexa::unexpected(Error::flat_files_unavailable(
            {FlatFilesUnavailableReason::RequestRejected{
                auth::known_secrets::screened_payload(f->payload, f->length)}}));
      case code::kDisconnected:
        co_return vexa::unexpected(Error::flat_files_unavailable(
            {FlatFilesUnavailableReason::AuthRejected{framing::disconnect_reason(f->payload)}}));
      case code::kFlatFileEnd: {
        // Success waits for the last write and the close; an error from either fails the attempt.
        auto finishing = writer->finish();
        auto finished = co_await std::move(finishing);
        if (!finished) co_return vexa::unexpected(std::move(finished.error()));
        if (log::enabled(kTarget, log::Level::Info)) {
          // The path is the caller's.
          const error::Message line{"FLAT_FILE_END id=", id, " chunks=", chunks, " bytes=", bytes, " -> ",
                                    error::ours(output.string())};
          log::info(kTarget, line);
        }
        co_return std::move(output);
      }
      default:
        co_return vexa::unexpected(Error::config_internal(
            {"flatfiles: unexpected msg=", f->code, " during FLAT_FILE stream"}));
    }
  }
}

asio::awaitable<Result<std::filesystem::path>> run_retry_loop(
    const Credentials& creds, config::FlatFilesConfig config, SecType sec_type,
    ReqType req_type, std::string date, std::filesystem::path output, Tuning tuning) {
  const std::uint32_t max = config.max_attempts == 0 ? 1 : config.max_attempts;
  // Outlives the single attempts, which both read and set it.
  bool created = false;
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto attempting = run_one_attempt(creds, output, date, req_type, sec_type, tuning, &created);
    auto r = co_await std::move(attempting);
    // With a maximum of 3, attempts 1 and 2 may be followed by another, while the third returns
    // its result whatever it is.
    if (r || attempt >= max || !is_transient(r.error())) co_return r;
    const auto delay = config.backoff_for_attempt(attempt);
    // For the log only, with fractions of a millisecond dropped: 1 s and 500,999,999 ns show as
    // 1500. The sleep uses the full delay.
    const std::uint64_t backoff_ms = delay.secs * 1000 + delay.nanos / 1'000'000;
    const std::string text = r.error().to_string();
    log::warn(kTarget, "flatfile_request: transient failure, will retry",
              {{"attempt", attempt}, {"max_attempts", max}, {"backoff_ms", backoff_ms},
               {"error", error::ours(text)}});
    if (!delay.is_zero()) {
      auto sleeping = runtime::sleep_for(delay.to_chrono());
      co_await std::move(sleeping);
    }
  }
}

asio::awaitable<Result<std::filesystem::path>> flatfile_request_raw_with_config(
    Credentials creds, config::FlatFilesConfig config, SecType sec_type, ReqType req_type,
    std::string date, std::filesystem::path output, Tuning tuning) {
  if (auto ok = validate_date(date); !ok) co_return vexa::unexpected(std::move(ok.error()));
  if (auto ok = check_output_path(output); !ok) co_return vexa::unexpected(std::move(ok.error()));
  const auto parent = output.parent_path();
  // A bare file name has no parent, and there is nothing to create.
  if (!parent.empty()) {
    auto making = runtime::run_blocking([parent]() -> Result<void> {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return vexa::unexpected(file_error(ec, "cannot create directory", parent));
      return {};
    });
    auto made = co_await std::move(making);
    if (!made) co_return vexa::unexpected(background_failed());
    if (!*made) co_return vexa::unexpected(std::move(made->error()));
  }
  // The loop takes the credentials by reference; this coroutine's copy stays alive because it
  // awaits the loop to its end.
  auto looping = run_retry_loop(creds, config, sec_type, req_type, std::move(date),
                                std::move(output), tuning);
  co_return co_await std::move(looping);
}

}  // namespace quotarch::flatfiles::request
