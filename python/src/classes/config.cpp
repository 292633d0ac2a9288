/*
 * Exposes a mutex-guarded configuration to Python as the `Config` class: a table of properties,
 * three static factories, a method that installs a fallback policy, and a repr. A table row pairs
 * a converter type with a field selector, and templates turn that pair into a getter and a setter.
 * A setter converts and checks the Python value before it takes the lock to store it, so a refused
 * value leaves the field as it was. A getter copies the value out under the lock and builds the
 * Python object after the unlock. At static initialisation the table is copied into the getset
 * array that the class row points to.
 */
#include "classes/config.h"

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "auth/creds/credentials.h"
#include "binder/binder.h"
#include "binder/convert.h"
#include "binder/pycompat.h"
#include "classes/fallback_policy.h"
#include "error/text.h"
#include "module/steps.h"

namespace quotarch::python {
namespace {

using Self = ConfigObject;
using config::DirectConfig;
using config::Duration;
using config::ReconnectPolicy;

// The length is passed explicitly, so the view needs no terminating null. Bytes that are not valid
// UTF-8 give null with UnicodeDecodeError set.
PyObject* text(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// How a field goes to Python and back: `Arg` converts the setter's value, `load` reads the
// field into the value the getter returns, `store` writes it.
template <class A>
struct Plain {
  using Arg = A;
  using Value = typename A::value_type;
  template <class F>
  static Value load(const F& f) {
    return static_cast<Value>(f);
  }
  template <class F>
  static void store(F& f, Value v) {
    f = static_cast<F>(v);
  }
};

// `load` returns an owned string, not a view: the getter converts it after the unlock, when
// another thread may already have assigned to the field.
struct Text {
  using Arg = Str;
  using Value = std::string;
  static Value load(const std::string& f) { return f; }
  static void store(std::string& f, std::string_view v) { f.assign(v); }
};

// An optional field, with None for the empty state. The value is cast to the field's own type `F`,
// which may differ from the converter's, so a check that must see the original value has to run
// before `store`.
template <class A>
struct Maybe {
  using Arg = Optional<A>;
  using Value = std::optional<typename A::value_type>;
  template <class F>
  static Value load(const std::optional<F>& f) {
    if (!f) return std::nullopt;
    return static_cast<typename A::value_type>(*f);
  }
  template <class F>
  static void store(std::optional<F>& f, const Value& v) {
    if (v) {
      f = static_cast<F>(*v);
    } else {
      f.reset();
    }
  }
};

// Whole milliseconds of a duration, saturating at the largest u64.
struct Millis {
  using Arg = U64;
  using Value = std::uint64_t;
  static Value load(const Duration& d) {
    // The product is taken in 128 bits because `secs * 1000` can pass the u64 limit. For 2 s and
    // 500,999,999 ns the result is 2000 + 500 = 2500; the part below a millisecond is dropped.
    const config::u128 ms = config::u128{d.secs} * 1000 + d.nanos / 1'000'000;
    return ms > std::numeric_limits<std::uint64_t>::max()
               ? std::numeric_limits<std::uint64_t>::max()
               : static_cast<std::uint64_t>(ms);
  }
  static void store(Duration& d, Value v) { d = Duration::from_millis(v); }
};

// Whole seconds of a duration; a sub-second part is dropped.
struct Seconds {
  using Arg = U64;
  using Value = std::uint64_t;
  static Value load(const Duration& d) { return d.secs; }
  static void store(Duration& d, Value v) { d = Duration::from_secs(v); }
};

PyObject* to_py(const std::string& s) {
  return text(s);
}
// Passing a `const char*` to `to_py` would pick this overload, since pointer to bool is a built-in
// conversion and ranks above constructing a std::string. Text has to arrive as a std::string.
PyObject* to_py(bool v) {
  return PyBool_FromLong(v);
}
PyObject* to_py(std::uint64_t v) {
  return PyLong_FromUnsignedLongLong(v);
}
PyObject* to_py(std::int64_t v) {
  return PyLong_FromLongLong(v);
}
PyObject* to_py(std::uint32_t v) {
  return PyLong_FromUnsignedLong(v);
}
PyObject* to_py(std::uint16_t v) {
  return PyLong_FromLong(v);
}
// The overloads for the wrapped types must stand above this template: built-in types bring no
// argument-dependent lookup, so later overloads would not be found for them.
template <class T>
PyObject* to_py(const std::optional<T>& v) {
  if (!v) Py_RETURN_NONE;
  return to_py(*v);
}

// The values an integer property takes, as its range errors name them: "in {min}..={max}"
// (`max` 0: the largest of the field's type), or a phrase of its own. Every integer property
// takes no negative value.
struct Range {
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  const char* phrase = nullptr;
};
// Both bounds are 0, so the text is built from the field's type alone: "in 0..=4294967295" for a
// u32.
constexpr Range kTypeRange{};
constexpr Range kPortRange{0, 65535};
constexpr Range kLoginTimeoutRange{1000, 600000};
constexpr Range kRingSizeRange{0, 0, "a power of two >= 64"};

// The integer type a setter's argument converts to (inside None for an optional field).
template <class A>
struct IntOf {};
// Only `Int<T>`, bare or inside `Optional`, yields a `type`. For any other argument type the
// `requires` test in int_or_other is false and the plain conversion is used.
template <class T>
struct IntOf<Int<T>> {
  using type = T;
};
template <class A>
struct IntOf<Optional<A>> : IntOf<A> {};

// `T` matters only when the range has neither a phrase nor a maximum. kPortRange gives "in
// 0..=65535" whatever `T` is, so metrics_port, converted as a u32, still names the port limit.
template <class T>
std::string range_text(const Range& r) {
  if (r.phrase != nullptr) return r.phrase;
  const auto max = r.max != 0 ? r.max : static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  return "in " + std::to_string(r.min) + "..=" + std::to_string(max);
}

// The one refusal of a value outside a property's range, whatever the range and whether the
// value fits the field's type: ValueError "{property} must be {range}; got {value}". False, with
// the exception set.
bool refuse_value(const char* property, const std::string& range, std::string_view got) {
  std::string t(property);
  t += " must be ";
  t += range;
  t += "; got ";
  t += got;
  PyErr_SetString(PyExc_ValueError, t.c_str());
  return false;
}

// The constant false lets a check set the exception and return its verdict in one statement.
// Callers with another return type ignore it and return their own failure value.
bool value_error(const std::string& t) {
  PyErr_SetString(PyExc_ValueError, t.c_str());
  return false;
}

// The checks of the validating setters, given the property's name: false with ValueError set.
bool non_negative(const char* property, const std::optional<std::int64_t>& v) {
  // An empty optional is None, which is accepted, and so is 0. A value of -1 fits an i64 and is
  // refused here; an int whose conversion overflows never gets this far and is refused by
  // int_or_other with the range text.
  if (v && *v < 0) {
    return value_error(std::string(property) + " must be non-negative; got " + std::to_string(*v));
  }
  return true;
}

bool ring_size(const char* property, const std::uint64_t& v) {
  // `v & (v - 1)` clears the lowest set bit, so it is 0 only for a power of two or for 0, hence
  // the separate zero test. 256 & 255 is 0 and passes; 96 & 95 is 64 and is refused.
  if (v == 0 || (v & (v - 1)) != 0) {
    return refuse_value(property, kRingSizeRange.phrase, std::to_string(v));
  }
  // Just the powers of two from 1 to 32 are refused here. 33 has already failed the test above and
  // got the message with the full phrase.
  if (v < 64) {
    return value_error(std::string(property) + " must be >= 64; got " + std::to_string(v));
  }
  return true;
}

// A value of the field's type within the property's range `R`.
template <const Range* R>
bool within(const char* property, const std::uint64_t& v) {
  // Both ends are included: 1000 and 600000 pass as login timeouts, 999 does not. A `max` of 0 is
  // compared as it stands here; only range_text reads it as the type's largest, so a range used
  // with this check needs a real upper bound.
  if (v >= R->min && v <= R->max) return true;
  return refuse_value(property, range_text<std::uint64_t>(*R), std::to_string(v));
}
template <const Range* R>
bool within_if_set(const char* property, const std::optional<std::uint32_t>& v) {
  // None passes. 70000 fits the u32 the argument converts to, so it is this check that refuses it:
  // "metrics_port must be in 0..=65535; got 70000".
  return !v || within<R>(property, *v);
}

// The value assigned to `property` as the setter's argument type. An int property takes no bool
// (True is not 1 here), and an int that the field's type cannot hold is refused as any value
// outside the property's range `range` is. A TypeError names the property, which is what the
// caller assigned to.
template <class Arg>
std::optional<typename Arg::value_type> int_or_other(const char* property, const Range& range,
                                                     PyObject* value) {
  if constexpr (requires { typename IntOf<Arg>::type; }) {
    using T = typename IntOf<Arg>::type;
    // Python's bool is a subclass of int, so this test has to come before the conversion, which
    // could otherwise take True for a number.
    if (PyBool_Check(value)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': a bool is not taken as an integer", property);
      return std::nullopt;
    }
    auto v = arg<Arg>(property, value);
    // `v` is tested first because PyErr_ExceptionMatches may be called only while an exception is
    // set. An error other than OverflowError, such as a wrong type, goes to the caller unchanged
    // as an empty result.
    if (v || !PyErr_ExceptionMatches(PyExc_OverflowError)) return v;
    // An int the type cannot hold: its digits (a number too long to show keeps the
    // conversion's own error).
    PyObject* original = take_exception();
    // The pending exception was taken off first because PyObject_Str must not run with one set. It
    // can fail too: Python limits how many digits it converts to text.
    PyObject* shown = PyObject_Str(value);
    Py_ssize_t n = 0;
    const char* digits = shown ? PyUnicode_AsUTF8AndSize(shown, &n) : nullptr;
    // The failure to show the number is cleared and the conversion's own error put back, so the
    // caller sees the first problem and not the second. `original` is handed on here, while the
    // path below releases it.
    if (!digits) {
      Py_XDECREF(shown);
      PyErr_Clear();
      restore_exception(original);
      return std::nullopt;
    }
    Py_DECREF(original);
    // `digits` points into the buffer of `shown`, so `shown` is released only after the message is
    // built. Assigning 70000 to hadrim_port, a u16, ends here with "hadrim_port must be in
    // 0..=65535; got 70000" if its conversion reports an overflow.
    refuse_value(property, range_text<T>(range),
                 std::string_view(digits, static_cast<std::size_t>(n)));
    Py_DECREF(shown);
    return std::nullopt;
  } else {
    (void)range;
    return arg<Arg>(property, value);
  }
}

// One property: the getter and the setter (either may be absent).
struct Property {
  // Also passed to the setter as its closure and kept by the type's descriptors, so the string
  // must live as long as the type. The table uses literals.
  const char* name;
  getter get;
  // Null makes the attribute read-only: Python itself then raises AttributeError on assignment.
  setter set;
  const char* doc;
};

template <class Conv, auto Field>
PyObject* get_field(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    Self& s = self_of<Self>(self);
    typename Conv::Value v;
    {
      // The inner block ends the lock before to_py runs. `v` is a copy, so an assignment by
      // another thread after the unlock does not affect the value being converted.
      std::lock_guard lock(s.mutex);
      v = Conv::load(Field(s.config));
    }
    return to_py(v);
  });
}

// Python calls a setter with a null value for `del config.name`. Each setter tests for that before
// anything else, since the conversion needs a real object.
int no_deleter() {
  PyErr_SetString(PyExc_AttributeError, "property has no deleter");
  return -1;
}

// The value assigned as the setter's argument type: a wrong type or a value out of the range
// `R` is refused naming the property (`closure`, its name).
template <class Conv, const Range* R>
std::optional<typename Conv::Arg::value_type> setter_arg(PyObject* value, void* closure) {
  return int_or_other<typename Conv::Arg>(static_cast<const char*>(closure), *R, value);
}

// The setter of field `Field`, with an optional check and the property's range, which the check
// (if any) and the type's own limits share.
template <class Conv, auto Field, auto Valid = nullptr, const Range* R = &kTypeRange>
int set_field(PyObject* self, PyObject* value, void* closure) {
  if (!value) return no_deleter();
  return guarded([&]() -> int {
    // For an optional field there are two layers: the outer optional is empty when the conversion
    // failed, the inner one when the caller assigned None. `decode_threads = None` therefore
    // passes the test below and resets the field.
    auto v = setter_arg<Conv, R>(value, closure);
    if (!v) return -1;
    if constexpr (Valid != nullptr) {
      // The check sees the converted value before `store` casts it to the field's type, so a
      // negative i64 is refused before it could wrap in an unsigned field.
      if (!Valid(static_cast<const char*>(closure), *v)) return -1;
    }
    Self& s = self_of<Self>(self);
    std::lock_guard lock(s.mutex);
    Conv::store(Field(s.config), *v);
    return 0;
  });
}

// The three budgets of the automatic reconnect policy are written only while it is in force;
// under another policy, which would never read it, the value is refused rather than dropped.
template <class Conv, auto Field>
int set_auto_field(PyObject* self, PyObject* value, void* closure) {
  if (!value) return no_deleter();
  return guarded([&]() -> int {
    // The value is converted before the policy is looked at, so a wrong type is reported as such
    // even when the policy would refuse the assignment anyway.
    auto v = setter_arg<Conv, &kTypeRange>(value, closure);
    if (!v) return -1;
    Self& s = self_of<Self>(self);
    std::string_view policy;  // the policy in force when it is not the automatic one
    {
      std::lock_guard lock(s.mutex);
      // The test and the store share one hold of the lock. `a` points into the variant and would
      // dangle if another thread replaced the policy in between.
      if (auto* a = std::get_if<ReconnectPolicy::Auto>(&s.config.reconnect_policy.value)) {
        Conv::store(Field(*a), *v);
        return 0;
      }
      policy = s.config.reconnect_policy.name();  // a constant text
    }
    const std::string property(static_cast<const char*>(closure));
    value_error(property + " is read only by the \"auto\" reconnect policy, and the policy is \"" +
                std::string(policy) + "\": set reconnect_policy to \"auto\" first, then " +
                property);
    return -1;
  });
}

// Their getters: the value in force under the automatic policy, None under another.
template <class Conv, auto Field>
PyObject* get_auto_field(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    Self& s = self_of<Self>(self);
    // Stays empty unless the automatic policy is found below, and an empty optional becomes None
    // in to_py.
    std::optional<typename Conv::Value> v;
    {
      std::lock_guard lock(s.mutex);
      if (auto* a = std::get_if<ReconnectPolicy::Auto>(&s.config.reconnect_policy.value)) {
        v = Conv::load(Field(*a));
      }
    }
    return to_py(v);
  });
}

