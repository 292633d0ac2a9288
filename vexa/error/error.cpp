#include "vexa/error/error.h"

namespace vexa::error {

std::string io_error_text(const std::error_code& code) {
  std::string text = code.message();
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    text += " (os error " + std::to_string(code.value()) + ")";
  }
  return text;
}

std::string Error::to_string() const {
  struct Visitor {
    std::string operator()(const FitDecode& e) const { return "FIT decode error: " + e.message; }
    std::string operator()(const FieEncode& e) const { return "FIE encode error: " + e.message; }
    std::string operator()(const Conversion& e) const { return "conversion error: " + e.message; }
    std::string operator()(const Config& e) const { return "Configuration error: " + e.message; }
    std::string operator()(const Io& e) const { return "IO error: " + io_error_text(e.code); }
  };
  return std::visit(Visitor{}, v_);
}

}  // namespace vexa::error
