/*
 * Turns tick records into Python objects: a keyword-constructed tick, a read-only typed list and
 * that list's thread-bound iterator, written as templates over the record type and driven by the
 * field table `python_fields()`. The same table yields the constructor's keywords, the attributes,
 * the signature and the repr. Lists and iterators hold records, not Python objects;
 * `tick_from_record` builds a fresh tick when an element is asked for, and `record_of` goes the
 * other way when a list is built from Python ticks. The Arrow conversions start from a list's
 * records, without making tick objects.
 */
#include "ticks/tick_classes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "arrow/frames.h"
#include "binder/binder.h"
#include "binder/convert.h"
#include "error/text.h"
#include "module/class_docs_generated.h"

namespace quotarch::python {
namespace {

using ticks::Field;
using ticks::Kind;
using ticks::TickInfo;

template <class T>
using Info = TickInfo<T>;

// ---- tick objects ------------------------------------------------------------------------

template <class T>
const char* base_of(const T& rec) {
  return reinterpret_cast<const char*>(&rec);
}

// Serves the attributes of a tick class: `closure` is the `Field` that `tick_getset` stored, and
// its kind and offset say what to read. `Right` comes from the object's own text, because the
// record holds it only as a code.
template <class T>
PyObject* get_field(PyObject* self, void* closure) {
  const auto& obj = self_of<TickObject<T>>(self);
  const Field& f = *static_cast<const Field*>(closure);
  const void* rec = &obj.rec;
  switch (f.kind) {
    case Kind::I32:
      return PyLong_FromLong(ticks::load<std::int32_t>(rec, f));
    case Kind::I64:
      return PyLong_FromLongLong(ticks::load<std::int64_t>(rec, f));
    case Kind::F64:
      return PyFloat_FromDouble(ticks::load<double>(rec, f));
    case Kind::Text: {
      const auto& s = *reinterpret_cast<const std::string*>(base_of(obj.rec) + f.offset);
      return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    }
    case Kind::Right:
      return PyUnicode_DecodeUTF8(obj.right.data(), static_cast<Py_ssize_t>(obj.right.size()),
                                  "replace");
  }
  Py_RETURN_NONE;
}

template <class T>
const std::vector<std::string_view>& keyword_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Field& f : Info<T>::python_fields()) out.push_back(f.name);
    return out;
  }();
  return names;
}

// There are no positional parameters and none is required, so the fields are keyword-only and may
// be left out. The descriptor is static, and so are the names it is given.
template <class T>
const MethodDescriptor& ctor_descriptor() {
  static const MethodDescriptor d{"__new__", Info<T>::name, {}, 0, keyword_names<T>()};
  return d;
}

template <class T>
PyObject* tick_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const MethodDescriptor& d = ctor_descriptor<T>();
    const auto fields = Info<T>::python_fields();
    // `bind` fills this in the order of `keyword_names`, which is the order of `fields`, so
    // `given[i]` belongs to `fields[i]`. Null means the argument was left out.
    std::vector<PyObject*> given(fields.size());
    if (!bind(d, args, kwargs, given.data())) return nullptr;
    // Value-initialised, so a field that is left out keeps its default; `tick_doc` announces 0 or
    // 0.0 for the numbers.
    TickObject<T> obj{};
    void* rec = &obj.rec;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!given[i]) continue;
      const Field& f = fields[i];
      switch (f.kind) {
        case Kind::I32: {
          auto v = arg<I32>(f.name, given[i]);
          if (!v) return nullptr;
          ticks::store(rec, f, *v);
          break;
        }
        case Kind::I64: {
          auto v = arg<I64>(f.name, given[i]);
          if (!v) return nullptr;
          ticks::store(rec, f, *v);
          break;
        }
        case Kind::F64: {
          auto v = arg<F64>(f.name, given[i]);
          if (!v) return nullptr;
          ticks::store(rec, f, *v);
          break;
        }
        // Assigned, not stored as bytes: `obj{}` already constructed a string at this offset.
        case Kind::Text: {
          auto v = arg<Str>(f.name, given[i]);
          if (!v) return nullptr;
          *reinterpret_cast<std::string*>(reinterpret_cast<char*>(&obj.rec) + f.offset) =
              std::string(*v);
          break;
        }
        // The text is kept as given, and the code in `obj.rec` is not updated. `record_of` derives
        // the code from the text when the tick goes into a list.
        case Kind::Right: {
          auto v = arg<Str>(f.name, given[i]);
          if (!v) return nullptr;
          obj.right = std::string(*v);
          break;
        }
      }
    }
    return new_instance<TickObject<T>>(std::move(obj));
  });
}

