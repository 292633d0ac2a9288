#include "auth/known_secrets.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "auth/creds/wiped_string.h"
#include "auth/galdor/login.h"
#include "common/fork_gate.h"

namespace quotarch::auth::known_secrets {
namespace {

struct Entry {
  std::uint64_t id;
  bool email;
  creds::WipedString text;
  std::size_t holders;
};

// Held for a few copies only, inside a fork-gate section, so a child never inherits it held.
struct Store {
  std::mutex mu;
  std::vector<Entry> entries;
  std::uint64_t next = 1;
};

Store& store() {
  static Store* const s = new Store;  // outlives every handle, static ones included
  return *s;
}

}  // namespace

Known Known::secret(std::string_view text) { return add(text, false); }
Known Known::email(std::string_view text) { return add(text, true); }

Known Known::add(std::string_view text, bool email) {
  if (text.empty()) return {};
  Store& s = store();
  const common::ForkQuiet quiet;
  std::lock_guard lock(s.mu);
  for (Entry& e : s.entries) {
    if (e.email == email && e.text.view() == text) {
      ++e.holders;
      return Known(e.id);
    }
  }
  s.entries.push_back({s.next, email, creds::WipedString(text), 1});
  return Known(s.next++);
}

Known& Known::operator=(Known&& o) noexcept {
  if (this != &o) {
    forget();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Known::forget() noexcept {
  if (id_ == 0) return;
  Store& s = store();
  const common::ForkQuiet quiet;
  std::lock_guard lock(s.mu);
  for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
    if (it->id == id_) {
      if (--it->holders == 0) s.entries.erase(it);
      break;
    }
  }
  id_ = 0;
}

error::ServerText Screen::text(std::string_view raw, std::uint64_t total,
                               const galdor::Secrets& also,
                               std::span<const std::string_view> fields,
                               std::size_t max_chars) {
  total = std::max<std::uint64_t>(total, raw.size());
  if (raw.size() > kReadBytes) raw = raw.substr(0, kReadBytes);
  const bool cut = total > raw.size();
  std::vector<creds::WipedString> copies;
  galdor::Secrets all = also;
  {
    Store& s = store();
    const common::ForkQuiet quiet;
    std::lock_guard lock(s.mu);
    copies.reserve(s.entries.size());
    for (const Entry& e : s.entries) {
      (e.email ? all.emails : all.hidden).push_back(copies.emplace_back(e.text).view());
    }
  }
  const char* key = std::getenv(std::string(galdor::kAccessKeyVariable).c_str());
  if (key != nullptr && *key != '\0') all.hidden.push_back(key);
  // The fields are read to the same bound, together.
  std::vector<std::string_view> read;
  std::size_t room = 2 * kReadBytes;
  for (std::string_view f : fields) {
    read.push_back(f.substr(0, room));
    room -= read.back().size();
  }
  std::size_t raw_shown = 0;
  std::string text = galdor::error_body_text(raw, all, cut, read, &raw_shown, max_chars);
  const bool withheld = text == galdor::kWithheldBody && raw != galdor::kWithheldBody;
  return error::ServerText(std::move(text), withheld ? total : total - raw_shown, withheld);
}

error::ServerText Screen::token(std::string_view token) {
  return error::ServerText(error::cat("<", token.size(), " bytes withheld>"), token.size(), true);
}

}  // namespace quotarch::auth::known_secrets
