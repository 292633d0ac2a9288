/*
 * Carries out the Python calls on request builders, driven by a RowInfo that supplies an
 * endpoint's names, kinds and functions. make_builder converts the required arguments into a fresh
 * slot vector, set_value later replaces single slots, and run passes a copy of them to the row's
 * list or stream function. Setters and runs meet at the borrow word, where a conflicting call
 * raises RuntimeError at once instead of waiting. Arguments are bound before the receiver is
 * checked, so a call wrong in both reports the argument error.
 */
#include "builders/builder.h"

#include <array>
#include <string>

#include "binder/binder.h"
#include "binder/convert.h"
#include "client/client_object.h"

namespace quotarch::python::builders {
namespace {

constexpr std::array<std::string_view, 1> kValue{"value"};
constexpr std::array<std::string_view, 1> kHandler{"handler"};
// Size of the stack array make_builder binds into, so a row's `required` must not exceed it.
constexpr std::size_t kMaxParams = 16;

void already_borrowed() {
  PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
}

// The receiver (the first argument) as the row's state, after the call's own arguments were
// bound; nullptr with TypeError "'{}' object is not an instance of '{}'".
BuilderState* receiver_of(const RowInfo& row, PyObject* const* args, std::size_t nargs) {
  PyObject* receiver = nargs > 0 ? args[0] : Py_None;
  BuilderState* self = nargs > 0 ? row.state_of(receiver) : nullptr;
  // An exception already set by state_of is kept rather than replaced by the TypeError. A call
  // without a receiver is reported as if it were None.
  if (!self && !PyErr_Occurred()) not_an_instance(receiver, row.class_name);
  return self;
}

std::size_t positional(Py_ssize_t nargsf) {
  // The raw count may carry the vectorcall offset flag in its top bit, which this macro masks off.
  return static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
}

// The call's arguments after the receiver.
bool bind_rest(const MethodDescriptor& d, PyObject* const* args, std::size_t nargs,
               PyObject* kwnames, PyObject** out) {
  // Keyword values follow the positional ones in the same array, so moving the start and the count
  // by one keeps them aligned: for [self, v] with one positional and the keyword `value`, bind
  // sees no positionals and finds v at index 0. With nargs at 0 nothing is shifted, since the
  // unsigned count would wrap.
  return bind(d, nargs > 0 ? args + 1 : args, nargs > 0 ? nargs - 1 : 0, kwnames, out);
}

// `held` makes release() harmless to repeat, so run can release early and the destructor then does
// nothing. A second decrement from 0 would wrap to all ones, which is kExclusive, and lock the
// builder.
struct Shared {
  BorrowWord& word;
  bool held = true;
  void release() noexcept {
    if (held) word.release_shared();
    held = false;
  }
  ~Shared() { release(); }
};

const char* run_name(Run form) {
  switch (form) {
    case Run::List: return "list";
    case Run::ListAsync: return "list_async";
    case Run::Stream: return "stream";
    case Run::StreamAsync: return "stream_async";
  }
  return "";
}

}  // namespace

BuilderState::BuilderState(std::shared_ptr<quotarch::client::QuotarchClient> c,
                           std::vector<Value> v)
    : client(std::move(c)), values(std::move(v)) {}

BuilderState::~BuilderState() {
  // Must see the client before the next line gives the handle away.
  made_in.keep_if_foreign(client);
  drop_detached(std::move(client));
}

PyObject* set_value(const RowInfo& row, std::size_t slot, PyObject* const* args,
                    Py_ssize_t nargsf, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const std::size_t nargs = positional(nargsf);
    const MethodDescriptor d{row.params[slot], row.class_name, kValue, 1};
    PyObject* value[1];
    if (!bind_rest(d, args, nargs, kwnames, value)) return nullptr;
    BuilderState* self = receiver_of(row, args, nargs);
    if (!self) return nullptr;
    if (!self->borrow.try_exclusive()) {
      already_borrowed();
      return nullptr;
    }
    // Frees the word on each way out, including a failed conversion or a C++ exception.
    struct Exclusive {
      BorrowWord& word;
      ~Exclusive() { word.release_exclusive(); }
    } held{self->borrow};
    // Converted with the word held: Python code the conversion calls finds the builder taken.
    Value v;
    if (!client::coerce(row.kinds[slot], value[0], v)) {
      name_type_error("value");
      return nullptr;
    }
    // Reached only after a successful conversion, so a refused value leaves the old one in place.
    self->values[slot] = std::move(v);
    // Returns the builder itself as a new reference, which lets setters be chained.
    return Py_NewRef(args[0]);
  });
}

PyObject* run(const RowInfo& row, Run form, PyObject* const* args, Py_ssize_t nargsf,
              PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const std::size_t nargs = positional(nargsf);
    const bool streams = form == Run::Stream || form == Run::StreamAsync;
    const MethodDescriptor d =
        streams ? MethodDescriptor{run_name(form), row.class_name, kHandler, 1}
                : MethodDescriptor{run_name(form), row.class_name, {}, 0};
    PyObject* handler[1] = {nullptr};
    if (!bind_rest(d, args, nargs, kwnames, handler)) return nullptr;
    BuilderState* self = receiver_of(row, args, nargs);
    if (!self) return nullptr;
    if (!self->made_in.check("builder")) return nullptr;
    if (!self->borrow.try_shared()) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return nullptr;
    }
    // The blocking forms hold this until they return, so a setter called meanwhile, for instance
    // from the stream handler, gets "Already borrowed", while further runs can still share the
    // word.
    Shared held{self->borrow};
    std::vector<Value> copy = self->values;
    const Historical client = self->client->historical();
    const bool async_form = form == Run::ListAsync || form == Run::StreamAsync;
    if (async_form) held.release();  // the request runs on its own copy
    // Needs a row whose `stream` is not null, so the stream methods belong only on endpoints that
    // stream.
    if (streams) return row.stream(client, copy.data(), handler[0], async_form);
    return row.list(client, copy.data(), async_form);
  });
}

PyObject* make_builder(const RowInfo& row, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames,
                       PyObject* (*make)(std::shared_ptr<quotarch::client::QuotarchClient>,
                                         std::vector<Value>)) {
  return guarded([&]() -> PyObject* {
    const std::size_t nargs = positional(nargsf);
    const std::string name = std::string(row.endpoint) + "_builder";
    // Only the required names are passed to the binder; options are left to the setters.
    const MethodDescriptor d{name, "QuotarchClient", row.params.first(row.required),
                             row.required};
    PyObject* slots[kMaxParams];
    if (!bind_rest(d, args, nargs, kwnames, slots)) return nullptr;
    QuotarchClientObject* self = client_receiver(nargs > 0 ? args[0] : nullptr);
    if (!self) return nullptr;
    // Sized for all the parameters, so the slots after `required` start as default values and a
    // setter can index its slot directly.
    std::vector<Value> values(row.params.size());
    for (std::size_t i = 0; i < row.required; ++i) {
      if (!client::coerce(row.kinds[i], slots[i], values[i])) {
        name_type_error(row.params[i]);
        return nullptr;
      }
    }
    return make(self->inner, std::move(values));
  });
}

}  // namespace quotarch::python::builders
