// The module functions `decode_response_bytes` and `split_date_range`.
#include "module/steps.h"

namespace quotarch::python::arrow {

void register_decode_response_bytes(Module&) {}

void register_split_date_range(Module&) {}

}  // namespace quotarch::python::arrow
