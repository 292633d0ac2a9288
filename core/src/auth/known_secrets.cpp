#include "auth/known_secrets.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "auth/creds/wiped_string.h"
#include "common/fork_gate.h"

namespace quotarch::auth::known_secrets {
namespace {

// What the screen looks for: the automaton of a set built earlier less the texts gone since,
// and one of the texts added since. A change builds the second only (a few texts); the whole set
// is built again once what changed since it was built is an eighth of it, so that its cost is
// spread over many changes.
struct Forms {
  std::shared_ptr<const galdor::SecretForms> base;
  galdor::SecretForms::Gone gone;
  galdor::SecretForms added;
  std::array<galdor::FormsLayer, 2> layers() const noexcept {
    return {galdor::FormsLayer{base.get(), &gone}, galdor::FormsLayer{&added, nullptr}};
  }
};

struct Entry {
  bool email;
  creds::WipedString text;
  std::size_t holders;
  bool lasting = false;  // one of the holders is the process (remember)
};

// Held for a few copies only, inside a fork-gate section, so a child never inherits it held.
struct Store {
  std::mutex mu;
  std::unordered_map<std::uint64_t, Entry> entries;
  // Each entry's id by its text (a view of the entry's own copy) and kind.
  std::unordered_map<std::string_view, std::uint64_t> secret_ids, email_ids;
  std::uint64_t next = 1;
  // Bumped by each change of the set; `forms` are of `forms_of`'s set.
  std::uint64_t changes = 0;
  std::uint64_t forms_of = 0;
  std::shared_ptr<const Forms> forms;
  // The set that `forms.base` was built of: each entry's index in its Secrets list.
  std::unordered_map<std::uint64_t, std::uint32_t> in_base;
  std::size_t base_hidden = 0, base_emails = 0;
  // Held while the forms of a change are built, so that the screens after it share one build.
  std::mutex building;
};

Store& store() {
  static Store* const s = new Store;  // outlives every handle, static ones included
  return *s;
}

// The id of the entry of `text`, which has one more holder. Called with the store's lock held.
std::uint64_t hold(Store& s, std::string_view text, bool email) {
  auto& ids = email ? s.email_ids : s.secret_ids;
  if (const auto it = ids.find(text); it != ids.end()) {
    ++s.entries.at(it->second).holders;
    return it->second;
  }
  const std::uint64_t id = s.next++;
  const Entry& e = s.entries.emplace(id, Entry{email, creds::WipedString(text), 1}).first->second;
  ids.emplace(e.text.view(), id);
  ++s.changes;
  return id;
}

// The forms of every known text, built once per change of them.
std::shared_ptr<const Forms> current_forms() {
  Store& s = store();
  {
    const common::ForkQuiet quiet;
    std::lock_guard lock(s.mu);
    if (s.forms != nullptr && s.forms_of == s.changes) return s.forms;
  }
  const common::ForkQuiet quiet;
  std::lock_guard building(s.building);
  std::vector<creds::WipedString> copies;
  galdor::Secrets texts;
  auto forms = std::make_shared<Forms>();
  std::unordered_map<std::uint64_t, std::uint32_t> in_base;
  std::uint64_t changes = 0;
  bool whole = false;
  {
    std::lock_guard lock(s.mu);
    if (s.forms != nullptr && s.forms_of == s.changes) return s.forms;
    changes = s.changes;
    forms->base = s.forms == nullptr ? nullptr : s.forms->base;
    forms->gone.hidden.assign(s.base_hidden, true);
    forms->gone.emails.assign(s.base_emails, true);
    std::size_t added = 0;
    for (const auto& [id, e] : s.entries) {
      if (const auto it = s.in_base.find(id); it != s.in_base.end()) {
        (e.email ? forms->gone.emails : forms->gone.hidden)[it->second] = false;
      } else {
        ++added;
      }
    }
    // Texts added and gone since the base was built.
    const std::size_t base = s.base_hidden + s.base_emails;
    const std::size_t changed = added + (base - (s.entries.size() - added));
    whole = forms->base == nullptr || 8 * changed > base;
    copies.reserve(whole ? s.entries.size() : added);
    for (const auto& [id, e] : s.entries) {
      if (!whole && s.in_base.contains(id)) continue;
      auto& list = e.email ? texts.emails : texts.hidden;
      if (whole) in_base.emplace(id, static_cast<std::uint32_t>(list.size()));
      list.push_back(copies.emplace_back(e.text).view());
    }
  }
  // Built outside the store's lock: handles come and go meanwhile.
  if (whole) {
    forms->base = std::make_shared<const galdor::SecretForms>(texts);
    forms->gone.hidden.assign(texts.hidden.size(), false);
    forms->gone.emails.assign(texts.emails.size(), false);
  } else {
    forms->added = galdor::SecretForms(texts);
  }
  std::lock_guard lock(s.mu);
  if (whole) {
    s.in_base = std::move(in_base);
    s.base_hidden = texts.hidden.size();
    s.base_emails = texts.emails.size();
  }
  s.forms = forms;
  s.forms_of = changes;
  return forms;
}

}  // namespace

Known Known::secret(std::string_view text) { return add(text, false); }
Known Known::email(std::string_view text) { return add(text, true); }

Known Known::add(std::string_view text, bool email) {
  if (text.empty()) return {};
  Store& s = store();
  const common::ForkQuiet quiet;
  std::lock_guard lock(s.mu);
  return Known(hold(s, text, email));
}

void remember(std::string_view text) {
  if (text.empty()) return;
  Store& s = store();
  const common::ForkQuiet quiet;
  std::lock_guard lock(s.mu);
  if (const auto it = s.secret_ids.find(text); it != s.secret_ids.end()) {
    Entry& e = s.entries.at(it->second);
    if (!e.lasting) {
      e.lasting = true;
      ++e.holders;
    }
    return;
  }
  s.entries.at(hold(s, text, false)).lasting = true;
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
  if (const auto it = s.entries.find(id_); it != s.entries.end() && --it->second.holders == 0) {
    (it->second.email ? s.email_ids : s.secret_ids).erase(it->second.text.view());
    s.entries.erase(it);
    ++s.changes;
  }
  id_ = 0;
}

error::ServerText Screen::text(std::string_view raw, std::uint64_t total,
                               std::span<const std::string_view> fields,
                               std::size_t max_chars) {
  total = std::max<std::uint64_t>(total, raw.size());
  if (raw.size() > kReadBytes) raw = raw.substr(0, kReadBytes);
  const bool cut = total > raw.size();
  const std::shared_ptr<const Forms> forms = current_forms();
  const auto layers = forms->layers();
  // The fields are read to the same bound, together.
  std::vector<std::string_view> read;
  std::size_t room = 2 * kReadBytes;
  for (std::string_view f : fields) {
    read.push_back(f.substr(0, room));
    room -= read.back().size();
  }
  std::size_t raw_shown = 0;
  std::string text = galdor::error_body_text(raw, layers, cut, read, &raw_shown, max_chars);
  const bool withheld = text == galdor::kWithheldBody && raw != galdor::kWithheldBody;
  return error::ServerText(std::move(text), withheld ? total : total - raw_shown, withheld);
}

error::ServerText Screen::byte_values(std::span<const std::uint8_t> bytes) {
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  error::ServerText screened = text(raw, raw.size());
  if (screened.withheld()) return screened;
  std::string list = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) list += ", ";
    error::append_int(list, static_cast<unsigned>(bytes[i]));
  }
  list += ']';
  return error::ServerText(std::move(list), 0, false);
}

error::ServerText Screen::token(std::string_view token) {
  return error::ServerText(error::cat("<", token.size(), " bytes withheld>"), token.size(), true);
}

}  // namespace quotarch::auth::known_secrets
