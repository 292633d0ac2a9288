/*
 * Holds either a result or an error, and ends the process when the absent side is read through a
 * checked accessor. A function returns its value directly, or an Unexpected, which converts into
 * the error side; the caller tests has_value() or the bool conversion before reading. The general
 * template keeps both sides in a variant, index 0 for the value and 1 for the error, while the
 * void specialization needs just an optional error.
 */
#pragma once

// A value-or-error result in the style of std::expected (C++23), for a C++20 code base.
// Nothing in vexa or the core throws across its API: every fallible call returns one of these.

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace vexa {

template <class E>
class Unexpected {
 public:
  template <class U = E>
    requires std::is_constructible_v<E, U&&>
  constexpr explicit Unexpected(U&& e) : error_(std::forward<U>(e)) {}

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

// Makes the error side of any Expected: `return vexa::unexpected(err);`.
template <class E>
constexpr Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(e));
}

namespace detail {
// Unlike an assert, this stays active when NDEBUG is defined. Being noreturn, it lets the
// accessors dereference straight after their check.
[[noreturn]] inline void bad_expected_access(const char* what) noexcept {
  std::fprintf(stderr, "vexa::Expected: %s\n", what);
  std::abort();
}
}  // namespace detail

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  // Default construction means success with a value-initialized T: an Expected<int, E> made this
  // way holds 0, not an error.
  constexpr Expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  // The two exclusions keep a T that accepts almost anything from capturing copies and moves of
  // Expected itself, or the in_place tag meant for the constructor below.
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>)
  constexpr Expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // G may differ from E: an Unexpected of any type from which E can be constructed converts here.
  template <class G>
    requires std::is_constructible_v<E, const G&>
  constexpr Expected(const Unexpected<G>& e) : v_(std::in_place_index<1>, e.error()) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  constexpr Expected(Unexpected<G>&& e) : v_(std::in_place_index<1>, std::move(e).error()) {}
  template <class... Args>
  constexpr explicit Expected(std::in_place_t, Args&&... args)
      : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr T& value() & {
    check_value();
    return *std::get_if<0>(&v_);
  }
  constexpr const T& value() const& {
    check_value();
    return *std::get_if<0>(&v_);
  }
  constexpr T&& value() && {
    check_value();
    return std::move(*std::get_if<0>(&v_));
  }
  constexpr T& operator*() & { return value(); }
  constexpr const T& operator*() const& { return value(); }
  // Inside the function *this is an lvalue, so without the move the call would pick the &
  // overload, whose T& does not bind to T&&.
  constexpr T&& operator*() && { return std::move(*this).value(); }
  constexpr T* operator->() { return &value(); }
  constexpr const T* operator->() const { return &value(); }

  // Copies the held value, even from a temporary Expected. The fallback expression is evaluated by
  // the caller whether or not it is used.
  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  constexpr E& error() & {
    check_error();
    return *std::get_if<1>(&v_);
  }
  constexpr const E& error() const& {
    check_error();
    return *std::get_if<1>(&v_);
  }
  constexpr E&& error() && {
    check_error();
    return std::move(*std::get_if<1>(&v_));
  }

 private:
  constexpr void check_value() const {
    if (!has_value()) detail::bad_expected_access("value() on an error");
  }
  constexpr void check_error() const {
    if (has_value()) detail::bad_expected_access("error() on a value");
  }

  // Built and read by index rather than by type, so T and E may be the same type.
  std::variant<T, E> v_;
};

// A variant cannot hold void, so success is represented by the absence of an error.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr Expected() noexcept = default;
  template <class G>
    requires std::is_constructible_v<E, const G&>
  constexpr Expected(const Unexpected<G>& e) : e_(std::in_place, e.error()) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  constexpr Expected(Unexpected<G>&& e) : e_(std::in_place, std::move(e).error()) {}

  constexpr bool has_value() const noexcept { return !e_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void value() const {
    if (!has_value()) detail::bad_expected_access("value() on an error");
  }

  constexpr E& error() & { return checked(); }
  // The cast lets the const overload share checked(), which modifies nothing; the result is const
  // again on return.
  constexpr const E& error() const& { return const_cast<Expected*>(this)->checked(); }
  constexpr E&& error() && { return std::move(checked()); }

 private:
  constexpr E& checked() {
    if (has_value()) detail::bad_expected_access("error() on a value");
    return *e_;
  }

  // Engaged means failure, so has_value() of the Expected is the negation of this optional's.
  std::optional<E> e_;
};

}  // namespace vexa
