// The local Black-Scholes calculator for Python: `all_greeks`, `implied_volatility` and their
// frozen result class `AllGreeks`.

#include <array>
#include <string>

#include "binder/binder.h"
#include "binder/convert.h"
#include "error/text.h"
#include "errors/exceptions.h"
#include "module/add.h"
#include "module/catalogue.h"
#include "module/class_docs_generated.h"
#include "module/steps.h"
#include "vexa/greeks/greeks.h"

namespace quotarch::python {
namespace {

// In the order of the Python attributes (not that of the calculator's result).
struct AllGreeksObject {
  // The designated initializers in `from` must follow this declaration order, so a member moved
  // here has to move there too.
  double value, iv, iv_error, delta, gamma, theta, vega, rho, vanna, charm, vomma, veta, vera,
      speed, zomma, color, ultima, d1, d2, dual_delta, dual_gamma, epsilon, lambda;

  // Copies by name, so the order of the calculator's own result does not matter.
  static AllGreeksObject from(const vexa::greeks::GreeksResult& r) {
    return {.value = r.value,
            .iv = r.iv,
            .iv_error = r.iv_error,
            .delta = r.delta,
            .gamma = r.gamma,
            .theta = r.theta,
            .vega = r.vega,
            .rho = r.rho,
            .vanna = r.vanna,
            .charm = r.charm,
            .vomma = r.vomma,
            .veta = r.veta,
            .vera = r.vera,
            .speed = r.speed,
            .zomma = r.zomma,
            .color = r.color,
            .ultima = r.ultima,
            .d1 = r.d1,
            .d2 = r.d2,
            .dual_delta = r.dual_delta,
            .dual_gamma = r.dual_gamma,
            .epsilon = r.epsilon,
            .lambda = r.lambda};
  }

  static const ClassRow& catalogue_row();
};

using Self = AllGreeksObject;

// Pairs a Python attribute name with the member that holds it, so that one getter can serve the
// whole table.
struct Field {
  const char* name;
  double Self::*member;
};

// A new Greek needs a member, a line in `from`, an entry here and a larger array size. A size
// above the number of entries would leave a null name, and a null name ends the getter table
// early, hiding what follows it.
constexpr std::array<Field, 23> kFields{{
    {"value", &Self::value},
    {"iv", &Self::iv},
    {"iv_error", &Self::iv_error},
    {"delta", &Self::delta},
    {"gamma", &Self::gamma},
    {"theta", &Self::theta},
    {"vega", &Self::vega},
    {"rho", &Self::rho},
    {"vanna", &Self::vanna},
    {"charm", &Self::charm},
    {"vomma", &Self::vomma},
    {"veta", &Self::veta},
    {"vera", &Self::vera},
    {"speed", &Self::speed},
    {"zomma", &Self::zomma},
    {"color", &Self::color},
    {"ultima", &Self::ultima},
    {"d1", &Self::d1},
    {"d2", &Self::d2},
    {"dual_delta", &Self::dual_delta},
    {"dual_gamma", &Self::dual_gamma},
    {"epsilon", &Self::epsilon},
    {"lambda", &Self::lambda},
}};

// `closure` is the `kFields` entry that `make_getset` stored for this attribute. Reading `delta`,
// for example, arrives with `&kFields[3]` and returns the `delta` member as a Python float.
PyObject* get_field(PyObject* self, void* closure) {
  const Field& f = *static_cast<const Field*>(closure);
  return PyFloat_FromDouble(self_of<Self>(self).*f.member);
}

std::array<PyGetSetDef, kFields.size() + 1> make_getset() {
  // One entry longer than `kFields` and zeroed: with 23 fields the loop fills indexes 0 to 22, and
  // index 23 stays null as the end marker that CPython looks for.
  std::array<PyGetSetDef, kFields.size() + 1> out{};
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    // The cast is there only because a closure is a plain `void*`; `get_field` turns it back into
    // a pointer to const and never writes through it. `kFields` has static storage, so the
    // pointers stay valid.
    out[i] = {kFields[i].name, &get_field, nullptr, nullptr,
              const_cast<Field*>(&kFields[i])};
  }
  return out;
}
// Python's attribute descriptors keep pointers into this array, so it has to live as long as the
// class does and must not be a local of `catalogue_row`.
std::array<PyGetSetDef, kFields.size() + 1> g_getset = make_getset();

PyObject* repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const Self& g = self_of<Self>(self);
    std::string out = "AllGreeks(";
    // Only these six are printed, as in `AllGreeks(value=..., iv=..., ...)`; the other fields are
    // reached as attributes.
    const std::pair<const char*, double> shown[] = {{"value", g.value}, {"iv", g.iv},
                                                    {"delta", g.delta}, {"gamma", g.gamma},
                                                    {"theta", g.theta}, {"vega", g.vega}};
    for (std::size_t i = 0; i < std::size(shown); ++i) {
      if (i > 0) out += ", ";
      out += shown[i].first;
      out += '=';
      error::append_plain_float(out, shown[i].second);
    }
    out += ')';
    return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
  });
}

