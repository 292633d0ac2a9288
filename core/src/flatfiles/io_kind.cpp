#include "flatfiles/io_kind.h"

#include <cerrno>

#include "error/text.h"
#include "strevo/framing/io.h"

namespace quotarch::flatfiles {

namespace {

// The failures of this module that no system code names.
class FlatFilesCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "flatfiles"; }
  std::string message(int value) const override {
    return value == kHandshakeRefused ? "TLS handshake refused" : "write zero";
  }
  static constexpr int kWriteZero = 1;
  static constexpr int kHandshakeRefused = 2;
};

const FlatFilesCategory& flatfiles_category() noexcept {
  static const FlatFilesCategory category;
  return category;
}

}  // namespace

std::error_code io_code(IoKind kind) noexcept {
  switch (kind) {
    case IoKind::UnexpectedEof: return strevo::framing::unexpected_eof();
    case IoKind::WriteZero: return {FlatFilesCategory::kWriteZero, flatfiles_category()};
    case IoKind::HandshakeRefused:
      return {FlatFilesCategory::kHandshakeRefused, flatfiles_category()};
    case IoKind::InvalidInput: return std::make_error_code(std::errc::invalid_argument);
    case IoKind::TimedOut: return std::make_error_code(std::errc::timed_out);
    case IoKind::Other: break;
  }
  return std::make_error_code(std::errc::operation_not_permitted);
}

IoKind io_kind(const std::error_code& code) noexcept {
  if (code == strevo::framing::unexpected_eof()) return IoKind::UnexpectedEof;
  if (code.category() == flatfiles_category()) {
    return code.value() == FlatFilesCategory::kHandshakeRefused ? IoKind::HandshakeRefused
                                                                : IoKind::WriteZero;
  }
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    switch (code.value()) {
      case EINVAL: return IoKind::InvalidInput;
      case ETIMEDOUT: return IoKind::TimedOut;
      default: break;
    }
  }
  return IoKind::Other;
}

IoKind io_kind(const Error& e) noexcept {
  const auto* io = e.get_if<Error::Io>();
  return io != nullptr ? io_kind(io->error.code) : IoKind::Other;
}

Error io_error(IoKind kind, error::Message detail) {
  return Error::io(io_code(kind), std::move(detail));
}

Error background_failed() { return io_error(IoKind::Other, "background task failed"); }

Error file_error(std::error_code code, std::string_view what, const std::filesystem::path& path) {
  error::Message detail{"flatfiles: ", error::ours(what), " ", error::ours(error::quoted(path.native())),
                        ": ", error::ours(error::to_string(error::IoError{code, {}}))};
  return Error(Error::Io{error::IoError{code, std::move(detail)}});
}

}  // namespace quotarch::flatfiles
