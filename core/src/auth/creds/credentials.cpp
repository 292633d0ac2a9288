#include "auth/creds/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucasemap.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "auth/utf8.h"
#include "common/file_path.h"
#include "error/text.h"

namespace quotarch::auth::creds {
namespace {

// The characters with the Unicode White_Space property, as closed ranges.
constexpr std::array<std::pair<char32_t, char32_t>, 10> kWhiteSpace{{
    {0x0009, 0x000D},
    {0x0020, 0x0020},
    {0x0085, 0x0085},
    {0x00A0, 0x00A0},
    {0x1680, 0x1680},
    {0x2000, 0x200A},
    {0x2028, 0x2029},
    {0x202F, 0x202F},
    {0x205F, 0x205F},
    {0x3000, 0x3000},
}};

bool is_white_space(char32_t cp) noexcept {
  for (auto [lo, hi] : kWhiteSpace) {
    if (cp >= lo && cp <= hi) return true;
  }
  return false;
}

// Length of the well-formed sequence ending at text[end), or 0.
std::size_t utf8_sequence_before(std::string_view text, std::size_t end, char32_t& cp) noexcept {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const std::size_t start = end - len;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) continue;  // continuation
    return error::utf8_decode(text, start, cp) == len ? len : 0;
  }
  return 0;
}

Error invalid_credentials(error::Message message) {
  return Error::auth(error::AuthErrorKind::InvalidCredentials, std::move(message));
}

Error unreadable(const std::filesystem::path& path, const error::Message& why) {
  error::Message text{"failed to read credentials file ", error::ours(utf8_lossy(path.native())), ": ", why};
  return Error(Error::Config{error::ConfigErrorKind{error::ConfigErrorKind::Io{std::move(text)}},
                             "credentials file unreadable"});
}

Error not_regular(const std::filesystem::path& path, mode_t mode) {
  const char* kind = S_ISDIR(mode)    ? "a directory"
                     : S_ISFIFO(mode) ? "a FIFO"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "not a file";
  return unreadable(path, {"not a regular file (", error::ours(kind), ")"});
}

Error too_large(const std::filesystem::path& path) {
  return unreadable(path, {"larger than ", kMaxCredentialsFileBytes,
                           " bytes, the most a credentials file may hold"});
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    const std::size_t len = error::utf8_decode(text, begin, cp);
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    char32_t cp;
    const std::size_t len = utf8_sequence_before(text, end, cp);
    if (len == 0 || !is_white_space(cp)) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower_full(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  std::string out(text.size() * 3 + 16, '\0');
  for (int round = 0; round < 2; ++round) {
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                           text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

void Credentials::keep_known() {
  known_password_ = known_secrets::Known::secret(password_.view());
  known_email_ = known_secrets::Known::email(email_);
}

Credentials Credentials::make(std::string_view email, WipedString password) {
  WipedString trimmed(trim_white_space(password.view()));
  return Credentials(to_lower_full(trim_white_space(email)), std::move(trimmed));
}


Result<Credentials> Credentials::parse(std::string_view text) {
  // An editor's UTF-8 byte-order mark ("UTF-8 with BOM") is no part of the e-mail.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Lines end at LF; a CR right before the LF belongs to the line end; a final LF makes no
  // extra line. Only the first two lines matter.
  std::array<std::string_view, 2> lines;
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size() && count < 2) {
    std::size_t lf = text.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::size_t line_end = end;
    if (lf != std::string_view::npos && line_end > pos && text[line_end - 1] == '\r') --line_end;
    lines[count++] = text.substr(pos, line_end - pos);
    pos = lf == std::string_view::npos ? text.size() : lf + 1;
  }
  if (count < 2) {
    return vexa::unexpected(invalid_credentials(
        {"creds.txt must contain at least 2 lines (email + password), got ", count}));
  }
  std::string email = to_lower_full(trim_white_space(lines[0]));
  WipedString password(trim_white_space(lines[1]));
  if (email.empty()) return vexa::unexpected(invalid_credentials("email (line 1) is empty"));
  if (password.empty()) {
    return vexa::unexpected(invalid_credentials("password (line 2) is empty"));
  }
  return Credentials(std::move(email), std::move(password));
}

Result<Credentials> Credentials::from_file(const std::filesystem::path& path) {
  if (common::file_path::has_nul(path)) {
    return vexa::unexpected(unreadable(path, error::ours(error::to_string(common::file_path::nul_error(path)))));
  }
  // The kind is checked on the name first: opening a FIFO for reading waits for a writer, and a
  // device may never end.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return vexa::unexpected(unreadable(path, error::os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return vexa::unexpected(not_regular(path, st.st_mode));
  // Should the name have been replaced since, the open does not wait either, and the kind is
  // checked again on what was opened.
  auto opened = common::file_path::open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return vexa::unexpected(unreadable(path, error::ours(error::to_string(opened.error()))));
  struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
  } fd{*opened};
  if (::fstat(fd.fd, &st) != 0) return vexa::unexpected(unreadable(path, error::os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return vexa::unexpected(not_regular(path, st.st_mode));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxCredentialsFileBytes) {
    return vexa::unexpected(too_large(path));
  }
  // One byte more than the bound is asked for, so that a file that grew is noticed.
  WipedString text;  // holds the password too: wiped whatever happens
  text.reserve(kMaxCredentialsFileBytes + 1);
  char chunk[4096];
  struct Wipe {
    char* p;
    std::size_t n;
    ~Wipe() { secure_zero(p, n); }
  } wipe{chunk, sizeof chunk};
  while (text.size() <= kMaxCredentialsFileBytes) {
    const std::size_t want = std::min(sizeof chunk, kMaxCredentialsFileBytes + 1 - text.size());
    const ssize_t n = ::read(fd.fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vexa::unexpected(unreadable(path, error::os_error_text(errno)));
    if (n == 0) break;
    text.append(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
  if (text.size() > kMaxCredentialsFileBytes) return vexa::unexpected(too_large(path));
  if (!error::is_valid_utf8(text.view())) {
    return vexa::unexpected(unreadable(path, "stream did not contain valid UTF-8"));
  }
  return parse(text.view());
}

}  // namespace quotarch::auth::creds
