#pragma once

// The registration steps of the module body, each owned by the file of what it adds. Every
// step takes the new module object and throws nanobind::python_error when it fails.

#include <nanobind/nanobind.h>

namespace quotarch::python {

using Module = nanobind::module_;

void register_credentials(Module& m);  // classes/credentials.cpp
void register_config(Module& m);       // classes/config.cpp
namespace fallback {
void register_(Module& m);  // classes/fallback_policy.cpp
}
namespace client {
void register_quotarch_client(Module& m);          // client/quotarch_client.cpp
void register_async_client(Module& m);             // client/async_client.cpp
void register_hadrim_client(Module& m);            // client/hadrim_client.cpp
void register_blocked_strevo_methods(Module& m);   // client/hadrim_client.cpp
}  // namespace client
namespace streaming {
void register_strevo_client(Module& m);  // streaming/strevo_client.cpp
void register_sessions(Module& m);       // streaming/sessions.cpp
}  // namespace streaming
namespace fluent {
void register_(Module& m);  // streaming/fluent.cpp
}
namespace flatfiles {
void register_classes(Module& m);  // flatfiles/classes.cpp
}
void register_strevo_event_classes(Module& m);           // streaming/events.cpp
void register_tick_classes(Module& m);                   // ticks/register.cpp
void register_generated_utility_functions(Module& m);    // classes/greeks.cpp
void register_generated_historical_builders(Module& m);  // builders/register.cpp
void register_string_enums(Module& m);                   // enums/string_enums.cpp
namespace util_helpers {
void register_(Module& m);  // util/util_helpers.cpp
}
void register_exceptions(Module& m);  // errors/exceptions.cpp
namespace arrow {
void register_decode_response_bytes(Module& m);  // arrow/functions.cpp
void register_split_date_range(Module& m);       // arrow/functions.cpp
}  // namespace arrow

}  // namespace quotarch::python
