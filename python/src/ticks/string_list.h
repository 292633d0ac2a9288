#pragma once

// `StringList`, the result of the list endpoints: texts in the order delivered plus the name of
// the column they form; and its thread-bound iterator `StringListIter`.

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "module/catalogue.h"
#include "ticks/thread_bound.h"

namespace quotarch::python {

struct StringListObject {
  std::vector<std::string> values;
  std::string column_name;
  static const ClassRow& catalogue_row();
};

struct StringListIterObject {
  explicit StringListIterObject(std::vector<std::string> v) : values(std::move(v)) {}
  ~StringListIterObject();
  std::vector<std::string> values;
  std::uint64_t index = 0;
  ThreadBound bound;
  static const ClassRow& catalogue_row();
};

// A new StringList taking over `values`, the column name copied; nullptr with the exception
// set on failure (the texts are released).
PyObject* strings_to_string_list(std::vector<std::string>&& values, std::string_view column_name);

}  // namespace quotarch::python