PyObject* get_reconnect_policy(PyObject* self, void*) {
  Self& s = self_of<Self>(self);
  std::string_view name;
  {
    std::lock_guard lock(s.mutex);
    name = s.config.reconnect_policy.name();  // a constant text
  }
  return text(name);
}

int set_reconnect_policy(PyObject* self, PyObject* value, void* closure) {
  if (!value) return no_deleter();
  return guarded([&]() -> int {
    auto v = arg<Str>(static_cast<const char*>(closure), value);
    if (!v) return -1;
    // Matching ignores case, so "AUTO" selects the automatic policy. The error for an unknown name
    // shows the lowered text, not the caller's spelling.
    const std::string lower = auth::creds::to_lower_full(*v);
    ReconnectPolicy policy{ReconnectPolicy::Manual{}};
    if (lower == "auto") {
      policy.value = ReconnectPolicy::Auto{};
    } else if (lower == "manual") {
      policy.value = ReconnectPolicy::Manual{};
    } else {
      value_error("unknown reconnect_policy: " + error::quoted(lower) +
                  " (expected \"auto\" or \"manual\")");
      return -1;
    }
    Self& s = self_of<Self>(self);
    // Declared before the lock's block so that the replaced policy outlives the lock; it is an
    // optional because there is nothing to hold until the exchange.
    std::optional<ReconnectPolicy> old;
    {
      std::lock_guard lock(s.mutex);
      // Selecting either policy also puts the automatic budgets back to their defaults.
      old.emplace(std::exchange(s.config.reconnect_policy, std::move(policy)));
    }
    return 0;  // `old` (a custom policy's function) is released outside the lock
  });
}

