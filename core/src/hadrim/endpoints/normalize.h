#pragma once

// The service takes bar intervals only from a fixed vocabulary ("tick", "10ms" ... "1h") and a
// time of day only as "HH:MM:SS.mmm". Callers may give a millisecond count for either, or a
// loose "H:MM[:SS[.f]]" time; these map such input onto the service's forms. Anything else is
// returned as given, so the service sees (and judges) the caller's own text. Neither fails.

#include <string>
#include <string_view>

namespace quotarch::hadrim::endpoints {

// "" stays ""; a text ending in 'h', 'm' or 's' and "tick" stay as they are; a millisecond
// count is rounded up to the next interval of the vocabulary, anything above 30 minutes
// giving "1h". Unreadable text is returned unchanged.
std::string normalize_interval(std::string_view interval);

// "" stays ""; all digits: milliseconds since midnight (at most 86399999); otherwise
// "H:M", "H:M:S" or "H:M:S.f" with f of one to three digits. A valid time gives
// "HH:MM:SS.mmm", anything else is returned unchanged.
std::string normalize_time_of_day(std::string_view time_of_day);

}  // namespace quotarch::hadrim::endpoints
