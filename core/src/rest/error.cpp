/*
 * Turns a RestError into the core error by visiting its variant: five alternatives become
 * transport errors whose text begins with "REST ", and exhausted memory becomes the core's own
 * out-of-memory error.
 */
#include "rest/error.h"

#include <algorithm>

#include "error/text.h"

namespace quotarch::rest::error {

using quotarch::error::cat;
using quotarch::error::TransportErrorKind;

quotarch::Error to_error(const RestError& e) {
  // One overload stands for each alternative and there is no catch-all, so an alternative added to
  // the variant does not compile until it is handled here.
  struct Visit {
    quotarch::Error operator()(const RestError::Transport& t) const {
      return quotarch::Error::transport(TransportErrorKind::ConnectionClosed,
                                        {"REST transport: ", t.message});
    }
    quotarch::Error operator()(const RestError::Http& h) const {
      return quotarch::Error::transport(TransportErrorKind::UnexpectedHttpStatus,
                                        {"REST returned HTTP ", h.status, ": ", h.body});
    }
    quotarch::Error operator()(const RestError::Decode& d) const {
      // kHeaderRow is a marker near the top of the 64-bit range; without this branch it would be
      // printed as a huge row number.
      if (d.row == kHeaderRow) {
        return quotarch::Error::transport(TransportErrorKind::Codec,
                                          {"REST CSV decode at the header: ", d.message});
      }
      return quotarch::Error::transport(TransportErrorKind::Codec,
                                        {"REST CSV decode at row ", d.row, ": ", d.message});
    }
    quotarch::Error operator()(const RestError::MissingColumn& m) const {
      return quotarch::Error::transport(
          TransportErrorKind::Codec,
          {"REST CSV header missing column ", m.column.quoted(), " (available: ", m.available, ")"});
    }
    // Shares its kind with Http although the status was a success, so only the message tells the
    // two apart.
    quotarch::Error operator()(const RestError::BodyTooLarge& b) const {
      return quotarch::Error::transport(
          TransportErrorKind::UnexpectedHttpStatus,
          {"REST response body too large: ", b.bytes, " bytes exceeds ", b.cap, "-byte cap"});
    }
    quotarch::Error operator()(const RestError::OutOfMemory&) const {
      return quotarch::Error::out_of_memory();
    }
  };
  return std::visit(Visit{}, e.variant());
}

}  // namespace quotarch::rest::error