PyObject* get_fallback_variant(PyObject* self, void*) {
  Self& s = self_of<Self>(self);
  bool disabled;
  {
    std::lock_guard lock(s.mutex);
    disabled = s.config.fallback.is_disabled();
  }
  // Any policy that is not the disabled one reads as "RestAlways".
  return text(disabled ? "Disabled" : "RestAlways");
}

// Field selectors.
#define QUOTARCH_FIELD(expr) +[](DirectConfig& c) -> auto& { return expr; }
// The unary plus turns a captureless lambda into a plain function pointer, which can serve as an
// `auto` template argument. `auto&` returns the field itself and not a copy, so one selector
// serves both `load` and `store`.
#define QUOTARCH_AUTO_FIELD(expr) +[](ReconnectPolicy::Auto& a) -> auto& { return expr; }

// A row with a bounded range may name it twice: in the check, for values that fit the type, and as
// `R`, for ints that do not. The two must agree, or one property would report two different
// ranges.
template <class Conv, auto Field, auto Valid = nullptr, const Range* R = &kTypeRange>
constexpr Property rw(const char* name, const char* doc) {
  return {name, &get_field<Conv, Field>, &set_field<Conv, Field, Valid, R>, doc};
}

// There is no check or range to pass: these fields accept whatever their integer type holds.
template <class Conv, auto Field>
constexpr Property rw_auto(const char* name, const char* doc) {
  return {name, &get_auto_field<Conv, Field>, &set_auto_field<Conv, Field>, doc};
}

