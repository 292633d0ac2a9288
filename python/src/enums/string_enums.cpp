// The string enumerations: one generic class shape, one row per enumeration. A member holds
// one constant text, its value; members are the only instances and are class attributes.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "binder/binder.h"
#include "common/siphash13.h"
#include "module/catalogue.h"
#include "module/steps.h"

namespace quotarch::python {
namespace {

// Turns constant tables into Python classes by instantiating `StringEnum` once for each index of
// `kEnums`. `register_string_enums` expands the indexes, `catalogue_row` describes the class for
// one index, and `install_members` creates its members as class attributes. An instance carries
// nothing but a view of its value, and text, repr, hash and equality are all computed from that
// view, which keeps equal members hashing equally.
struct Member {
  const char* name;
  std::string_view value;
};

struct EnumRow {
  const char* name;
  std::span<const Member> members;
};

constexpr Member kRight[] = {{"CALL", "call"}, {"PUT", "put"}, {"BOTH", "both"}};
constexpr Member kVenue[] = {{"NQB", "nqb"}, {"UTP_CTA", "utp_cta"}};
// Values such as `10ms` start with a digit and cannot be written as Python attributes, so the
// names put the unit first: `Interval.MS_10` has the value `10ms`.
constexpr Member kInterval[] = {
    {"TICK", "tick"}, {"MS_10", "10ms"}, {"MS_100", "100ms"}, {"MS_500", "500ms"},
    {"S_1", "1s"},    {"S_5", "5s"},     {"S_10", "10s"},     {"S_15", "15s"},
    {"S_30", "30s"},  {"M_1", "1m"},     {"M_5", "5m"},       {"M_10", "10m"},
    {"M_15", "15m"},  {"M_30", "30m"},   {"H_1", "1h"},
};
constexpr Member kRateType[] = {
    {"SOFR", "sofr"},
    {"TREASURY_M1", "treasury_m1"},
    {"TREASURY_M3", "treasury_m3"},
    {"TREASURY_M6", "treasury_m6"},
    {"TREASURY_Y1", "treasury_y1"},
    {"TREASURY_Y2", "treasury_y2"},
    {"TREASURY_Y3", "treasury_y3"},
    {"TREASURY_Y5", "treasury_y5"},
    {"TREASURY_Y7", "treasury_y7"},
    {"TREASURY_Y10", "treasury_y10"},
    {"TREASURY_Y20", "treasury_y20"},
    {"TREASURY_Y30", "treasury_y30"},
};
constexpr Member kRequestType[] = {
    {"TRADE", "trade"}, {"QUOTE", "quote"}, {"EOD", "eod"}, {"OHLC", "ohlc"}};
constexpr Member kVersion[] = {{"LATEST", "latest"}, {"V1", "1"}};

// In registration order.
constexpr std::array<EnumRow, 6> kEnums{{
    {"Right", kRight},
    {"Venue", kVenue},
    {"Interval", kInterval},
    {"RateType", kRateType},
    {"RequestType", kRequestType},
    {"Version", kVersion},
}};

PyObject* text(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// The same in every process whatever the interpreter's hash seed: SipHash-1-3 with zero keys
// over the value's bytes and a closing 0xFF.
Py_hash_t member_hash(std::string_view value) {
  std::uint8_t small[64];
  std::vector<std::uint8_t> large;
  std::uint8_t* buf = small;
  // One byte is reserved for the closing 0xFF: a value of 63 bytes still fits the stack buffer,
  // one of 64 needs 65 and goes to the vector. `treasury_y30` has 12 bytes, so 13 are hashed.
  if (value.size() + 1 > sizeof small) {
    large.resize(value.size() + 1);
    buf = large.data();
  }
  std::copy(value.begin(), value.end(), buf);
  buf[value.size()] = 0xff;
  const auto h = static_cast<std::int64_t>(siphash13({buf, value.size() + 1}));
  // Python reserves -1 as the error result of a hash function, so a computed -1 becomes -2.
  return h == -1 || h == -2 ? -2 : static_cast<Py_hash_t>(h);
}

// `R` is an index into `kEnums`. Each index gives a distinct C++ type and so a distinct Python
// class, which is how `instance_of` tells a `Right` from a `Venue`.
template <std::size_t R>
struct StringEnum {
  // Points into the string literals of the tables, which live as long as the process; a view of
  // temporary text would dangle.
  std::string_view value;

  static const ClassRow& catalogue_row();

  static StringEnum& of(PyObject* self) { return self_of<StringEnum>(self); }

  static PyObject* get_value(PyObject* self, void*) { return text(of(self).value); }
  static PyObject* str(PyObject* self) { return text(of(self).value); }
  static PyObject* repr(PyObject* self) {
    // The part after the dot is the value, not the member name: `Interval.MS_10` prints as
    // `Interval.10ms` and `Version.V1` as `Version.1`.
    std::string out = kEnums[R].name;
    out.push_back('.');
    out.append(of(self).value);
    return text(out);
  }
  static Py_hash_t hash(PyObject* self) { return member_hash(of(self).value); }
  static PyObject* richcompare(PyObject* self, PyObject* other, int op) {
    // Ordering operators and operands of another class get NotImplemented, which leaves the answer
    // to Python: `Right.CALL == "call"` is False and `Right.CALL < Right.PUT` raises TypeError. A
    // failure inside the type check is passed on instead.
    if ((op != Py_EQ && op != Py_NE) || !instance_of<StringEnum>(other)) {
      if (PyErr_Occurred()) return nullptr;
      Py_RETURN_NOTIMPLEMENTED;
    }
    const bool equal = of(self).value == of(other).value;
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
  }

  // Runs as the `class_attrs` hook because the members are instances of the class itself, so the
  // type must exist before they can be made.
  static bool install_members(PyObject* type) {
    for (const Member& m : kEnums[R].members) {
      if (!set_class_attr(type, m.name, new_instance<StringEnum>(StringEnum{m.value}))) {
        return false;
      }
    }
    return true;
  }

  // The null setter makes `value` read-only.
  static inline PyGetSetDef getset[] = {
      {"value", &get_value, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  // The hash slot must stay beside the comparison slot: Python makes a type that defines
  // comparison without a hash unhashable.
  static inline const PyType_Slot slots[] = {
      {Py_tp_str, reinterpret_cast<void*>(&str)},
      {Py_tp_repr, reinterpret_cast<void*>(&repr)},
      {Py_tp_hash, reinterpret_cast<void*>(&hash)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&richcompare)},
      {0, nullptr},
  };
};

template <std::size_t R>
const ClassRow& StringEnum<R>::catalogue_row() {
  static const ClassRow row{
      .name = kEnums[R].name,
      .module = "quotarch",
      .doc = nullptr,
      .ctor = nullptr,
      .getset = getset,
      .slots = slots,
      .class_attrs = &install_members,
  };
  return row;
}

// A fold over the comma operator runs left to right, so classes are registered in table order,
// `Right` first and `Version` last.
template <std::size_t... R>
void add_all(Module& m, std::index_sequence<R...>) {
  (add_class<StringEnum<R>>(m), ...);
}

}  // namespace

void register_string_enums(Module& m) {
  add_all(m, std::make_index_sequence<kEnums.size()>());
}

}  // namespace quotarch::python
