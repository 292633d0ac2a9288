// The submodule `quotarch.util`: the meaning of the small integer codes in ticks and events
// (exchanges, trade and quote conditions), and the two readings of 32-bit trade sequence
// numbers. Constant tables, no state, no lock.

#include <array>
#include <cstdint>
#include <string_view>

#include "binder/binder.h"
#include "binder/convert.h"
#include "module/add.h"
#include "module/steps.h"
#include "util/tables.h"

namespace nb = nanobind;

namespace quotarch::python::util_helpers {
namespace {

// Every entry starts as the opposite of `inside`, then each range, both ends included, is set to
// `inside`. With `inside` false, a listed code reads false and every other code true. The results
// are constexpr, so a range reaching past the last of the N codes stops the build instead of
// writing outside the array.
template <std::size_t N, std::size_t M>
constexpr std::array<bool, N> flags_of(const Range (&set)[M], bool inside) {
  std::array<bool, N> out{};
  for (auto& f : out) f = !inside;
  for (const auto& [lo, hi] : set) {
    for (int c = lo; c <= hi; ++c) out[static_cast<std::size_t>(c)] = inside;
  }
  return out;
}

constexpr auto kIsCancel = flags_of<kTradeConditions.size()>(kCancelCodes, true);
// Built the other way round from the other three: the listed codes are the exceptions, so a
// condition missing from kNoVolumeCodes counts as updating volume.
constexpr auto kUpdatesVolume = flags_of<kTradeConditions.size()>(kNoVolumeCodes, false);
constexpr auto kIsFirm = flags_of<kQuoteConditions.size()>(kFirmCodes, true);
constexpr auto kIsHalted = flags_of<kQuoteConditions.size()>(kHaltedCodes, true);

constexpr bool ascii(std::string_view s) {
  for (char c : s) {
    // The cast matters where char is signed: a byte such as 0xC3 would compare as a negative
    // number and pass for ASCII.
    if (static_cast<unsigned char>(c) > 0x7f) return false;
  }
  return true;
}
// The fields are pointers to members, so one template checks both the Exchange and the Condition
// tables. The fold applies ascii() to each named field of a row and stops at the first failure.
template <class T, std::size_t N, class... F>
constexpr bool all_ascii(const std::array<T, N>& table, F... fields) {
  for (const T& r : table) {
    if (!(ascii(r.*fields) && ...)) return false;
  }
  return true;
}
// text() relies on these three checks. It turns each byte into one character, so a two-byte UTF-8
// letter in a table would come out as two wrong characters.
static_assert(all_ascii(kExchanges, &Exchange::name, &Exchange::symbol));
static_assert(all_ascii(kTradeConditions, &Condition::name, &Condition::description));
static_assert(all_ascii(kQuoteConditions, &Condition::name, &Condition::description));
// A row's position is its code, so a row inserted or dropped earlier in a table shifts all later
// codes. These three spot checks stop the build when such a shift moves their row.
static_assert(kExchanges[77].name == "24XNationalExchange");
static_assert(kTradeConditions[148].name == "EXTENDEDHOURSTRADE");
static_assert(kQuoteConditions[74].name == "RETAIL_QTE");

// Row `code` of a table, or nullptr when the code is outside it.
template <class T, std::size_t N>
const T* row(const std::array<T, N>& table, std::int32_t code) {
  // Valid codes run from 0 to N - 1; code N already gives nullptr. The pointer refers into the
  // table itself, so callers must not free it.
  return code >= 0 && static_cast<std::size_t>(code) < N ? &table[static_cast<std::size_t>(code)]
                                                         : nullptr;
}

// The tables are ASCII, so a new str is a plain copy of the bytes, without UTF-8 decoding.
PyObject* text(std::string_view s) {
  // The length is passed explicitly, so the view needs no terminating zero. The result is a new
  // reference, or nullptr with the exception set when allocation fails.
  return PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, s.data(),
                                   static_cast<Py_ssize_t>(s.size()));
}

// These parameter names are repeated in the signature texts of kFunctions, so a rename has to be
// made in both places.
constexpr std::array<std::string_view, 1> kCode{"code"};
constexpr std::array<std::string_view, 1> kSigned{"signed_value"};
constexpr std::array<std::string_view, 1> kUnsigned{"unsigned_value"};

// A function of one parameter: bound by `D`, converted by `C`, answered by `Answer`.
template <const MethodDescriptor* D, class C, PyObject* (*Answer)(typename C::value_type)>
PyObject* one_arg(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    // One slot is enough because each descriptor used with this template has a single parameter.
    PyObject* a[1];
    // A nullptr result tells Python that an exception is pending, so this return and the next one
    // count on the failed step having set it.
    if (!bind(*D, args, static_cast<std::size_t>(nargs), kwnames, a)) return nullptr;
    auto v = arg_in_range<C>(*D, 0, a[0]);
    if (!v) return nullptr;
    return Answer(*v);
  });
}