// The fields the representation shows: the first six, never expiration, strike or right
// (the contract shows all four of its fields).
template <class T>
const std::vector<Field>& shown_fields() {
  static const std::vector<Field> shown = [] {
    std::vector<Field> out;
    for (const Field& f : Info<T>::python_fields()) {
      const bool contract = f.name == "expiration" || f.name == "strike" || f.name == "right";
      // Skipped before the count, so a contract field uses up none of the six places: with
      // `expiration` first and seven ordinary fields after it, the first six of those seven show.
      if (Info<T>::name != "OptionContract" && contract) continue;
      if (out.size() < 6) out.push_back(f);
    }
    return out;
  }();
  return shown;
}

template <class T>
PyObject* tick_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const auto& obj = self_of<TickObject<T>>(self);
    const void* rec = &obj.rec;
    std::string out(Info<T>::name);
    out.push_back('(');
    bool first = true;
    for (const Field& f : shown_fields<T>()) {
      if (!first) out.append(", ");
      first = false;
      out.append(f.name);
      out.push_back('=');
      switch (f.kind) {
        case Kind::I32:
          error::append_int(out, ticks::load<std::int32_t>(rec, f));
          break;
        case Kind::I64:
          error::append_int(out, ticks::load<std::int64_t>(rec, f));
          break;
        case Kind::F64:
          error::append_plain_float(out, ticks::load<double>(rec, f));
          break;
        case Kind::Text:
          error::append_quoted(out, *reinterpret_cast<const std::string*>(base_of(obj.rec) + f.offset));
          break;
        case Kind::Right:
          error::append_quoted(out, obj.right);
          break;
      }
    }
    out.push_back(')');
    return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "replace");
  });
}

// Builds `Name(*, a=0, b=0.0, c=...)`, then the `--` line and the docstring. CPython splits off
// what precedes that line as the text signature, so the name and the separator must keep this
// exact form.
template <class T>
std::string tick_doc() {
  std::string d(Info<T>::name);
  d += "(*, ";
  bool first = true;
  for (const Field& f : Info<T>::python_fields()) {
    if (!first) d += ", ";
    first = false;
    d += f.name;
    d += f.kind == Kind::F64 ? "=0.0" : (f.kind == Kind::Text || f.kind == Kind::Right) ? "=..." : "=0";
  }
  static_assert(class_docs::doc(Info<T>::name) != nullptr, "a tick class without a docstring row");
  d += ")\n--\n\n";
  d += class_docs::doc(Info<T>::name);
  return d;
}

// CPython keeps pointers into this table, and each entry points at its `Field`, so the vector is
// static and does not change once built, and `python_fields()` has to refer to storage that lasts
// as long. The name is passed as a C string, so it must end in a zero byte.
template <class T>
PyGetSetDef* tick_getset() {
  static std::vector<PyGetSetDef> defs = [] {
    std::vector<PyGetSetDef> out;
    for (const Field& f : Info<T>::python_fields()) {
      out.push_back({f.name.data(), &get_field<T>, nullptr, nullptr,
                     const_cast<void*>(static_cast<const void*>(&f))});
    }
    out.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    return out;
  }();
  return defs.data();
}

// ---- typed lists -------------------------------------------------------------------------

template <class T>
std::string list_name() {
  std::string n(Info<T>::name);
  return n + "List";
}