// Reading a duration property and assigning the result back can change the field. With `Seconds`,
// a backoff of 1.5 s reads as 1, and assigning that 1 stores exactly 1 s; `Millis` loses the part
// below a millisecond in the same way.
const Property kProperties[] = {
    rw<Text, QUOTARCH_FIELD(c.hadrim.host)>(
        "hadrim_host", "Host name of the historical server. Default: the production server."),
    rw<Plain<U16>, QUOTARCH_FIELD(c.hadrim.port)>(
        "hadrim_port", "Port of the historical server (0..65535). Default: 443."),
    rw<Text, QUOTARCH_FIELD(c.auth.galdor_url)>(
        "galdor_url", "URL the login is posted to. Default: the production login endpoint."),
    rw<Text, QUOTARCH_FIELD(c.auth.client_type)>(
        "client_type", "Client identifier sent with every historical request."),
    rw<Plain<U64>, QUOTARCH_FIELD(c.hadrim.concurrent_requests)>(
        "concurrent_requests",
        "Channels and concurrent historical requests; 0 takes the count from the account's "
        "subscription tier. Default: 0."),
    rw<Plain<U64>, QUOTARCH_FIELD(c.hadrim.decoder_ring_size), &ring_size, &kRingSizeRange>(
        "decoder_ring_size",
        "Slots of each decode ring; a power of two, at least 64 (ValueError otherwise). "
        "Default: 256."),
    rw<Plain<U64>, QUOTARCH_FIELD(c.hadrim.warn_on_buffered_threshold_bytes)>(
        "warn_on_buffered_threshold_bytes",
        "A buffered response above this many bytes logs a warning; 0 disables it. Default: "
        "104857600 (100 MiB)."),
    rw<Maybe<I64>, QUOTARCH_FIELD(c.decode_threads), &non_negative>(
        "decode_threads",
        "Decode threads, or None to size them at connect (ValueError when negative). "
        "Default: None."),
    rw<Maybe<I64>, QUOTARCH_FIELD(c.decode_queue_depth), &non_negative>(
        "decode_queue_depth",
        "Depth of the decode queue, or None to size it at connect (ValueError when negative). "
        "Default: None."),
    rw<Maybe<U64>, QUOTARCH_FIELD(c.runtime_worker_threads)>(
        "runtime_worker_threads",
        "Kept and reported back; the shared runtime is sized at import and does not read it. "
        "Default: None."),
    rw<Millis, QUOTARCH_FIELD(c.retry.initial_delay)>(
        "retry_initial_delay_ms",
        "Delay before the first retry of a historical request, in ms. Default: 250."),
    rw<Millis, QUOTARCH_FIELD(c.retry.max_delay)>(
        "retry_max_delay_ms", "Longest delay between retries, in ms. Default: 30000."),
    rw<Plain<U32>, QUOTARCH_FIELD(c.retry.max_attempts)>(
        "retry_max_attempts", "Attempts of a historical request. Default: 5."),
    rw<Plain<Bool>, QUOTARCH_FIELD(c.retry.jitter)>(
        "retry_jitter", "Whether retry delays are randomised. Default: True."),
    rw<Plain<U32>, QUOTARCH_FIELD(c.flatfiles.max_attempts)>(
        "flatfiles_max_attempts", "Attempts of a flat-file download. Default: 3."),
    rw<Seconds, QUOTARCH_FIELD(c.flatfiles.initial_backoff)>(
        "flatfiles_initial_backoff_secs",
        "Delay before the first flat-file retry, in whole seconds. Default: 1."),
    rw<Seconds, QUOTARCH_FIELD(c.flatfiles.max_backoff)>(
        "flatfiles_max_backoff_secs",
        "Longest delay between flat-file retries, in whole seconds. Default: 4."),
    rw<Maybe<U32>, QUOTARCH_FIELD(c.metrics.port), &within_if_set<&kPortRange>,
       &kPortRange>(
        "metrics_port",
        "Port for a metrics exporter, or None; none is built in, so a set port only logs a "
        "warning at connect (ValueError outside 0..65535). Default: None."),
    rw<Plain<Bool>, QUOTARCH_FIELD(c.strevo.derive_ohlcvc)>(
        "derive_ohlcvc", "Whether streaming derives OHLCVC bars from trades. Default: True."),
    rw<Plain<U64>, QUOTARCH_FIELD(c.strevo.login_timeout_ms), &within<&kLoginTimeoutRange>,
       &kLoginTimeoutRange>(
        "strevo_login_timeout_ms",
        "The total bound of a streaming login, from the connect and the TLS handshake to the "
        "server's answer, in ms (1000..600000, ValueError otherwise); a login after a reconnect "
        "has it too. Each read "
        "within it is still bounded by the socket's read timeout. Default: 30000."),
    rw<Plain<U64>, QUOTARCH_FIELD(c.reconnect_wait_ms)>(
        "reconnect_wait_ms", "Wait before a streaming reconnect, in ms. Default: 2000."),
    rw<Plain<U64>, QUOTARCH_FIELD(c.reconnect_wait_rate_limited_ms)>(
        "reconnect_wait_rate_limited_ms",
        "Wait before a streaming reconnect after a too-many-requests refusal, in ms. "
        "Default: 130000."),
    {"reconnect_policy", &get_reconnect_policy, &set_reconnect_policy,
     "Streaming reconnect policy: \"auto\" or \"manual\" (\"custom\" when the core installed "
     "one). Setting it resets the automatic budgets and window to their defaults, so set it "
     "first (ValueError for another text). Default: \"auto\"."},
    rw_auto<Plain<U32>, QUOTARCH_AUTO_FIELD(a.limits.max_attempts)>(
        "reconnect_max_attempts",
        "Automatic reconnect attempts after transient failures; written and read only while "
        "the policy is \"auto\" (under another policy setting it raises ValueError, and it "
        "reads None). Default: 3."),
    rw_auto<Plain<U32>, QUOTARCH_AUTO_FIELD(a.limits.max_rate_limited_attempts)>(
        "reconnect_max_rate_limited_attempts",
        "Automatic reconnect attempts after too-many-requests refusals; written and read only "
        "while the policy is \"auto\" (under another policy setting it raises ValueError, and "
        "it reads None). Default: 100."),
    rw_auto<Seconds, QUOTARCH_AUTO_FIELD(a.stable_window)>(
        "reconnect_stable_window_secs",
        "Seconds connected after which the reconnect counters start again; written and read "
        "only while the policy is \"auto\" (under another policy setting it raises ValueError, "
        "and it reads None). Default: 60."),
    {"fallback_variant", &get_fallback_variant, nullptr,
     "Read-only. \"Disabled\" or \"RestAlways\": the REST routing policy in place."},
};
// Adding or removing a row stops the build until this count is changed with it.
static_assert(std::size(kProperties) == 27);

