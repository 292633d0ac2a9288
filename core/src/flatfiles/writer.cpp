/*
 * Turns decoded integer rows into CSV or JSON lines text and gets that text to disk. A sink
 * rebuilds its line template when the contract differs from the previous row's, checks the row's
 * price type, fills the template's slots with numbers and hands the finished line to a buffered
 * file. For a regular output the bytes collect in a temporary file beside the destination, and
 * finish() renames it into place, so an output that is dropped without finish() never appears.
 * Prices are formatted straight from the integer by moves of a fixed 16 bytes, which is why
 * sources are padded and buffers carry slack throughout. Contract state and templates live in the
 * sink and are reused from row to row.
 */
#include "flatfiles/writer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/file_path.h"
#include "error/text.h"
#include "flatfiles/decoded_row.h"
#include "flatfiles/io_kind.h"
#include "vexa/types/price.h"

namespace quotarch::flatfiles::writer {

using error::cat;

Result<double> decode_price(std::int32_t value, std::int32_t price_type) {
  namespace price = vexa::types::price;
  auto v = price::decode_price(value, price_type);
  if (!v) {
    return vexa::unexpected(Error::decode_codec({"flatfile price_type ", price_type,
                                                 " outside valid range [0, ",
                                                 price::MAX_PRICE_TYPE, "]"}));
  }
  return *v;
}

void append_csv_number(std::string& out, double v) {
  // Fixed notation of a double can be long: the smallest magnitudes need over 320 decimals after
  // "0.", so 512 bytes hold the shortest text of any finite value, sign included.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void append_json_number(std::string& out, double v) {
  // Zero is handled apart to keep its sign; the digit placing below works from a nonzero leading
  // digit.
  if (v == 0.0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Scientific form is used only to obtain the shortest round-trip digits and the exponent, which
  // are then laid out again. 15025 gives "1.5025e+04", so digits is "15025" and exp is 4.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const std::size_t e_pos = s.find('e');
  std::string digits;
  digits += s[0];
  // Without a fraction, as in "1e+16", the 'e' is at index 1 and there is nothing to append.
  if (e_pos > 1) digits.append(s.substr(2, e_pos - 2));  // skip "d."
  int exp = 0;
  std::string_view es = s.substr(e_pos + 1);
  const bool neg = es.front() == '-';
  // The sign is stepped over because from_chars does not accept a leading '+'; it is applied
  // afterwards.
  std::from_chars(es.data() + 1, es.data() + es.size(), exp);
  if (neg) exp = -exp;

  // Exponents from -5 to 15 are written positionally, others with an exponent. 0.00001 has exp -5
  // and point -4, giving "0." + "0000" + "1"; 1e16 falls outside and becomes "1e+16".
  if (exp >= -5 && exp <= 15) {
    const int point = exp + 1;  // digits before the point
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      // All digits lie before the point: 1500 has digits "15" and point 4, so two zeros are added
      // and then ".0", which keeps the number visibly fractional.
      out += digits;
      out.append(static_cast<std::size_t>(point) - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits, static_cast<std::size_t>(point));
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  error::append_int(out, exp < 0 ? -exp : exp);
}

namespace {

// Short copies as fixed-size moves: the caller's buffer has room for the 16 bytes past `n`.
inline char* put_short(char* out, const char* s, int n) noexcept {
  // Always moves 16 bytes, whatever `n` is, so `s` must have 16 readable bytes and `n` must not
  // exceed 16. The surplus is overwritten by the next piece or lies beyond the returned end.
  std::memcpy(out, s, 16);
  return out + n;
}

// Callers ask for at most 15 of these zeros, within what one move can supply.
constexpr char kZeros[] = "0000000000000000";  // 16

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// `u` in decimal at `out`, two digits at a time; returns the end.
inline char* put_u32(char* out, std::uint32_t u) noexcept {
  // The length is found first so that the digits can be filled in from the back.
  const int n = u < 10 ? 1 : u < 100 ? 2 : u < 1000 ? 3 : u < 10000 ? 4 : u < 100000 ? 5
              : u < 1000000 ? 6 : u < 10000000 ? 7 : u < 100000000 ? 8 : u < 1000000000 ? 9 : 10;
  char* const end = out + n;
  char* p = end;
  // Takes pairs from the low end. For 12345, "45" and "23" are placed in turn and u is left as 1,
  // which the single-digit branch below writes in front.
  while (u >= 100) {
    const std::uint32_t r = u % 100;
    u /= 100;
    p -= 2;
    std::memcpy(p, kPairs + 2 * r, 2);
  }
  if (u >= 10) {
    std::memcpy(p - 2, kPairs + 2 * u, 2);
  } else {
    p[-1] = static_cast<char>('0' + u);
  }
  return end;
}

inline std::uint32_t magnitude(std::int32_t v) noexcept {
  // Negating in unsigned arithmetic keeps the smallest int32 defined: it yields 2147483648, where
  // negating the signed value would overflow.
  return v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
}

inline char* put_i32(char* out, std::int32_t v) noexcept {
  if (v < 0) *out++ = '-';
  return put_u32(out, magnitude(v));
}

// |value| in decimal at `d`; returns the digit count.
inline int digits_of(char* d, std::int32_t value) noexcept {
  return static_cast<int>(put_u32(d, magnitude(value)) - d);
}

}  // namespace

// A price is its value's digits times 10^(price type - 10) (the price rule divides by the
// inverse power below 10). With at most ten significant digits, the shortest text that reads
// back as the double the rule gives is exactly that decimal, so the digits are placed without
// a double being printed.
char* put_csv_price(char* out, std::int32_t value, std::int32_t price_type) noexcept {
  // Price type 0 makes every value zero, and a zero value must not get a sign or decimals.
  if (price_type == 0 || value == 0) {
    *out = '0';
    return out + 1;
  }
  if (value < 0) *out++ = '-';
  if (price_type >= 10) {  // digits, then zeros
    // With price type 12, a value of 15 becomes "15" followed by two zeros. The count is at most 9
    // for a price type up to 19.
    return put_short(put_u32(out, magnitude(value)), kZeros, price_type - 10);
  }
  // At most ten digits are stored, but copies start as far in as index 9 and read 16 bytes, so the
  // array must reach at least 25.
  char d[32];
  const int len = digits_of(d, value);
  const int k = 10 - price_type;  // digits after the point, before trailing zeros go
  int used = len;
  while (used > len - k && used > 0 && d[used - 1] == '0') --used;
  // Decimals left once trailing zeros are dropped. Value 15025 with price type 8 has k = 2 and
  // keeps both, giving "150.25"; 15000 loses two zeros and has none left, giving "150" with no
  // point.
  const int fraction = k - (len - used);
  if (len > k) {
    out = put_short(out, d, len - k);
    if (fraction == 0) return out;
    *out++ = '.';
    return put_short(out, d + (len - k), used - (len - k));
  }
  *out++ = '0';
  *out++ = '.';
  // The value is below 1, so zeros fill the gap after the point: value 5 with price type 7 has k =
  // 3 and len = 1, giving "0." + "00" + "5".
  return put_short(put_short(out, kZeros, k - len), d, used);
}

char* put_json_price(char* out, std::int32_t value, std::int32_t price_type) noexcept {
  // The literal is padded with NULs so that the 16-byte move reads only inside it; three
  // characters count.
  if (price_type == 0 || value == 0) return put_short(out, "0.0\0\0\0\0\0\0\0\0\0\0\0\0", 3);
  if (value < 0) *out++ = '-';
  char d[32];
  const int len = digits_of(d, value);
  // Unlike the CSV form, this drops trailing zeros even before the point. The exponent is computed
  // from the full length, so the zeros that matter are put back below.
  int used = len;
  while (used > 1 && d[used - 1] == '0') --used;
  // Value 15025 with price type 8 gives 5 - 1 + 8 - 10 = 2, so three digits stand before the
  // point: "150.25". Value 1 with price type 1 gives -9 and is written "1e-9".
  const int e = len - 1 + price_type - 10;  // the exponent of the first digit
  // The same limits as in append_json_number; the two must change together for their texts to stay
  // equal.
  if (e >= -5 && e <= 15) {
    const int point = e + 1;
    if (point <= 0) {
      *out++ = '0';
      *out++ = '.';
      return put_short(put_short(out, kZeros, -point), d, used);
    }
    // Value 15000 with price type 10 has used = 2 and point = 5, so three zeros and ".0" follow
    // "15".
    if (point >= used) {
      out = put_short(put_short(out, d, used), kZeros, point - used);
      *out++ = '.';
      *out++ = '0';
      return out;
    }
    out = put_short(out, d, point);
    *out++ = '.';
    return put_short(out, d + point, used - point);
  }
  *out++ = d[0];
  if (used > 1) {
    *out++ = '.';
    out = put_short(out, d + 1, used - 1);
  }
  *out++ = 'e';
  *out++ = e < 0 ? '-' : '+';
  // For price types 1 to 19 the exponent lies between -9 and 18, so two digits suffice and four
  // bytes cannot run out.
  return std::to_chars(out, out + 4, e < 0 ? -e : e).ptr;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // The cast keeps bytes of 0x80 and above from being negative where char is signed; otherwise
    // they would pass the `c < 0x20` test and be escaped as control characters. As it is, UTF-8
    // sequences are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// ---- output files ----

namespace {

Error path_error(int err, error::Message detail) {
  return Error(Error::Io{error::IoError{{err, std::system_category()}, std::move(detail)}});
}

// The file that an output at `path` replaces: the one a symbolic link there names, else `path`.
std::filesystem::path replaced_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  // Resolves a whole chain of links, not just the first. If that fails, the link's own path is
  // returned and the caller's stat reports the trouble.
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : resolved;
}

// The random part of a replacing file's name.
std::string random_tag() {
  std::uint8_t b[6] = {};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted. Bytes not obtained stay 0, so
  // the tag has 12 hex digits in every case.
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // the O_EXCL create still keeps names apart
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t v : b) {
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 15]);
  }
  return out;
}

}  // namespace