const PyType_Slot kSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&repr)},
    {0, nullptr},
};

// `inputs` relies on this order: indexes 0 to 5 are read as numbers and index 6 as text. Both
// functions share the list, so a change here alters both signatures and must be matched in their
// docstrings.
constexpr std::array<std::string_view, 7> kGreeksParams{
    "spot", "strike", "rate", "div_yield", "tte", "option_price", "right"};
constexpr MethodDescriptor kAllGreeks{"all_greeks", "", kGreeksParams, 7};
constexpr MethodDescriptor kImpliedVolatility{"implied_volatility", "", kGreeksParams, 7};

// `right` borrows the text of the caller's Python string, so an `Inputs` must not be kept beyond
// the call that made it.
struct Inputs {
  double spot, strike, rate, div_yield, tte, option_price;
  std::string_view right;
};

// The six numbers in parameter order, then the right, then the numbers' values; the first
// failure ends it.
std::optional<Inputs> inputs(const MethodDescriptor& d, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  PyObject* a[7];
  if (!bind(d, args, static_cast<std::size_t>(nargs), kwnames, a)) return std::nullopt;
  double x[6];
  for (std::size_t i = 0; i < 6; ++i) {
    // Conversion runs left to right and stops at the first failure: if both `strike` (index 1) and
    // `tte` (index 4) have a wrong type, only `strike` is reported. The descriptor and index
    // identify the parameter.
    auto v = arg<F64>(d, i, a[i]);
    if (!v) return std::nullopt;
    x[i] = *v;
  }
  auto right = arg<Str>(d, 6, a[6]);
  if (!right) return std::nullopt;
  // A number the model cannot price with is a bad argument, not a failed computation.
  if (const auto fault = vexa::greeks::input_fault(x[0], x[1], x[2], x[3], x[4], x[5])) {
    // Format 'r' gives the shortest text that reads back as the same double, and the flag keeps a
    // decimal point, so a spot of 0 is shown as `0.0`. The buffer belongs to this function.
    char* shown = PyOS_double_to_string(fault->value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!shown) return std::nullopt;
    // `%s` needs text that ends in a null character, which these copies guarantee.
    const std::string argument(fault->argument), requirement(fault->requirement);
    PyErr_Format(PyExc_ValueError, "argument '%s': must be %s, got %s", argument.c_str(),
                 requirement.c_str(), shown);
    // `PyErr_Format` has already built its message from `shown`, so the buffer can go now; it must
    // be released with `PyMem_Free`, which matches its allocation.
    PyMem_Free(shown);
    return std::nullopt;
  }
  return Inputs{x[0], x[1], x[2], x[3], x[4], x[5], *right};
}