#undef QUOTARCH_FIELD
#undef QUOTARCH_AUTO_FIELD

// The extra element stays zeroed: Python walks the array until it meets an entry with a null name.
std::array<PyGetSetDef, std::size(kProperties) + 1> make_getset() {
  std::array<PyGetSetDef, std::size(kProperties) + 1> out{};
  for (std::size_t i = 0; i < std::size(kProperties); ++i) {
    const Property& p = kProperties[i];
    // The closure is the property's name, which the setters' errors give.
    out[i] = {p.name, p.get, p.set, p.doc, const_cast<char*>(p.name)};
  }
  return out;
}

// Filled during static initialisation, after kProperties, which must stay above it in this unit.
// Python's descriptors keep pointers to these entries, so the array has static storage and must
// not be rebuilt once the type exists.
std::array<PyGetSetDef, std::size(kProperties) + 1> g_getset = make_getset();

constexpr MethodDescriptor kPreset{"production", "Config", {}, 0};

template <DirectConfig (*Make)(), const char* Name>
PyObject* preset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // The descriptor is copied so that each factory binds under its own name while sharing one
    // empty parameter list.
    MethodDescriptor d = kPreset;
    d.name = Name;
    // No parameters means no values to hand back, hence the null output array.
    if (!bind(d, args, static_cast<std::size_t>(nargs), kwnames, nullptr)) return nullptr;
    // `Make` returns by value, so each call yields an independent configuration; changing one
    // leaves the others alone.
    return new_instance<Self>(Make());
  });
}
// Named arrays are needed because a string literal cannot be a template argument.
constexpr char kProduction[] = "production";
constexpr char kDev[] = "dev";
constexpr char kStage[] = "stage";