// A code outside the table is an ordinary answer here, not an error; an exception comes only from
// a bad argument or a failed allocation.
PyObject* exchange_name(std::int32_t code) {
  const auto* r = row(kExchanges, code);
  return text(r ? r->name : "UNKNOWN");
}
PyObject* exchange_symbol(std::int32_t code) {
  const auto* r = row(kExchanges, code);
  return text(r ? r->symbol : "UNKNOWN");
}
PyObject* condition_name(std::int32_t code) {
  const auto* r = row(kTradeConditions, code);
  return text(r ? r->name : "UNKNOWN");
}
PyObject* condition_description(std::int32_t code) {
  const auto* r = row(kTradeConditions, code);
  return text(r ? r->description : "");
}
PyObject* quote_condition_name(std::int32_t code) {
  const auto* r = row(kQuoteConditions, code);
  return text(r ? r->name : "UNKNOWN");
}
PyObject* quote_condition_description(std::int32_t code) {
  const auto* r = row(kQuoteConditions, code);
  return text(r ? r->description : "");
}
// Uses the same bounds check as the text tables, and a code outside the table answers False. That
// holds for updates_volume too, although unlisted codes inside its table answer True.
template <const auto& Flags>
PyObject* flag(std::int32_t code) {
  const bool* f = row(Flags, code);
  return PyBool_FromLong(f && *f);
}

// The unsigned reading of a signed 32-bit counter, modulo 2^64.
PyObject* signed_to_unsigned(std::int64_t v) {
  // Going unsigned first makes the addition wrap by definition instead of overflowing. For -1 the
  // cast gives 2^64 - 1, and adding 2^32 wraps to 4294967295. Zero and positive values pass
  // through unchanged, even those above 32 bits.
  const auto u = static_cast<std::uint64_t>(v);
  return PyLong_FromUnsignedLongLong(v < 0 ? u + 4294967296ULL : u);
}
// The signed reading of an unsigned 32-bit counter, modulo 2^64.
PyObject* unsigned_to_signed(std::uint64_t v) {
  // Values below 2^31 stay as they are and 2^32 is taken from the rest: 2147483648 becomes
  // -2147483648 and 4294967295 becomes -1, once the wrapped result is read as signed.
  const std::uint64_t r = v < 2147483648ULL ? v : v - 4294967296ULL;
  return PyLong_FromLongLong(static_cast<std::int64_t>(r));
}

// The one name serves as the Python name, the descriptor's suffix and the C++ function that
// answers, so the three cannot drift apart. The descriptor sits at namespace scope because its
// address is a template argument, which needs static storage.
#define QUOTARCH_CODE_FN(name)                                            \
  constexpr MethodDescriptor k_##name{#name, "", kCode, 1};               \
  constexpr auto* f_##name = &one_arg<&k_##name, I32, &name>;

QUOTARCH_CODE_FN(condition_name)
QUOTARCH_CODE_FN(condition_description)
QUOTARCH_CODE_FN(quote_condition_name)
QUOTARCH_CODE_FN(quote_condition_description)
QUOTARCH_CODE_FN(exchange_name)
QUOTARCH_CODE_FN(exchange_symbol)
#undef QUOTARCH_CODE_FN