// `ticks` is optional, so `list_new` sees null when it is omitted. `name` is static too, so that
// it lasts as long as the descriptor made from it.
template <class T>
const MethodDescriptor& list_descriptor() {
  static const std::string name = list_name<T>();
  static constexpr std::array<std::string_view, 1> params{"ticks"};
  static const MethodDescriptor d{"__new__", name, params, 0};
  return d;
}

template <class T>
Records<T> copy_records(std::span<const T> src) {
  if constexpr (std::is_same_v<Records<T>, std::vector<T>>) {
    return Records<T>(src.begin(), src.end());
  } else {
    return Records<T>(src);
  }
}

// The elements of `seq` as records; nullopt with the exception set (a TypeError not yet
// named after the parameter).
template <class T>
std::optional<Records<T>> records_from_sequence(PyObject* seq) {
  // A str is a sequence too. Refused here, it gets a message of its own instead of failing on its
  // first character, and an empty one does not pass as an empty list.
  if (PyUnicode_Check(seq)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to a sequence of ticks");
    return std::nullopt;
  }
  // Lets through what has `sq_item`, so generators and sets are refused, and so is a dict.
  if (!PySequence_Check(seq)) {
    not_an_instance(seq, "Sequence");
    return std::nullopt;
  }
  // Holds strong references through both passes: the first checks the elements, the second copies
  // their records. The sequence may make its elements on the fly, and nothing else would then keep
  // them alive.
  std::vector<nanobind::object> held;
  // The length is only a hint, and a sequence may overstate it: room for at most a bounded
  // number of elements is made up front, and a failure to make it is ignored.
  constexpr Py_ssize_t kMostReserved = Py_ssize_t{1} << 16;
  // A claimed length of 10 million reserves 65536 places; beyond that the vector grows as elements
  // really arrive.
  const Py_ssize_t hint = PySequence_Size(seq);
  // A negative result means the length call raised. The typed lists here are such a case, having
  // `mp_length` but no `sq_length`; iteration still works, so the error is dropped.
  if (hint < 0) {
    PyErr_Clear();
  } else {
    try {
      held.reserve(static_cast<std::size_t>(std::min(hint, kMostReserved)));
    } catch (const std::exception&) {
    }
  }
  PyObject* it = PyObject_GetIter(seq);
  if (!it) return std::nullopt;
  while (PyObject* item = PyIter_Next(it)) {
    held.push_back(nanobind::steal(item));
    if (!instance_of<TickObject<T>>(item)) {
      Py_DECREF(it);
      // The type check may itself have raised; that exception is kept in preference to the general
      // one.
      if (!PyErr_Occurred()) not_an_instance(item, Info<T>::name);
      return std::nullopt;
    }
  }
  Py_DECREF(it);
  // The loop also ends when the iterator raises; without this test a list cut short would be
  // returned as complete.
  if (PyErr_Occurred()) return std::nullopt;
  Records<T> out;
  out.reserve(held.size());
  for (const auto& obj : held) out.push_back(record_of<T>(self_of<TickObject<T>>(obj.ptr())));
  return out;
}

template <class T>
PyObject* list_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    if (!bind(list_descriptor<T>(), args, kwargs, a)) return nullptr;
    if (!a[0]) return make_tick_list<T>(Records<T>());
    auto recs = records_from_sequence<T>(a[0]);
    if (!recs) {
      name_type_error("ticks");
      return nullptr;
    }
    return make_tick_list<T>(std::move(*recs));
  });
}

template <class T>
Py_ssize_t list_len(PyObject* self) {
  return static_cast<Py_ssize_t>(self_of<TickListObject<T>>(self).ticks.size());
}

template <class T>
int list_bool(PyObject* self) {
  return self_of<TickListObject<T>>(self).ticks.size() != 0;
}

// Makes a new tick on every access, so `t[0] is t[0]` is false. With 5 records, -2 reads position
// 3, while 5 and -6 raise IndexError with the index as it was asked for.
template <class T>
PyObject* list_at(PyObject* self, std::int64_t idx) {
  const auto& r = self_of<TickListObject<T>>(self).ticks;
  const auto n = static_cast<std::int64_t>(r.size());
  const std::int64_t pos = idx < 0 ? idx + n : idx;
  if (pos < 0 || pos >= n) {
    const std::string t = list_name<T>() + " index " + std::to_string(idx) + " out of range (len=" +
                          std::to_string(n) + ")";
    PyErr_SetString(PyExc_IndexError, t.c_str());
    return nullptr;
  }
  return tick_from_record<T>(r[static_cast<std::size_t>(pos)]);
}