constexpr std::array<std::string_view, 1> kFallbackParams{"policy"};
constexpr MethodDescriptor kWithRestFallback{"with_rest_fallback", "Config", kFallbackParams, 1};

// Changes this object in place and returns None, so calls cannot be chained.
PyObject* with_rest_fallback(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind(kWithRestFallback, args, static_cast<std::size_t>(nargs), kwnames, a)) {
      return nullptr;
    }
    auto policy = arg<InstanceOf<fallback::FallbackPolicyObject>>(kWithRestFallback, 0, a[0]);
    if (!policy) return nullptr;
    config::FallbackPolicy copy = (*policy)->policy;
    // Declared before the lock's block so that the replaced policy is destroyed after the unlock.
    // The copy above is likewise made before the lock, which leaves just two moves under it.
    config::FallbackPolicy old;
    Self& s = self_of<Self>(self);
    {
      std::lock_guard lock(s.mutex);
      old = std::exchange(s.config.fallback, std::move(copy));
    }
    Py_RETURN_NONE;
  });
}

PyObject* repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    Self& s = self_of<Self>(self);
    std::string out = "Config(hadrim=";
    {
      // Host, port and host count are read under one hold of the lock, so the text never mixes two
      // states. Port 443 and two streaming hosts give "Config(hadrim=<host>:443, strevo_hosts=2)".
      std::lock_guard lock(s.mutex);
      out += s.config.hadrim.host;
      out += ':';
      out += std::to_string(s.config.hadrim.port);
      out += ", strevo_hosts=";
      out += std::to_string(s.config.strevo.hosts.size());
    }
    out += ')';
    return text(out);
  });
}

