#include "error/message.h"

#include "error/error.h"
#include "error/text.h"

namespace quotarch::error {

Message::Message(std::initializer_list<MessagePart> parts) {
  // A lone literal stays a literal: nothing to copy.
  if (parts.size() == 1 && parts.begin()->kind_ == MessagePart::Kind::Literal) {
    view_ = parts.begin()->text_;
    return;
  }
  std::string out;
  std::size_t size = 0;
  for (const MessagePart& p : parts) size += p.kind_ <= MessagePart::Kind::Text ? p.text_.size() : 20;
  out.reserve(size);
  for (const MessagePart& p : parts) {
    switch (p.kind_) {
      case MessagePart::Kind::Literal:
      case MessagePart::Kind::Text:
        out.append(p.text_);
        break;
      case MessagePart::Kind::Signed:
        append_int(out, p.i_);
        break;
      case MessagePart::Kind::Unsigned:
        append_int(out, p.u_);
        break;
      case MessagePart::Kind::Error:
        out.append(p.error_->to_string());
        break;
    }
  }
  *this = Message(std::move(out));
}

ServerText ServerText::quoted() const {
  return ServerText(error::quoted(text_), cut_bytes_, withheld_);
}

ServerText ServerText::first_line() const {
  const std::size_t lf = text_.find('\n');
  if (lf == std::string::npos) return *this;
  std::size_t end = lf;
  if (end > 0 && text_[end - 1] == '\r') --end;
  return ServerText(text_.substr(0, end), cut_bytes_ + (text_.size() - end), withheld_);
}

}  // namespace quotarch::error