template <class T>
PyObject* list_subscript(PyObject* self, PyObject* key) {
  return guarded([&]() -> PyObject* {
    auto idx = arg<I64>("idx", key);
    if (!idx) return nullptr;
    return list_at<T>(self, *idx);
  });
}

// PySequence_GetItem passes a negative index on unshifted because `list_slots` sets no
// `sq_length`; `list_at` then does the one shift.
template <class T>
PyObject* list_item(PyObject* self, Py_ssize_t i) {
  return guarded([&]() -> PyObject* { return list_at<T>(self, i); });
}

template <class T>
PyObject* list_repr(PyObject* self) {
  const std::string t = list_name<T>() + "(" +
                        std::to_string(self_of<TickListObject<T>>(self).ticks.size()) + " rows)";
  return PyUnicode_FromString(t.c_str());
}

template <class T>
PyObject* list_iter(PyObject* self) {
  return guarded([&]() -> PyObject* {
    // Frees what releases on other threads parked before making more storage. The new iterator
    // copies the records, so it does not depend on the list staying alive.
    drain_deferred();
    return new_instance<TickListIterObject<T>>(records_of<T>(self));
  });
}

template <class T>
PyObject* list_to_list(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* { return vec_to_pylist<T>(records_of<T>(self)); });
}

// The conversions call tick_table outside `guarded`: it lets go of the interpreter and takes
// it back, which must not happen inside a noexcept frame.
template <class T>
PyObject* list_to_arrow(PyObject* self, PyObject*) {
  return arrow::tick_table<T>(records_of<T>(self));
}

template <class T>
PyObject* list_to_pandas(PyObject* self, PyObject*) {
  PyObject* table = arrow::tick_table<T>(records_of<T>(self));
  return table ? guarded([&] { return arrow::pyarrow_table_to_pandas(table); }) : nullptr;
}

template <class T>
PyObject* list_to_polars(PyObject* self, PyObject*) {
  PyObject* table = arrow::tick_table<T>(records_of<T>(self));
  return table ? guarded([&] { return arrow::pyarrow_table_to_polars(table); }) : nullptr;
}

constexpr const char* kToListDoc =
    "to_list($self)\n--\n\n"
    "Return a plain Python `list` of typed tick pyclass instances.\n"
    "Explicit escape hatch for callers that want a mutable list or\n"
    "need to pass the data into an API that only accepts `list`.";
constexpr const char* kToArrowDoc =
    "to_arrow($self)\n--\n\n"
    "Return a `pyarrow.Table` backed by the decoder-owned slice.\n"
    "The columns are handed to pyarrow through the Arrow C Data Interface,\n"
    "so the hand-over copies nothing; pandas, polars and DuckDB then use\n"
    "the same buffers in place.";
constexpr const char* kToPandasDoc =
    "to_pandas($self)\n--\n\n"
    "Return a `pandas.DataFrame` via `pyarrow.Table.to_pandas()`.\n"
    "Requires pandas + pyarrow: `pip install quotarch[pandas]`.";
constexpr const char* kToPolarsDoc =
    "to_polars($self)\n--\n\n"
    "Return a `polars.DataFrame` via `polars.from_arrow`.\n"
    "Requires polars + pyarrow: `pip install quotarch[polars]`.";

template <class T>
PyMethodDef* list_methods() {
  static PyMethodDef defs[] = {
      {"to_list", &list_to_list<T>, METH_NOARGS, kToListDoc},
      {"to_arrow", &list_to_arrow<T>, METH_NOARGS, kToArrowDoc},
      {"to_pandas", &list_to_pandas<T>, METH_NOARGS, kToPandasDoc},
      {"to_polars", &list_to_polars<T>, METH_NOARGS, kToPolarsDoc},
      {nullptr, nullptr, 0, nullptr},
  };
  return defs;
}