void CommitGate::close() noexcept {
  // Taking the lock makes close() wait for a through() that is already running its callback. The
  // decision there rests on closed_ under the lock; the atomic copy only lets closed() be polled
  // without locking, so relaxed order is enough.
  std::lock_guard lock(m_);
  closed_ = true;
  closed_flag_.store(true, std::memory_order_relaxed);
}

std::filesystem::path unique_name(const std::filesystem::path& dir, std::string_view stem,
                                  std::string_view suffix) {
  const std::string tag = "." + random_tag();
  // The comparison comes first because the subtraction is unsigned and would wrap for a long
  // suffix. With a NAME_MAX of 255 and the suffix ".tmp", the tag takes 13 bytes and the stem may
  // keep 238.
  std::size_t room = NAME_MAX > tag.size() + suffix.size() ? NAME_MAX - tag.size() - suffix.size() : 0;
  if (stem.size() > room) {
    // Not inside a UTF-8 sequence.
    while (room > 0 && (static_cast<unsigned char>(stem[room]) & 0xC0) == 0x80) --room;
    // The loop above has moved the cut back over continuation bytes, so a character that straddles
    // the limit is dropped whole.
    stem = stem.substr(0, room);
  }
  std::string name(stem);
  name += tag;
  name += suffix;
  return dir.empty() ? std::filesystem::path(name) : dir / name;
}

