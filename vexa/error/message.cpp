/*
 * Appends one message part to the string being joined, with the part's kind selecting which stored
 * field is read.
 */
#include "vexa/error/message.h"

#include <charconv>

namespace vexa::error {

void MessagePart::append_to(std::string& out) const {
  // A 64-bit integer needs at most 20 characters, as in -9223372036854775808, so to_chars cannot
  // run out of room.
  char digits[24];
  switch (kind_) {
    case Kind::Literal:
    case Kind::Text:
      out.append(text_);
      return;
    case Kind::Signed:
      out.append(digits, std::to_chars(digits, digits + sizeof digits, i_).ptr);
      return;
    case Kind::Unsigned:
      out.append(digits, std::to_chars(digits, digits + sizeof digits, u_).ptr);
      return;
    case Kind::Shown:
      show_(shown_, out);
      return;
  }
}

}  // namespace vexa::error