template <class T>
const PyType_Slot* list_slots() {
  static const PyType_Slot slots[] = {
      {Py_mp_length, reinterpret_cast<void*>(&list_len<T>)},
      {Py_mp_subscript, reinterpret_cast<void*>(&list_subscript<T>)},
      {Py_sq_item, reinterpret_cast<void*>(&list_item<T>)},
      {Py_nb_bool, reinterpret_cast<void*>(&list_bool<T>)},
      {Py_tp_iter, reinterpret_cast<void*>(&list_iter<T>)},
      {Py_tp_repr, reinterpret_cast<void*>(&list_repr<T>)},
      {0, nullptr},
  };
  return slots;
}

// The docstring rows of the endpoint table have one list and one iterator row per tick class.
template <class T>
std::string list_doc() {
  return list_name<T>() + "(ticks=...)\n--\n\n" + class_docs::doc(list_name<T>());
}

// ---- iterators ---------------------------------------------------------------------------

template <class T>
const std::string& iter_qualname() {
  // For a record named QuoteTick this gives quotarch::QuoteTickListIter, the name used in the
  // thread errors.
  static const std::string q = "quotarch::" + list_name<T>() + "Iter";
  return q;
}

template <class T>
PyObject* iter_self(PyObject* self) {
  auto& it = self_of<TickListIterObject<T>>(self);
  // The thread check comes first, so a foreign thread gets the panic exception and not a borrow
  // error. `shared_ok` only looks at the flag and takes nothing, so there is nothing to release.
  if (!it.bound.check(iter_qualname<T>()) || !it.bound.shared_ok()) return nullptr;
  return Py_NewRef(self);
}

template <class T>
PyObject* iter_next(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto& it = self_of<TickListIterObject<T>>(self);
    if (!it.bound.check(iter_qualname<T>()) || !it.bound.take_exclusive()) return nullptr;
    PyObject* out = nullptr;
    if (it.index < it.ticks.size()) {
      // Advanced before the tick is made: if that fails, the next call goes on with the following
      // record instead of meeting the same one again.
      const std::size_t at = static_cast<std::size_t>(it.index++);
      out = tick_from_record<T>(it.ticks[at]);
    }
    it.bound.drop_exclusive();
    return out;
  });
}

template <class T>
const PyType_Slot* iter_slots() {
  static const PyType_Slot slots[] = {
      {Py_tp_iter, reinterpret_cast<void*>(&iter_self<T>)},
      {Py_tp_iternext, reinterpret_cast<void*>(&iter_next<T>)},
      {0, nullptr},
  };
  return slots;
}

template <class T>
std::string iter_doc() {
  return class_docs::doc(list_name<T>() + "Iter");
}

}  // namespace

// ---- the shared operations -----------------------------------------------------------------

template <class T>
PyObject* tick_from_record(const T& rec) {
  // The record has `right` as a code and Python sees a text, so it is translated here, once per
  // object. Types without that field leave the text empty.
  if constexpr (HasRight<T>) {
    return new_instance<TickObject<T>>(TickObject<T>{rec, std::string(ticks::right_text(rec.right))});
  } else {
    return new_instance<TickObject<T>>(TickObject<T>{rec, {}});
  }
}

// The opposite of `tick_from_record`. The text in `obj.right` decides: the code in the copy is
// overwritten, since a tick built by `tick_new` has only the text set.
template <class T>
T record_of(const TickObject<T>& obj) {
  T rec = obj.rec;
  if constexpr (HasRight<T>) rec.right = ticks::right_code(obj.right);
  return rec;
}

template <class T>
PyObject* make_tick_list(Records<T>&& records) {
  return new_instance<TickListObject<T>>(TickListObject<T>{std::move(records)});
}

