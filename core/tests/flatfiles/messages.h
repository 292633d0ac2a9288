#pragma once

// The message of a kinded error (its text without the variant's display prefix).

#include <string>

#include "error/error.h"

namespace quotarch::flatfiles::testing {

inline std::string message_of(const Error& e) {
  if (const auto* c = e.get_if<Error::Config>()) return c->message.str();
  if (const auto* d = e.get_if<Error::Decode>()) return d->message.str();
  if (const auto* t = e.get_if<Error::Transport>()) return t->message.str();
  return e.to_string();
}

}  // namespace quotarch::flatfiles::testing
