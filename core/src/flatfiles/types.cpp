#include "flatfiles/types.h"

#include "error/text.h"

namespace quotarch::flatfiles {

using error::cat;

std::string to_string(const FlatFilesUnavailableReason& reason) {
  struct Visitor {
    std::string operator()(const FlatFilesUnavailableReason::AuthRejected& r) const {
      return cat("HADRIM auth rejected (RemoveReason ord=", r.reason, ")");
    }
    std::string operator()(const FlatFilesUnavailableReason::Rejected& r) const {
      return cat("FLAT_FILE request rejected: ", r.message);
    }
    std::string operator()(const FlatFilesUnavailableReason::StreamTruncated& r) const {
      return cat("stream truncated after ", r.bytes, " bytes");
    }
  };
  return std::visit(Visitor{}, reason.value);
}

std::string debug_string(const FlatFilesUnavailableReason& reason) {
  struct Visitor {
    std::string operator()(const FlatFilesUnavailableReason::AuthRejected& r) const {
      return cat("AuthRejected(", r.reason, ")");
    }
    std::string operator()(const FlatFilesUnavailableReason::Rejected& r) const {
      return cat("Rejected(", error::quoted(r.message), ")");
    }
    std::string operator()(const FlatFilesUnavailableReason::StreamTruncated& r) const {
      return cat("StreamTruncated(", r.bytes, ")");
    }
  };
  return std::visit(Visitor{}, reason.value);
}

}  // namespace quotarch::flatfiles