// Returns a new list, or nullptr after releasing the list with the ticks already in it. The append
// adds its own reference, hence the release of `obj` on success too.
template <class T>
PyObject* vec_to_pylist(std::span<const T> records) {
  PyObject* out = PyList_New(0);
  if (!out) return nullptr;
  for (const T& rec : records) {
    PyObject* obj = tick_from_record<T>(rec);
    if (!obj || PyList_Append(out, obj) != 0) {
      Py_XDECREF(obj);
      Py_DECREF(out);
      return nullptr;
    }
    Py_DECREF(obj);
  }
  return out;
}

namespace {

// With a capacity of 8, say, 8 records go into `room` and 9 into storage of their own; a capacity
// of 0 leaves the branch out. The window refers to `room`, so `room` has to outlive its use.
template <class T>
Records<T> copy_into(std::span<const T> records, InlineRecords<T>& room) {
  if constexpr (InlineRecords<T>::kCapacity > 0) {
    if (records.size() <= InlineRecords<T>::kCapacity) {
      Records<T> held = Records<T>::window(room.slots(), InlineRecords<T>::kCapacity);
      held.append(records);
      return held;
    }
  }
  return copy_records<T>(records);
}

}  // namespace

// `room` has to be declared before `ticks`: members are initialised in declaration order, and
// `copy_into` writes into `room` while `ticks` is being made.
template <class T>
TickListIterObject<T>::TickListIterObject(std::span<const T> records) : ticks(copy_into<T>(records, room)) {}

template <class T>
TickListIterObject<T>::~TickListIterObject() {
  release_bound(bound, iter_qualname<T>(), ticks);
}

template <class T>
const ClassRow& TickObject<T>::catalogue_row() {
  // The row holds bare pointers into these two strings, so they are static and are built before
  // it.
  static const std::string doc = tick_doc<T>();
  static const std::string name(Info<T>::name);
  static const ClassRow row{
      .name = name.c_str(),
      .module = "quotarch",
      .doc = doc.c_str(),
      .ctor = &tick_new<T>,
      .getset = tick_getset<T>(),
      .slots = [] {
        static const PyType_Slot s[] = {{Py_tp_repr, reinterpret_cast<void*>(&tick_repr<T>)},
                                        {0, nullptr}};
        return s;
      }(),
  };
  return row;
}

template <class T>
const ClassRow& TickListObject<T>::catalogue_row() {
  static const std::string doc = list_doc<T>();
  static const std::string name = list_name<T>();
  static const ClassRow row{
      .name = name.c_str(),
      .module = "quotarch",
      .doc = doc.c_str(),
      .ctor = &list_new<T>,
      .methods = list_methods<T>(),
      .slots = list_slots<T>(),
  };
  return row;
}

template <class T>
const ClassRow& TickListIterObject<T>::catalogue_row() {
  static const std::string doc = iter_doc<T>();
  static const std::string name = list_name<T>() + "Iter";
  // There is no constructor entry: iterators come from `list_iter`.
  static const ClassRow row{
      .name = name.c_str(),
      .module = "quotarch",
      .doc = doc.c_str(),
      .ctor = nullptr,
      .slots = iter_slots<T>(),
  };
  return row;
}

// These templates are defined in this file, so other files can link to them only for the records
// instantiated here. The expansion over the tick table covers each record in it; a further shared
// function template needs its own line in this macro.
#define QUOTARCH_INSTANTIATE_TICK(Record)                                                    \
  template struct TickObject<ticks::vt::Record>;                                             \
  template struct TickListObject<ticks::vt::Record>;                                         \
  template struct TickListIterObject<ticks::vt::Record>;                                     \
  template PyObject* tick_from_record<ticks::vt::Record>(const ticks::vt::Record&);          \
  template ticks::vt::Record record_of<ticks::vt::Record>(const TickObject<ticks::vt::Record>&); \
  template PyObject* make_tick_list<ticks::vt::Record>(Records<ticks::vt::Record>&&);        \
  template PyObject* vec_to_pylist<ticks::vt::Record>(std::span<const ticks::vt::Record>);
QUOTARCH_FOR_EACH_TICK(QUOTARCH_INSTANTIATE_TICK)
#undef QUOTARCH_INSTANTIATE_TICK

}  // namespace quotarch::python
