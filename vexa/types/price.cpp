/*
 * Builds the out-of-range message, reading its upper bound from MAX_PRICE_TYPE so both agree.
 */
#include "vexa/types/price.h"

namespace vexa::types::price {

std::string PriceError::to_string() const {
  return "price_type " + std::to_string(price_type) + " outside valid range [0, " +
         std::to_string(MAX_PRICE_TYPE) + "]";
}

}  // namespace vexa::types::price
