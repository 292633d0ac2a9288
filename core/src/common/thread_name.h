#pragma once

// Thread names as the system shows them. Linux holds at most 15 bytes (16 with the NUL) and
// refuses a longer name outright, leaving the thread unnamed: a longer name is cut to its
// first 15 bytes ("strevo-shutdown-detach" shows as "strevo-shutdown").

#include <pthread.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace quotarch::common {

inline constexpr std::size_t kThreadNameMax = 15;

inline void set_thread_name(pthread_t thread, std::string_view name) {
  pthread_setname_np(thread, std::string(name.substr(0, kThreadNameMax)).c_str());
}

inline void name_this_thread(std::string_view name) { set_thread_name(pthread_self(), name); }

}  // namespace quotarch::common
