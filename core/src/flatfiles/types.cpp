#include "flatfiles/types.h"

#include "error/text.h"

namespace quotarch::flatfiles {

using error::cat;

std::string to_string(const FlatFilesUnavailableReason& reason) {
  struct Visitor {
    std::string operator()(const FlatFilesUnavailableReason::AuthRejected& r) const {
      return cat("HADRIM auth rejected (RemoveReason ord=", r.reason_code, ")");
    }
    std::string operator()(const FlatFilesUnavailableReason::RequestRejected& r) const {
      return cat("FLAT_FILE request rejected: ", r.server_message.view());
    }
    std::string operator()(const FlatFilesUnavailableReason::StreamTruncated& r) const {
      return cat("stream truncated after ", r.bytes_received, " bytes");
    }
  };
  return std::visit(Visitor{}, reason.value);
}

std::string debug_string(const FlatFilesUnavailableReason& reason) {
  struct Visitor {
    std::string operator()(const FlatFilesUnavailableReason::AuthRejected& r) const {
      return cat("AuthRejected { reason_code: ", r.reason_code, " }");
    }
    std::string operator()(const FlatFilesUnavailableReason::RequestRejected& r) const {
      return cat("RequestRejected { server_message: ", error::quoted(r.server_message.view()), " }");
    }
    std::string operator()(const FlatFilesUnavailableReason::StreamTruncated& r) const {
      return cat("StreamTruncated { bytes_received: ", r.bytes_received, " }");
    }
  };
  return std::visit(Visitor{}, reason.value);
}

}  // namespace quotarch::flatfiles
