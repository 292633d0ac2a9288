#include "flatfiles/pulls.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "error/text.h"
#include "flatfiles/decoded.h"
#include "flatfiles/io_kind.h"
#include "flatfiles/to_end.h"
#include "flatfiles/writer.h"
#include "runtime/task.h"

namespace quotarch::flatfiles::decoded {

using error::cat;

namespace {

// Splits off the final component (trailing slashes ignored): {directory part with its
// slash, name}.
std::pair<std::string, std::string> split_final(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '/') --end;
  const std::size_t slash = end == 0 ? std::string::npos : text.rfind('/', end - 1);
  const std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
  return {text.substr(0, begin), text.substr(begin, end - begin)};
}

Error decode_task_failed(const runtime::JoinError& e) {
  return Error::config_internal({"flatfiles: decode task panicked: ", e.message});
}

// What a decode task returns: memory running out is OutOfMemory (the rows decoded so far freed
// as it unwinds), not an exception that the task's join would report as a panic.
template <class Decode>
auto memory_as_error(Decode&& decode) -> decltype(decode()) {
  try {
    return decode();
  } catch (const std::bad_alloc&) {
    return vexa::unexpected(Error::out_of_memory());
  }
}

// A file of the pull's own removed; a failure (someone removed it already) is ignored.
void remove_quietly(const std::filesystem::path& p) {
  std::error_code ignored;
  std::filesystem::remove(p, ignored);
}

// Deletes a file on the blocking pool without waiting for it; here and now where the job
// cannot be had for want of memory (a destructor calls it: nothing may leave it).
void remove_later(const std::filesystem::path& p) noexcept {
  try {
    (void)runtime::spawn_blocking([p] { remove_quietly(p); });
  } catch (const std::exception&) {
    remove_quietly(p);
  }
}

// Deletes a file on the blocking pool and waits for it.
asio::awaitable<void> remove_now(std::filesystem::path p) {
  auto removing = runtime::run_blocking([p = std::move(p)] { remove_quietly(p); });
  (void)co_await std::move(removing);
}

// "{stem}.{ext}.{12 hex}.raw" beside the output, for the side file "{stem}.{ext}.raw".
std::filesystem::path own_side_file(const std::filesystem::path& side) {
  std::string stem = side.filename().native();
  stem.resize(stem.size() - 4);  // ".raw"
  return writer::unique_name(side.parent_path(), stem, ".raw");
}

// The same error with a note after its text: the alternatives that carry a text get it there,
// the others (which no decode produces) stay as they are.
Error with_note(Error e, const error::Message& note) {
  std::visit(
      [&](auto& alt) {
        using Alt = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<Alt, Error::Io>) {
          alt.error.detail = {error::ours(error::to_string(alt.error)), note};
        } else if constexpr (requires { alt.error.message; }) {
          alt.error.message = {alt.error.message, note};
        } else if constexpr (requires { alt.message; }) {
          alt.message = {alt.message, note};
        }
      },
      e.variant());
  return e;
}

// A decode that failed on a complete download keeps it, and says where.
Error naming_kept_download(Error e, const std::filesystem::path& side) {
  return with_note(std::move(e), {"; the downloaded day is kept in ",
                                  error::ours(error::quoted(side.native()))});
}

// The download into a file of the pull's own (Private). Should it fail, or the caller give up
// meanwhile (the download then unwinds, or ends with the error of a read that the cancellation
// cut), the file is removed before the call goes on: a partial download serves nothing.
asio::awaitable<Result<std::filesystem::path>> download_own(
    request::Credentials creds, config::FlatFilesConfig config, SecType sec_type, ReqType req_type,
    std::string date, std::filesystem::path file, Tuning tuning) {
  tuning.file = request::OutputFile::Private;
  std::exception_ptr abandoned;
  std::optional<Result<std::filesystem::path>> downloaded;
  try {
    downloaded.emplace(co_await request::flatfile_request_raw_with_config(
        std::move(creds), config, sec_type, req_type, std::move(date), file, tuning));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    abandoned = std::current_exception();
  }
  if (abandoned || !*downloaded) {
    co_await ignore_cancellation();
    co_await remove_now(file);
    if (abandoned) std::rethrow_exception(abandoned);
  }
  co_return std::move(*downloaded);
}

// Removes the temporary blob when the pull ends without handing it to the decode.
struct TempBlobGuard {
  std::filesystem::path path;
  bool armed = true;
  ~TempBlobGuard() {
    if (armed) remove_later(path);
  }
};

}  // namespace

PathPlan plan_paths(const std::filesystem::path& requested, FlatFileFormat format) {
  PathPlan plan;
  plan.final_path = format::ensure_extension(requested, format);
  auto [dir, name] = split_final(plan.final_path.native());
  // The stem: the name up to its last dot, unless that dot is the first character.
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  plan.side_file = dir + name + "." + format::extension(format) + ".raw";
  return plan;
}

