#include "rest/error.h"

#include <algorithm>

#include "error/text.h"

namespace quotarch::rest::error {

using quotarch::error::cat;
using quotarch::error::TransportErrorKind;

std::string_view first_line(std::string_view body) noexcept {
  const std::size_t lf = body.find('\n');
  if (lf == std::string_view::npos) return body;
  std::string_view line = body.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

quotarch::Error to_error(const RestError& e) {
  struct Visit {
    quotarch::Error operator()(const RestError::Transport& t) const {
      return quotarch::Error::transport(TransportErrorKind::ConnectionClosed,
                                        "REST transport: " + t.message);
    }
    quotarch::Error operator()(const RestError::Http& h) const {
      return quotarch::Error::transport(TransportErrorKind::UnexpectedHttpStatus,
                                        cat("REST returned HTTP ", h.status, ": ", first_line(h.body)));
    }
    quotarch::Error operator()(const RestError::Decode& d) const {
      if (d.row == kHeaderRow) {
        return quotarch::Error::transport(TransportErrorKind::Codec,
                                          "REST CSV decode at the header: " + d.message);
      }
      return quotarch::Error::transport(TransportErrorKind::Codec,
                                        cat("REST CSV decode at row ", d.row, ": ", d.message));
    }
    quotarch::Error operator()(const RestError::MissingColumn& m) const {
      return quotarch::Error::transport(
          TransportErrorKind::Codec,
          cat("REST CSV header missing column ", quotarch::error::quoted(m.column),
              " (available: ", m.available.view(), ")"));
    }
    quotarch::Error operator()(const RestError::BodyTooLarge& b) const {
      return quotarch::Error::transport(
          TransportErrorKind::UnexpectedHttpStatus,
          cat("REST response body too large: ", b.bytes, " bytes exceeds ", b.cap, "-byte cap"));
    }
  };
  return std::visit(Visit{}, e.variant());
}

}  // namespace quotarch::rest::error
