#pragma once

// The forms of a set of secrets and e-mails that the screen looks for in every reading of a text
// (error_body.h), built once for the set: each secret as it is and JSON-escaped as the login's
// body writes it; a secret outside ASCII also as a server sends it back that read its UTF-8 as
// Latin-1 (once or twice), cp1252 or cp1251 (each with the bytes it leaves unassigned read as the
// decoders read them), in UTF-8 again or in Latin-1 bytes; each e-mail as it is and JSON-escaped.
// Each of those (but the Latin-1 bytes) also in UTF-16 of either byte order, so that a chain whose
// last step is UTF-16 is found without a reading of its own; and that UTF-16 read as Latin-1 and
// sent as UTF-8 too, of the secret and its JSON-escaped form, and of every form whose UTF-16 has
// no mark of UTF-16 (below). The forms are kept once each in one automaton, with every text that
// has it, so a reading is searched for all of them in one pass over its bytes, however many
// secrets there are.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quotarch::auth::galdor {

// The screen reads a text as UTF-16 where it holds this many code units in a row whose high bytes
// are zero (the Latin-1 text, blanks and markup of a UTF-16 page), where further steps may follow.
inline constexpr std::size_t kUtf16MarkUnits = 4;

// The texts that an error must not show as they are.
struct Secrets {
  std::vector<std::string_view> hidden;  // passwords, access keys, session ids
  std::vector<std::string_view> emails;  // each shown as its redacted_email_prefix
};

class SecretForms {
 public:
  // Nothing to look for.
  SecretForms();
  // Time and memory linear in the total size of the texts.
  explicit SecretForms(const Secrets& secrets);
  SecretForms(SecretForms&&) noexcept;
  SecretForms& operator=(SecretForms&&) noexcept;
  SecretForms(const SecretForms&) = delete;
  SecretForms& operator=(const SecretForms&) = delete;
  ~SecretForms();

  bool empty() const noexcept { return fail_.size() <= 1; }
  // The memory of the automaton's arrays, in bytes.
  std::size_t bytes() const noexcept;
  // The sizes of the shortest and of the longest form.
  std::size_t shortest_form() const noexcept { return shortest_form_; }
  std::size_t longest_form() const noexcept { return longest_form_; }
  // What stands for e-mail `e` (an index into Secrets::emails).
  std::string_view mask(std::size_t e) const noexcept { return masks_[e]; }
  // The first kStartBytes bytes of every form (start_of), each once, in ascending order; none
  // when a form is shorter. A text none of whose places holds one of them holds no form.
  static constexpr std::size_t kStartBytes = 4;
  std::span<const std::uint32_t> starts() const noexcept { return starts_; }
  static std::uint32_t start_of(const char* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, kStartBytes);
    return v;
  }

  // The texts the forms were built of that no longer count: a flag for each of Secrets::hidden
  // and of Secrets::emails, raised (while screens read them) once the text is gone; the forms of
  // a text whose flag is up are passed over.
  struct Gone {
    std::span<const std::atomic<bool>> hidden, emails;
  };

  // Searches `text`: true as soon as a form of a secret is in it (the search stops there). Each
  // form of an e-mail found is passed on as on_email(end, size, e): it is text[end - size, end).
  // `gone`, when given: the texts whose forms do not count.
  template <class OnEmail>
  bool scan(std::string_view text, OnEmail&& on_email, const Gone* gone = nullptr) const {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // From the start, the bytes that begin no form are passed over without a transition.
      if (s == 0) {
        while (i < text.size() && dense_[static_cast<unsigned char>(text[i])] == 0) ++i;
        if (i == text.size()) break;
      }
      s = step(s, static_cast<unsigned char>(text[i]));
      if (const std::uint8_t h = hit_[s]; h != 0) [[unlikely]] {
        if ((h & kSecret) && (gone == nullptr || counts(s, *gone))) return true;
        for (std::uint32_t t = (h & kEmailHere) ? s : email_next_[s]; t != 0; t = email_next_[t]) {
          // Masked as the first of its e-mails that still counts.
          for (std::uint32_t k = email_begin_[t]; k < email_begin_[t + 1]; ++k) {
            if (gone != nullptr && gone->emails[email_of_[k]].load(std::memory_order_relaxed)) {
              continue;
            }
            on_email(i + 1, std::size_t{email_size_[t]}, std::size_t{email_of_[k]});
            break;
          }
        }
      }
    }
    return false;
  }

 private:
  static constexpr std::uint8_t kSecret = 1;     // a secret's form ends here, or in a suffix
  static constexpr std::uint8_t kEmailHere = 2;  // an e-mail's form ends here
  static constexpr std::uint8_t kEmail = 4;      // an e-mail's form ends here or in a suffix
  static constexpr std::uint8_t kSecretHere = 8;  // a secret's form ends here

  // Whether a secret that is not gone has a form ending in state `s` or in a suffix of it.
  bool counts(std::uint32_t s, const Gone& gone) const noexcept {
    for (std::uint32_t t = (hit_[s] & kSecretHere) ? s : secret_next_[s]; t != 0;
         t = secret_next_[t]) {
      for (std::uint32_t k = secret_begin_[t]; k < secret_begin_[t + 1]; ++k) {
        if (!gone.hidden[secret_of_[k]].load(std::memory_order_relaxed)) return true;
      }
    }
    return false;
  }

  std::uint32_t step(std::uint32_t s, unsigned char c) const noexcept {
    for (;;) {
      if (s < dense_rows_) return dense_[std::size_t{s} << 8 | c];
      for (std::uint32_t e = edge_begin_[s]; e < edge_begin_[s + 1]; ++e) {
        if (static_cast<unsigned char>(edge_byte_[e]) == c) return edge_to_[e];
      }
      s = fail_[s];
    }
  }
  void wipe() noexcept;

  // States in breadth-first order, 0 the start. The first `dense_rows_` (the start and those one
  // byte in) have every transition in a row of 256; the others their own edges and a fall-back.
  std::uint32_t dense_rows_ = 0;
  std::vector<std::uint32_t> dense_;
  std::vector<std::uint32_t> edge_begin_;
  std::vector<char> edge_byte_;
  std::vector<std::uint32_t> edge_to_;
  std::vector<std::uint32_t> fail_;
  std::vector<std::uint8_t> hit_;
  std::vector<std::uint32_t> email_next_;  // the next state of the suffix chain with an e-mail
  std::vector<std::uint32_t> email_size_;   // the size of the e-mail form ending there
  std::vector<std::uint32_t> email_begin_;  // into email_of_, per state
  std::vector<std::uint32_t> email_of_;     // the e-mails whose forms end there
  std::vector<std::uint32_t> secret_next_;   // the next state of the suffix chain with a secret
  std::vector<std::uint32_t> secret_begin_;  // into secret_of_, per state
  std::vector<std::uint32_t> secret_of_;     // the secrets whose forms end there
  std::vector<std::string> masks_;
  std::vector<std::uint32_t> starts_;
  std::size_t shortest_form_ = 0;
  std::size_t longest_form_ = 0;
};

// One automaton of what the screen looks for, with the texts it was built of that no longer
// count (none when null): the screen keeps the forms of a set built earlier beside those of the
// texts added since, so that a change costs no new automaton of the whole set.
struct FormsLayer {
  const SecretForms* forms = nullptr;
  const SecretForms::Gone* gone = nullptr;
};

}  // namespace quotarch::auth::galdor