Result<std::filesystem::path> temporary_blob_path(SecType sec_type, ReqType req_type,
                                                  std::string_view date,
                                                  const config::EnvLookup& env) {
  std::uint8_t b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vexa::unexpected(Error::io(std::error_code(errno, std::system_category())));
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string uuid;
  uuid.reserve(32);
  for (std::uint8_t v : b) {
    uuid.push_back(kHex[v >> 4]);
    uuid.push_back(kHex[v & 15]);
  }
  auto tmpdir = env("TMPDIR");
  std::filesystem::path dir = tmpdir ? std::filesystem::path(*tmpdir) : std::filesystem::path("/tmp");
  return dir / cat("quotarch-flatfiles-", wire_text(sec_type), "-", request::req_type_name(req_type),
                   "-", date, "-", uuid, ".raw");
}

asio::awaitable<Result<std::filesystem::path>> flatfile_request_with_config(
    request::Credentials creds, SecType sec_type, ReqType req_type, std::string date,
    std::filesystem::path path, FlatFileFormat format, config::FlatFilesConfig config,
    Tuning tuning) {
  // Before the side file is named: a path that names no file would put it in the working
  // directory as ".csv.raw".
  if (auto ok = request::check_output_path(path); !ok) {
    co_return vexa::unexpected(std::move(ok.error()));
  }
  // A malformed date leaves nothing on disk and is told first.
  if (auto ok = request::validate_date(date); !ok) {
    co_return vexa::unexpected(std::move(ok.error()));
  }
  PathPlan plan = plan_paths(path, format);
  // An output that cannot be put in place is told before the day is downloaded.
  auto checking = runtime::run_blocking(
      [out = plan.final_path] { return writer::check_output_target(out); });
  auto checked = co_await std::move(checking);
  if (!checked) co_return vexa::unexpected(background_failed());
  if (!*checked) co_return vexa::unexpected(std::move(checked->error()));

  // This pull's own side file: another pull to the same output has another one.
  const std::filesystem::path side = own_side_file(plan.side_file);
  auto downloaded = co_await download_own(std::move(creds), config, sec_type, req_type,
                                          std::move(date), side, tuning);
  if (!downloaded) co_return vexa::unexpected(std::move(downloaded.error()));

  // Once this call ends, whatever the way, a decode still running for it no longer replaces
  // the output; a caller that gives up stops it at its next block and waits for it.
  struct CloseGate {
    std::shared_ptr<writer::CommitGate> gate = std::make_shared<writer::CommitGate>();
    ~CloseGate() { gate->close(); }
  } closing;
  auto decoding = runtime::spawn_blocking(
      [side, out = plan.final_path, sec_type, format, gate = closing.gate] {
        return memory_as_error([&] { return decode_to_file(side, sec_type, out, format, gate); });
      });
  std::exception_ptr abandoned;
  auto decoded = co_await join_to_end(decoding, abandoned, [&] { closing.gate->close(); });
  if (abandoned) {
    co_await remove_now(side);
    std::rethrow_exception(abandoned);
  }
  if (!decoded) {
    co_return vexa::unexpected(naming_kept_download(decode_task_failed(decoded.error()), side));
  }
  if (!*decoded) {
    co_return vexa::unexpected(naming_kept_download(std::move(decoded->error()), side));
  }

  co_await remove_now(side);
  co_return std::move(plan.final_path);
}

asio::awaitable<Result<FlatFileRows>> flatfile_request_decoded_with_config(
    request::Credentials creds, SecType sec_type, ReqType req_type, std::string date,
    config::FlatFilesConfig config, Tuning tuning) {
  // The date is part of the file name: check it before the name is made.
  if (auto ok = request::validate_date(date); !ok) co_return vexa::unexpected(std::move(ok.error()));
  auto temp = temporary_blob_path(sec_type, req_type, date);
  if (!temp) co_return vexa::unexpected(std::move(temp.error()));
  TempBlobGuard guard{*temp};

  auto downloaded = co_await download_own(std::move(creds), config, sec_type, req_type,
                                          std::move(date), *temp, tuning);
  if (!downloaded) co_return vexa::unexpected(std::move(downloaded.error()));

  // From here the decode task owns the file and deletes it when it ends; a caller that gives
  // up stops it at its next block and waits for that.
  guard.armed = false;
  auto stop = std::make_shared<writer::CommitGate>();
  auto decoding = runtime::spawn_blocking([blob = *temp, sec_type, stop] {
    struct Remove {
      const std::filesystem::path& p;
      ~Remove() { remove_quietly(p); }
    } remove{blob};
    return memory_as_error([&] { return decode_to_memory(blob, sec_type, stop.get()); });
  });
  std::exception_ptr abandoned;
  auto decoded = co_await join_to_end(decoding, abandoned, [&] { stop->close(); });
  if (abandoned) std::rethrow_exception(abandoned);
  if (!decoded) co_return vexa::unexpected(decode_task_failed(decoded.error()));
  co_return std::move(*decoded);
}

}  // namespace quotarch::flatfiles::decoded