Result<void> check_output_target(const std::filesystem::path& requested) {
  // Tested first because the system calls below take c_str(), which would silently end at an
  // embedded NUL and check another path.
  if (common::file_path::has_nul(requested)) {
    return vexa::unexpected(Error(Error::Io{common::file_path::nul_error(requested)}));
  }
  // The caller's path, and what the system said of it.
  const auto named = [&](std::string_view what) -> error::Message {
    return error::ours(cat("flatfiles: output path ", error::quoted(requested.native()), what));
  };
  if (requested.filename().native().size() > NAME_MAX) {
    return vexa::unexpected(path_error(
        ENAMETOOLONG, named(cat(": the name is longer than ", NAME_MAX, " bytes"))));
  }
  struct stat st {};
  // lstat sees the link itself and stat its target, so this holds only for a link whose target is
  // missing. A loop of links fails with another errno and is reported by the stat further down.
  if (::lstat(requested.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
      ::stat(requested.c_str(), &st) != 0 && errno == ENOENT) {
    // Following it would create a file wherever the link points.
    std::error_code ec;
    const auto to = std::filesystem::read_symlink(requested, ec);
    return vexa::unexpected(path_error(
        ENOENT, named(cat(" is a symbolic link to ", error::quoted(to.native()),
                          ", which does not exist"))));
  }
  const auto path = replaced_file(requested);
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return vexa::unexpected(path_error(EISDIR, named(" is a directory")));
    // Nothing is created beside such a file, so the directory checks below do not apply.
    if (!S_ISREG(st.st_mode)) return {};  // written in place
    // A rename needs permission on the directory only, so without this test a read-only file could
    // be replaced. AT_EACCESS asks for the effective user and group, the ones that real file
    // operations go by.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      // Saved at once, since building the message may change errno.
      const int err = errno;
      return vexa::unexpected(path_error(err, named(cat(" cannot be written: ", error::os_error_text(err)))));
    }
  } else if (errno != ENOENT) {
    const int err = errno;
    return vexa::unexpected(path_error(err, named(cat(": ", error::os_error_text(err)))));
  }
  // The directory that will hold it: the nearest one that exists (the missing ones are made
  // by the download).
  std::filesystem::path dir = path.parent_path();
  // Climbs while the directory is missing. For "out/a/b.csv" with only "out" present, it probes
  // "out/a" and then "out". An empty path stands for the current directory, and the climb ends
  // there, at the root, or at an error other than ENOENT. On exit `st` describes the directory
  // found, which the next test uses.
  for (;;) {
    const std::filesystem::path probe = dir.empty() ? std::filesystem::path(".") : dir;
    if (::stat(probe.c_str(), &st) == 0) {
      dir = probe;
      break;
    }
    const int err = errno;
    if (err != ENOENT || dir.empty() || dir == dir.root_path()) {
      return vexa::unexpected(
          path_error(err, named(cat(": ", error::quoted(probe.native()), ": ", error::os_error_text(err)))));
    }
    dir = dir.parent_path();
  }
  if (!S_ISDIR(st.st_mode)) {
    return vexa::unexpected(path_error(
        ENOTDIR, named(cat(": ", error::quoted(dir.native()), " is not a directory"))));
  }
  // Making an entry in a directory takes both write and search permission.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    const int err = errno;
    return vexa::unexpected(path_error(
        err, named(cat(": cannot create files in ", error::quoted(dir.native()), ": ",
                       error::os_error_text(err)))));
  }
  return {};
}

