/*
 * Builds the parts and derived texts that need the full Error type or the quoting helpers, keeping
 * a server text's cut count and withheld mark.
 */
#include "error/message.h"

#include "error/error.h"
#include "error/text.h"

namespace quotarch::error {

MessagePart::MessagePart(const Error& error) noexcept
    : Base(&error, [](const void* e, std::string& out) {
        out.append(static_cast<const Error*>(e)->to_string());
      }) {}

Message Message::quoted() const {
  return ours(error::quoted(view()));
}

ServerText ServerText::quoted() const {
  return ServerText(error::quoted(text_), cut_bytes_, withheld_);
}

ServerText ServerText::first_line() const {
  const std::size_t lf = text_.find('\n');
  if (lf == std::string::npos) return *this;
  std::size_t end = lf;
  if (end > 0 && text_[end - 1] == '\r') --end;
  // For "ab\r\ncd", lf is 3 and end is 2, so 4 bytes join the cut count.
  return ServerText(text_.substr(0, end), cut_bytes_ + (text_.size() - end), withheld_);
}

}  // namespace quotarch::error