PyObject* all_greeks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto in = inputs(kAllGreeks, args, nargs, kwnames);
    if (!in) return nullptr;
    auto r = vexa::greeks::all_greeks(in->spot, in->strike, in->rate, in->div_yield, in->tte,
                                      in->option_price, in->right);
    // Bad arguments have already been refused in `inputs`; an error here comes from the calculator
    // itself and is converted to the binding's error type before it is raised.
    if (!r) return raise(Error::from(r.error()));
    return new_instance<Self>(Self::from(*r));
  });
}

PyObject* implied_volatility(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    auto in = inputs(kImpliedVolatility, args, nargs, kwnames);
    if (!in) return nullptr;
    auto r = vexa::greeks::implied_volatility(in->spot, in->strike, in->rate, in->div_yield,
                                              in->tte, in->option_price, in->right);
    if (!r) return raise(Error::from(r.error()));
    // Builds a tuple of two floats, the volatility first and its error second. NaN is an ordinary
    // value here and raises nothing.
    return Py_BuildValue("(dd)", r->first, r->second);
  });
}

// The function object keeps a pointer to this definition, so it needs static storage. CPython
// takes the first docstring line, up to the `--` marker, as the signature that `inspect` shows, so
// its parameter names should match `kGreeksParams`.
PyMethodDef kAllGreeksDef = {
    "all_greeks", as_method(&all_greeks), METH_FASTCALL | METH_KEYWORDS,
    "all_greeks(spot, strike, rate, div_yield, tte, option_price, right)\n--\n\n"
    "Compute all 23 Black-Scholes Greeks + IV in one call.\n\n"
    "Every number must be finite and spot and strike greater than 0, else ValueError.\n"
    "A price no volatility reaches (at or above spot * exp(-div_yield * tte) for a call,\n"
    "strike * exp(-rate * tte) for a put) gives NaN in every field; a price below the\n"
    "intrinsic value gives iv 0 and the relative gap to it in iv_error. With a tte or\n"
    "option_price of 0 or less nothing is solved: iv and iv_error are NaN, and the rest\n"
    "holds the limits at no volatility: the intrinsic value; delta exp(-div_yield * tte)\n"
    "for a call in the money (spot * exp(-div_yield * tte) above strike * exp(-rate * tte)),\n"
    "-exp(-div_yield * tte) for a put in the money, 0 out of the money; dual_delta\n"
    "-exp(-rate * tte) or exp(-rate * tte) in the money, else 0 (tte counts as 0 when it\n"
    "is below); both NaN at the money, where they jump; the other Greeks 0. A price below\n"
    "the intrinsic value (iv 0) gives the same limits."};
PyMethodDef kImpliedVolatilityDef = {
    "implied_volatility", as_method(&implied_volatility), METH_FASTCALL | METH_KEYWORDS,
    "implied_volatility(spot, strike, rate, div_yield, tte, option_price, right)\n--\n\n"
    "Compute implied volatility via bisection.\n\n"
    "Returns (iv, iv_error). Every number must be finite and spot and strike greater\n"
    "than 0, else ValueError. A price no volatility reaches (at or above\n"
    "spot * exp(-div_yield * tte) for a call, strike * exp(-rate * tte) for a put)\n"
    "gives (nan, nan), and so does a tte or option_price of 0 or less (nothing to\n"
    "solve); a price below the intrinsic value gives iv 0 and the relative gap to it\n"
    "in iv_error."};

}  // namespace

// `g_getset` is filled during static initialization, so the row must not be requested from another
// static initializer that could run before it.
const ClassRow& AllGreeksObject::catalogue_row() {
  static const ClassRow row{
      .name = "AllGreeks",
      .module = "quotarch",
      .doc = class_docs::doc("AllGreeks"),
      .ctor = nullptr,
      .getset = g_getset.data(),
      .slots = kSlots,
  };
  return row;
}

void register_generated_utility_functions(Module& m) {
  // `all_greeks` creates its results as instances of this class, so the class is registered
  // together with the functions.
  add_class<AllGreeksObject>(m);
  add_function(m, &kAllGreeksDef);
  add_function(m, &kImpliedVolatilityDef);
}

}  // namespace quotarch::python
