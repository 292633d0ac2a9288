/*
 * Turns the two byte counts of a refused `encode` into its error text.
 */
#include "proto/encode.h"

namespace quotarch::proto {

std::string EncodeError::to_string() const {
  return "failed to encode Protobuf message; insufficient buffer capacity (required: " +
         std::to_string(required) + ", remaining: " + std::to_string(remaining) + ")";
}

}  // namespace quotarch::proto
