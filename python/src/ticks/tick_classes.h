#pragma once

// One generic binding for the 23 tick classes, their typed lists and the lists' iterators,
// driven by the field tables of arrow/tick_fields.h. A tick object holds its record (the
// right as owned text beside it); a typed list holds the records of an answer, taken over
// without a copy; an iterator holds its own copy and is bound to the thread that made it.

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "arrow/tick_fields.h"
#include "hadrim/tick_buffer.h"
#include "module/catalogue.h"
#include "ticks/thread_bound.h"

namespace quotarch::python {

template <class T>
using Records = hadrim::Records<T>;

template <class T>
concept HasRight = requires(T t) { t.right; };

template <class T>
struct TickObject {
  T rec;
  std::string right;  // "C", "P", or any text the caller gave (the record's code is unused)
  static const ClassRow& catalogue_row();
};

template <class T>
struct TickListObject {
  Records<T> ticks;
  static const ClassRow& catalogue_row();
};

// Room inside an iterator for the records of a short list (a few hundred bytes' worth, at
// least one record), so that iterating a small answer costs no allocation beyond the
// iterator's own. Only plain records, which a window of a TickBuffer can hold, have it.
template <class T, bool Plain = std::is_trivially_copyable_v<T>>
struct InlineRecords {
  static constexpr std::size_t kCapacity = 0;
};
template <class T>
struct InlineRecords<T, true> {
  static constexpr std::size_t kCapacity = sizeof(T) >= 256 ? 1 : 256 / sizeof(T);
  alignas(T) unsigned char room[kCapacity * sizeof(T)];
  T* slots() noexcept { return reinterpret_cast<T*>(room); }
};

template <class T>
struct TickListIterObject {
  // A copy of `records`: in the iterator's own room when they fit, else one block of their
  // exact size. The room is part of the object, which therefore never moves.
  explicit TickListIterObject(std::span<const T> records);
  TickListIterObject(const TickListIterObject&) = delete;
  TickListIterObject& operator=(const TickListIterObject&) = delete;
  ~TickListIterObject();
  [[no_unique_address]] InlineRecords<T> room;
  Records<T> ticks;
  std::uint64_t index = 0;
  ThreadBound bound;
  static const ClassRow& catalogue_row();
};

// A new tick object made from a record (rule of the right code); nullptr with an exception.
template <class T>
PyObject* tick_from_record(const T& rec);

// The record of a tick object: every field by name, the right text back to its code.
template <class T>
T record_of(const TickObject<T>& obj);

// A new typed list holding `records` (taken over); on failure they are released and nullptr
// returned with the exception set.
template <class T>
PyObject* make_tick_list(Records<T>&& records);
// The same from a vector of plain records (moved into pages of their own).
template <class T>
  requires(!std::is_same_v<Records<T>, std::vector<T>>)
PyObject* make_tick_list(std::vector<T>&& records) {
  {
    Records<T> block;
    try {
      block.reserve(records.size());
      block.append(std::span<const T>(records));
    } catch (...) {
      PyErr_NoMemory();
      return nullptr;
    }
    std::vector<T>().swap(records);
    return make_tick_list<T>(std::move(block));
  }
}

// The list's records, read in place.
template <class T>
std::span<const T> records_of(PyObject* list) {
  const auto& r = self_of<TickListObject<T>>(list).ticks;
  return {r.data(), r.size()};
}

// A plain Python list of new tick objects, one per record; nullptr with the exception set
// (and nothing built kept) on failure.
template <class T>
PyObject* vec_to_pylist(std::span<const T> records);

// The class name of T's tick class ("QuoteTick").
template <class T>
constexpr std::string_view tick_name() {
  return ticks::TickInfo<T>::name;
}

}  // namespace quotarch::python