constexpr MethodDescriptor k_is_cancel{"is_cancel", "", kCode, 1};
// Written out like k_is_cancel, because the answer is an instance of flag<> and there is no
// function of this name for the macro to take.
constexpr MethodDescriptor k_updates_volume{"updates_volume", "", kCode, 1};
constexpr MethodDescriptor k_is_firm{"is_firm", "", kCode, 1};
constexpr MethodDescriptor k_is_halted{"is_halted", "", kCode, 1};
// The sequence pair stays outside the macro as well, since it converts with I64 and U64 where the
// macro fixes I32.
constexpr MethodDescriptor k_signed{"sequence_signed_to_unsigned", "", kSigned, 1};
constexpr MethodDescriptor k_unsigned{"sequence_unsigned_to_signed", "", kUnsigned, 1};

// These flags must match the signature of one_arg: an argument array, its count and a tuple of
// keyword names. Without METH_KEYWORDS Python would call with no kwnames parameter.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// In the order they are added.
PyMethodDef kFunctions[] = {
    {"condition_name", as_method(f_condition_name), kFast, "condition_name(code)\n--\n\n"},
    {"condition_description", as_method(f_condition_description), kFast,
     "condition_description(code)\n--\n\n"},
    {"is_cancel", as_method(&one_arg<&k_is_cancel, I32, &flag<kIsCancel>>), kFast,
     "is_cancel(code)\n--\n\n"},
    {"updates_volume", as_method(&one_arg<&k_updates_volume, I32, &flag<kUpdatesVolume>>),
     kFast, "updates_volume(code)\n--\n\n"},
    {"quote_condition_name", as_method(f_quote_condition_name), kFast,
     "quote_condition_name(code)\n--\n\n"},
    {"quote_condition_description", as_method(f_quote_condition_description), kFast,
     "quote_condition_description(code)\n--\n\n"},
    {"is_firm", as_method(&one_arg<&k_is_firm, I32, &flag<kIsFirm>>), kFast,
     "is_firm(code)\n--\n\n"},
    {"is_halted", as_method(&one_arg<&k_is_halted, I32, &flag<kIsHalted>>), kFast,
     "is_halted(code)\n--\n\n"},
    {"exchange_name", as_method(f_exchange_name), kFast, "exchange_name(code)\n--\n\n"},
    {"exchange_symbol", as_method(f_exchange_symbol), kFast, "exchange_symbol(code)\n--\n\n"},
    {"sequence_signed_to_unsigned", as_method(&one_arg<&k_signed, I64, &signed_to_unsigned>),
     kFast, "sequence_signed_to_unsigned(signed_value)\n--\n\n"},
    {"sequence_unsigned_to_signed", as_method(&one_arg<&k_unsigned, U64, &unsigned_to_signed>),
     kFast, "sequence_unsigned_to_signed(unsigned_value)\n--\n\n"},
};

}  // namespace

void register_(Module& m) {
  nb::object util = nb::steal(PyModule_New("util"));
  // PyModule_New reports failure by nullptr with a Python exception set; python_error carries that
  // exception on as a C++ one.
  if (!util) throw nb::python_error();
#ifdef Py_GIL_DISABLED
  if (PyUnstable_Module_SetGIL(util.ptr(), Py_MOD_GIL_NOT_USED) != 0) throw nb::python_error();
#endif
  // Taken by reference because a Python function object keeps the pointer to its PyMethodDef, so
  // the entry must live as long as the function. The loop covers the whole array, which therefore
  // has no closing null entry.
  for (PyMethodDef& def : kFunctions) add_function(util, &def);
  // The sys.modules entry is what lets `import quotarch.util` succeed, as there is no separate
  // file for the import system to find. The attribute added next serves access through the parent
  // module.
  nb::module_::import_("sys").attr("modules")["quotarch.util"] = util;
  add(m, "util", util);
}

}  // namespace quotarch::python::util_helpers