Result<std::unique_ptr<BufferedFile>> BufferedFile::create(const std::filesystem::path& path,
                                                           std::size_t capacity) {
  auto fd = common::file_path::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) {
    // An error without detail gets a message naming the path; one that already carries its own
    // text is passed on as it is.
    if (fd.error().detail.empty()) {
      const int err = fd.error().code.value();
      return vexa::unexpected(file_error({err, std::system_category()}, "cannot open", path));
    }
    return vexa::unexpected(Error(Error::Io{std::move(fd.error())}));
  }
  return std::unique_ptr<BufferedFile>(new BufferedFile(*fd, capacity, path));
}

Result<std::unique_ptr<BufferedFile>> BufferedFile::output(const std::filesystem::path& path,
                                                           std::shared_ptr<CommitGate> gate,
                                                           std::size_t capacity) {
  if (auto ok = check_output_target(path); !ok) return vexa::unexpected(std::move(ok.error()));
  const auto target = replaced_file(path);
  struct stat st {};
  // This stat also supplies the owner, group and mode that the new file takes over below.
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return create(path, capacity);
  const auto name = target.filename().native();
  const auto dir = target.parent_path();
  // Only a name collision is retried, with a fresh random tag each time, for nine attempts in
  // total. Any other error ends the loop at once.
  for (int attempt = 0;; ++attempt) {
    const std::filesystem::path temp = unique_name(dir, name, ".tmp");
    auto fd = common::file_path::open_file(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (!fd) {
      const int err = fd.error().code.value();
      if (err == EEXIST && attempt < 8) continue;
      return vexa::unexpected(path_error(
          err, error::ours(cat("flatfiles: cannot create ", error::quoted(temp.native()), " for output ",
                               error::quoted(path.native()), ": ", error::os_error_text(err)))));
    }
    // The replaced file's owner and group where the process may give them (root, or a group
    // of its own), then its bits: a file that others were kept from reading stays so.
    if (exists) {
      // Ownership is set before the mode because changing the owner can clear the set-user-ID and
      // set-group-ID bits. If giving both is refused, the group alone is tried, with -1 leaving
      // the owner as it is. Failures are ignored: the output is still written.
      if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
        if (::fchown(*fd, st.st_uid, st.st_gid) != 0) (void)::fchown(*fd, static_cast<uid_t>(-1), st.st_gid);
      }
      (void)::fchmod(*fd, st.st_mode & 07777);
    }
    std::unique_ptr<BufferedFile> f(new BufferedFile(*fd, capacity, path));
    // A nonempty temp_ is what marks the file as a replacing one: finish() then renames it, and
    // the destructor removes it. Messages keep naming the caller's path, while dest_ is the
    // resolved file, so a link survives the rename.
    f->temp_ = temp;
    f->dest_ = target;
    f->gate_ = std::move(gate);
    return f;
  }
}

