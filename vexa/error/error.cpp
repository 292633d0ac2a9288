/*
 * Turns an Error into display text by visiting its variant: four alternatives put a fixed prefix
 * before their stored message, while Io composes its text from the error code through
 * io_error_text.
 */
#include "vexa/error/error.h"

namespace vexa::error {

std::string io_error_text(const std::error_code& code) {
  std::string text = code.message();
  // Codes of other categories are not operating-system numbers, so they get no suffix. ENOENT in
  // the generic category ends in "(os error 2)".
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    text += " (os error " + std::to_string(code.value()) + ")";
  }
  return text;
}

Message Error::to_string() const {
  struct Visitor {
    Message operator()(const FitDecode& e) const { return {"FIT decode error: ", e.message}; }
    Message operator()(const FieEncode& e) const { return {"FIE encode error: ", e.message}; }
    Message operator()(const Conversion& e) const { return {"conversion error: ", e.message}; }
    Message operator()(const Config& e) const { return {"Configuration error: ", e.message}; }
    // The system's own text of its error code.
    Message operator()(const Io& e) const { return {"IO error: ", ours(io_error_text(e.code))}; }
  };
  return std::visit(Visitor{}, v_);
}

}  // namespace vexa::error