// In each doc string the part before "--" is the signature Python shows as `__text_signature__`.
// METH_STATIC functions get null as their first argument, which `preset` ignores.
PyMethodDef kMethods[] = {
    {"production", as_method(&preset<&DirectConfig::production, kProduction>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "production()\n--\n\nProduction configuration (Vantrel NJ datacenter)."},
    {"dev", as_method(&preset<&DirectConfig::dev, kDev>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "dev()\n--\n\nDev streaming configuration (port 20200, infinite historical replay)."},
    {"stage", as_method(&preset<&DirectConfig::stage, kStage>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "stage()\n--\n\nStage streaming configuration (port 20100, testing, unstable)."},
    {"with_rest_fallback", as_method(&with_rest_fallback), METH_FASTCALL | METH_KEYWORDS,
     "with_rest_fallback($self, policy)\n--\n\n"
     "Installs a REST-routing policy for the historical-quote endpoints. The default is "
     "`FallbackPolicy.disabled()`: every request over gRPC. The policy value is cloned into "
     "the configuration, so later reuse of the Python object is independent."},
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot kSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {0, nullptr},
};

}  // namespace

// No constructor is given: the instances made here come from the static factories. The row holds
// only pointers, so the tables it names must have static storage.
const ClassRow& ConfigObject::catalogue_row() {
  static const ClassRow row{
      .name = "Config",
      .module = "quotarch",
      .doc = nullptr,
      .ctor = nullptr,
      .methods = kMethods,
      .getset = g_getset.data(),
      .slots = kSlots,
  };
  return row;
}

void register_config(Module& m) {
  add_class<ConfigObject>(m);
}

}  // namespace quotarch::python