BufferedFile::BufferedFile(int fd, std::size_t capacity, std::filesystem::path target)
    : fd_(fd), capacity_(capacity), target_(std::move(target)) {
  buf_.reserve(capacity);
}

BufferedFile::~BufferedFile() {
  if (fd_ >= 0) {
    // A replacing file is about to be removed, so its buffered bytes are not worth writing. After
    // finish() fd_ is -1 and only the unlink can remain, for an output that failed or was
    // abandoned.
    if (temp_.empty()) (void)flush_buffer();
    ::close(fd_);
  }
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Error BufferedFile::write_error(int err) const {
  return file_error({err, std::system_category()}, "cannot write", target_);
}

Result<void> BufferedFile::write_fd(std::span<const std::uint8_t> bytes) {
  // One write may take only part of the bytes, so the span is advanced by what was accepted. A
  // result of 0 is treated as an error, since retrying it could loop forever.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return vexa::unexpected(write_error(errno));
    }
    if (n == 0) {
      return vexa::unexpected(
          Error::io(std::make_error_code(std::errc::io_error), "failed to write whole buffer"));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> BufferedFile::flush_buffer() {
  auto r = write_fd(buf_);
  // Emptied even after a failure, so that a later flush does not repeat bytes that may already
  // have gone out.
  buf_.clear();
  return r;
}

Result<void> BufferedFile::write(std::span<const std::uint8_t> bytes) {
  // The buffer never holds more than capacity_ bytes, so the subtraction cannot wrap.
  if (bytes.size() > capacity_ - buf_.size()) {
    auto r = flush_buffer();
    if (!r) return r;
  }
  // A large write bypasses the buffer and order is still kept: either the flush above emptied it,
  // or the bytes fitted, which at this size is possible only with an empty buffer.
  if (bytes.size() >= capacity_) return write_fd(bytes);
  buf_.append(bytes);
  return {};
}

Result<void> BufferedFile::finish() {
  auto r = flush_buffer();
  // fd_ is given up before the close, so the destructor cannot close the same number again, even
  // when close() reports an error. An earlier flush error takes precedence over the close error.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && r) r = vexa::unexpected(write_error(errno));
  if (!r || temp_.empty()) return r;  // a replacing file goes with the destructor
  return put_in_place();
}

Result<void> BufferedFile::put_in_place() {
  int err = 0;
  const auto rename = [&] {
    if (::rename(temp_.c_str(), dest_.c_str()) != 0) err = errno;
  };
  bool abandoned = false;
  if (gate_) {
    // The rename runs inside the gate's lock, so it either completes before close() returns or
    // does not happen. On either failure temp_ stays set and the destructor removes the file.
    abandoned = !gate_->through(rename);
  } else {
    rename();
  }
  if (abandoned) {
    return vexa::unexpected(path_error(
        ECANCELED, error::ours(cat("flatfiles: the pull was abandoned; ", error::quoted(target_.native()),
                                   " left as it was"))));
  }
  if (err != 0) {
    return vexa::unexpected(file_error({err, std::system_category()}, "cannot replace", target_));
  }
  // The temporary name no longer belongs to this object, so the destructor must not unlink it.
  temp_.clear();
  return {};
}

// ---- sinks ----

SinkColumns::SinkColumns(SecType sec, std::vector<DataType> types, bool has_pt, std::size_t pt_col)
    : sec_type(sec), column_types(std::move(types)), has_price_type(has_pt),
      price_type_column(pt_col) {
  output_columns.reserve(column_types.size());
  // The price type column steers formatting and is not itself written. With three columns and the
  // price type at index 2, output_columns is {0, 1}.
  for (std::size_t i = 0; i < column_types.size(); ++i) {
    if (!(has_price_type && i == price_type_column)) output_columns.push_back(i);
  }
  for (std::size_t c : output_columns) {
    // Kept parallel to output_columns, not to column_types. Without a price type column, price
    // columns are written as plain integers.
    price.push_back(has_price_type && column_types[c].is_price());
    any_price = any_price || price.back();
  }
}

std::int32_t SinkColumns::row_price_type(std::span<const std::int32_t> row) const noexcept {
  // A row too short to reach the column gets price type 0, under which its prices are written as
  // zero.
  return has_price_type && price_type_column < row.size() ? row[price_type_column] : 0;
}

Result<std::int32_t> SinkColumns::checked_price_type(std::span<const std::int32_t> row) const {
  const std::int32_t pt = row_price_type(row);
  if (any_price && !vexa::types::price::is_valid_price_type(pt)) {
    // Called only for its error, so that both paths report the same message. This relies on
    // decode_price refusing every type that is_valid_price_type refuses.
    auto bad = decode_price(0, pt);
    return vexa::unexpected(std::move(bad.error()));
  }
  return pt;
}

bool EntryTexts::update(const IndexEntry& e) {
  // `valid` starts out false, so the first entry counts as a change even if all its fields equal
  // the defaults.
  if (valid && e.root == root && e.expiration == expiration && e.strike == strike && e.right == right) {
    return false;
  }
  root = e.root;
  expiration = e.expiration;
  strike = e.strike;
  right = e.right;
  valid = true;
  return true;
}

// ---- line templates ----

namespace {
// Room that a literal or a value may be written past (the 16-byte moves).
constexpr std::size_t kSlack = 16;
std::size_t round16(std::size_t n) { return (n + 15) & ~std::size_t{15}; }
}  // namespace

// buf_ and cap_ are kept, so a change of contract reuses the line buffer instead of allocating
// again.
void LineTemplate::clear() {
  text_.clear();
  open_.clear();
  slots_.clear();
  room_ = needs_ = 0;
  sealed_ = false;
}

void LineTemplate::literal(std::string_view text) { open_ += text; }

void LineTemplate::seal() {
  const auto at = static_cast<std::uint32_t>(text_.size());
  text_ += open_;
  // A 5-byte literal takes 32 bytes here: 16 for the rounded text and 16 of padding. Only the
  // rounded 16 count towards room_, as the padding is never part of a line.
  text_.resize(at + round16(open_.size()) + kSlack, '\0');  // a 16-byte move never reads past
  room_ += round16(open_.size());
  tail_at_ = at;
  tail_len_ = static_cast<std::uint32_t>(open_.size());
  open_.clear();
}

void LineTemplate::slot(std::size_t column, bool price) {
  // Two slots with no text between them give an empty literal, which copies nothing.
  seal();
  slots_.push_back({column, price, tail_at_, tail_len_});
  // Reserves the longest price text plus the bytes that its last 16-byte move may spill.
  room_ += kMaxPriceChars + kSlack;
  needs_ = std::max(needs_, column + 1);
}

template <bool Json>
std::string_view LineTemplate::write(std::span<const std::int32_t> row, std::int32_t price_type) {
  // Done once per template. Literals or slots added after this point would need clear() first,
  // because the tail is not sealed again.
  if (!sealed_) {  // the literal after the last slot
    seal();
    sealed_ = true;
  }
  // Padding up to the highest column used lets the loop below index the row without a bounds check
  // per value.
  if (row.size() < needs_) {  // a short row reads 0 past its end
    padded_.assign(needs_, 0);
    std::copy(row.begin(), row.end(), padded_.begin());
    row = padded_;
  }
  // Grows only, and need not keep the old contents since each call writes the line from the start.
  // This is also why a returned view ends with the next call.
  if (room_ + kSlack > cap_) {
    cap_ = room_ + kSlack;
    buf_.reset(new char[cap_]);
  }
  const char* text = text_.data();
  const std::int32_t* values = row.data();
  char* const start = buf_.get();
  char* p = start;
  for (const Slot& s : slots_) {
    // Copies in 16-byte steps and may run past the literal; `p` advances by its true length, so
    // the value that follows overwrites the surplus.
    for (std::uint32_t o = 0; o < s.literal_len; o += 16) std::memcpy(p + o, text + s.literal_at + o, 16);
    p += s.literal_len;
    const std::int32_t v = values[s.column];
    if (!s.price) {
      p = put_i32(p, v);
    } else if constexpr (Json) {
      p = put_json_price(p, v, price_type);
    } else {
      p = put_csv_price(p, v, price_type);
    }
  }
  for (std::uint32_t o = 0; o < tail_len_; o += 16) std::memcpy(p + o, text + tail_at_ + o, 16);
  p += tail_len_;
  return {start, static_cast<std::size_t>(p - start)};
}

Result<std::unique_ptr<CsvSink>> CsvSink::create(const std::filesystem::path& path, SecType sec,
                                                 std::vector<DataType> column_types,
                                                 bool has_price_type,
                                                 std::size_t price_type_column,
                                                 std::shared_ptr<CommitGate> gate) {
  auto file = BufferedFile::output(path, std::move(gate));
  if (!file) return vexa::unexpected(std::move(file.error()));
  return std::unique_ptr<CsvSink>(new CsvSink(
      SinkColumns(sec, std::move(column_types), has_price_type, price_type_column),
      std::move(*file)));
}

CsvSink::CsvSink(SinkColumns cols, std::unique_ptr<BufferedFile> file)
    : cols_(std::move(cols)), file_(std::move(file)) {
  line_.reserve(256);
}

Result<void> CsvSink::write_header() {
  // Must name the same leading fields, in the same order, as the prefix built in write_row().
  line_ = is_stock(cols_.sec_type) ? "symbol," : "symbol,expiration,strike,right,";
  bool first = true;
  for (std::size_t c : cols_.output_columns) {
    if (!first) line_ += ',';
    first = false;
    line_ += cols_.column_types[c].name();
  }
  line_ += '\n';
  return file_->write(line_);
}

Result<void> CsvSink::write_row(const IndexEntry& entry, std::span<const std::int32_t> row) {
  if (entry_.update(entry)) {
    line_of_.clear();
    std::string prefix(entry.root);
    if (!is_stock(cols_.sec_type)) {
      prefix += ',';
      // A missing expiration or strike is written as 0 and a missing right as C, so the number of
      // fields stays constant. The strike is the stored integer, not a price scaled by the price
      // type.
      error::append_int(prefix, entry.expiration.value_or(0));
      prefix += ',';
      error::append_int(prefix, entry.strike.value_or(0));
      prefix += ',';
      prefix += entry.right.value_or('C');
    }
    prefix += ',';
    line_of_.literal(prefix);
    for (std::size_t j = 0; j < cols_.output_columns.size(); ++j) {
      // The prefix already ends in a comma, so only the later columns need one in front.
      if (j > 0) line_of_.literal(",");
      line_of_.slot(cols_.output_columns[j], cols_.price[j]);
    }
    line_of_.literal("\n");
  }
  // Checked before anything is written, so a refused row leaves no partial line.
  auto pt = cols_.checked_price_type(row);
  if (!pt) return vexa::unexpected(std::move(pt.error()));
  return file_->write(line_of_.write<false>(row, *pt));
}

Result<void> CsvSink::finish() { return file_->finish(); }

Result<std::unique_ptr<JsonlSink>> JsonlSink::create(const std::filesystem::path& path,
                                                     SecType sec,
                                                     std::vector<DataType> column_types,
                                                     bool has_price_type,
                                                     std::size_t price_type_column,
                                                     std::shared_ptr<CommitGate> gate) {
  auto file = BufferedFile::output(path, std::move(gate));
  if (!file) return vexa::unexpected(std::move(file.error()));
  return std::unique_ptr<JsonlSink>(new JsonlSink(
      SinkColumns(sec, std::move(column_types), has_price_type, price_type_column),
      std::move(*file)));
}

JsonlSink::JsonlSink(SinkColumns cols, std::unique_ptr<BufferedFile> file)
    : cols_(std::move(cols)), file_(std::move(file)) {
  struct Named {
    std::string name;
    Source source;
    std::size_t column;  // the output column's position (Column only)
  };
  std::vector<Named> named;
  // Contract fields go in before the columns. With the stable sort below, a blob column that
  // shares a name such as "strike" comes later and replaces the contract's value.
  named.push_back({"symbol", Source::Symbol, 0});
  if (!is_stock(cols_.sec_type)) {
    named.push_back({"expiration", Source::Expiration, 0});
    named.push_back({"strike", Source::Strike, 0});
    named.push_back({"right", Source::Right, 0});
  }
  for (std::size_t j = 0; j < cols_.output_columns.size(); ++j) {
    named.push_back({cols_.column_types[cols_.output_columns[j]].name(), Source::Column, j});
  }
  // Byte order of the keys; of equal names the later one wins.
  std::stable_sort(named.begin(), named.end(),
                   [](const Named& a, const Named& b) { return a.name < b.name; });
  for (std::size_t i = 0; i < named.size(); ++i) {
    // Skips all but the last of a run of equal names, so an object never repeats a key.
    if (i + 1 < named.size() && named[i + 1].name == named[i].name) continue;
    // The brace goes by the keys kept so far, not by `i`, because the first names may have been
    // skipped as duplicates.
    Key k{keys_.empty() ? "{" : ",", named[i].source, named[i].column};
    append_json_string(k.prefix, named[i].name);
    k.prefix += ':';
    keys_.push_back(std::move(k));
  }
}

Result<void> JsonlSink::write_row(const IndexEntry& entry, std::span<const std::int32_t> row) {
  if (entry_.update(entry)) {
    line_of_.clear();
    std::string value;
    // Contract values become literal text here, while columns become slots. The text is therefore
    // made once per contract and only the numbers are filled in per row.
    for (const Key& k : keys_) {
      line_of_.literal(k.prefix);
      value.clear();
      switch (k.source) {
        case Source::Symbol: append_json_string(value, entry.root); break;
        case Source::Expiration: error::append_int(value, entry.expiration.value_or(0)); break;
        case Source::Strike: error::append_int(value, entry.strike.value_or(0)); break;
        case Source::Right: {
          const char r[2] = {entry.right.value_or('C'), 0};
          append_json_string(value, r);
          break;
        }
        case Source::Column:
          // k.column is a position among the output columns; output_columns turns it into the
          // index within the row. `continue` skips the literal below, as this value comes from the
          // row.
          line_of_.slot(cols_.output_columns[k.column], cols_.price[k.column]);
          continue;
      }
      line_of_.literal(value);
    }
    line_of_.literal(keys_.empty() ? "{}\n" : "}\n");
  }
  auto pt = cols_.checked_price_type(row);
  if (!pt) return vexa::unexpected(std::move(pt.error()));
  const std::string_view line = line_of_.write<true>(row, *pt);
  if (line.size() <= file_->spare()) return file_->write(line);  // copied, nothing written out
  // The buffer is written out on the way: a failure while the object goes out is an encode
  // failure, only the line end's an I/O error.
  if (auto r = file_->write(line.substr(0, line.size() - 1)); !r) {
    const auto* io = r.error().get_if<Error::Io>();
    if (io == nullptr) return vexa::unexpected(Error::config_internal({"flatfiles: jsonl encode failed: ", r.error()}));
    return vexa::unexpected(
        Error::config_internal({"flatfiles: jsonl encode failed: ", error::ours(error::to_string(io->error))}));
  }
  return file_->write("\n");
}

Result<void> JsonlSink::finish() { return file_->finish(); }

}  // namespace quotarch::flatfiles::writer
