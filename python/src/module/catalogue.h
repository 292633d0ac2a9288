#pragma once

// The class catalogue: every Python class of the module is made from one constant row (name,
// module, docstring, constructor, member tables, protocol slots, class attributes), once per
// process, on first lookup. A later execution of the module adds the same type objects.
//
// Rules every type follows: final; no instance `__dict__`, weak references or GC; a class
// without a constructor cannot be called; the docstring "Name(sig)\n--\n\nbody" gives the
// class its `__text_signature__` and `__doc__` the body. The instance state is the C++ type
// T, which names its row with `static const ClassRow& catalogue_row()`.

#include <Python.h>
#include <nanobind/nanobind.h>

#include <atomic>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "binder/binder.h"
#include "module/add.h"

namespace quotarch::python {

struct ClassRow {
  const char* name;
  const char* module;  // "quotarch", or nullptr for a class that reads as a builtin
  const char* doc;     // tp_doc, or nullptr for none (`__doc__` is None)
  newfunc ctor;        // the constructor (binder-driven), or nullptr: not instantiable
  PyMethodDef* methods = nullptr;  // 0-terminated, or nullptr
  PyGetSetDef* getset = nullptr;   // 0-terminated, or nullptr
  const PyType_Slot* slots = nullptr;  // protocol slots, 0-terminated, or nullptr
  // Installs the class attributes once the type exists (they may be instances of the class);
  // false with an exception set.
  bool (*class_attrs)(PyObject* type) = nullptr;
};

namespace detail {

// One type object per class and process. The thread that installs the class attributes
// finds the type while it does (the attribute factories make instances of it).
class TypeCell {
 public:
  template <class T>
  PyObject* get() {
    if (PyObject* t = ready_.load(std::memory_order_acquire)) return t;
    if (builder_.load(std::memory_order_acquire) == std::this_thread::get_id()) return made_;
    return slow<T>();
  }

 private:
  template <class T>
  PyObject* slow() {
    nanobind::ft_lock_guard lock(mutex_);
    if (PyObject* t = ready_.load(std::memory_order_acquire)) return t;
    const ClassRow& row = T::catalogue_row();
    if (!made_) {
      try {
        made_ = make<T>(row);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        set_error_from_current_exception();
        return failed(row);
      }
    }
    return finish(row);
  }

  template <class T>
  static PyObject* make(const ClassRow& row) {
    std::vector<PyType_Slot> slots = base_slots(row);
    nanobind::class_<T> cls(scope(row.module), row.name, nanobind::is_final(),
                            nanobind::type_slots(slots.data()));
    return seal(cls.ptr());
  }

  static std::vector<PyType_Slot> base_slots(const ClassRow& row);
  static nanobind::handle scope(const char* module);
  static PyObject* seal(PyObject* type);
  PyObject* failed(const ClassRow& row);
  PyObject* finish(const ClassRow& row);

  std::atomic<PyObject*> ready_{nullptr};
  PyObject* made_ = nullptr;  // the type, before its class attributes are in
  std::atomic<std::thread::id> builder_{};
  nanobind::ft_mutex mutex_;
};

template <class T>
TypeCell& cell_of() {
  static TypeCell cell;
  return cell;
}

}  // namespace detail

// The class's type object (borrowed; it lives as long as the process), made on first call.
// nullptr with RuntimeError "An error occurred while initializing class {}" set on failure.
template <class T>
PyObject* type_of() {
  return detail::cell_of<T>().template get<T>();
}

// A new instance of T's class holding T(args...); nullptr with an exception set on failure.
template <class T, class... A>
PyObject* new_instance(A&&... args) {
  PyObject* type = type_of<T>();
  if (!type) return nullptr;
  nanobind::object inst = nanobind::inst_alloc(type);
  new (nanobind::inst_ptr<T>(inst)) T(std::forward<A>(args)...);
  nanobind::inst_mark_ready(inst);
  return inst.release().ptr();
}

// The state of an instance of T's class (the interpreter has checked the receiver's type).
template <class T>
T& self_of(PyObject* self) {
  return *nanobind::inst_ptr<T>(self);
}

// `obj` as a T, or nullptr when it is an instance of another class.
template <class T>
T* instance_of(PyObject* obj) {
  PyObject* type = type_of<T>();
  if (!type || Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(type)) return nullptr;
  return nanobind::inst_ptr<T>(obj);
}

// Sets one class attribute; on failure wraps the error in RuntimeError
// "An error occurred while initializing `{class}.{name}`". `value` is stolen; nullptr means
// its factory failed with the exception set.
bool set_class_attr(PyObject* type, std::string_view name, PyObject* value);

// Puts the functions of `defs` (0-terminated, a static table) on `type` in order, each as an
// instance method (bound to the receiver, which the function checks itself); false with the
// exception set.
bool install_instance_methods(PyObject* type, PyMethodDef* defs);

// Adds T's class to the module under its name.
template <class T>
void add_class(nanobind::handle module) {
  PyObject* type = type_of<T>();
  if (!type) throw nanobind::python_error();
  add(module, T::catalogue_row().name, type);
}

}  // namespace quotarch::python
