// The module function `split_date_range`.
#include <array>

#include "arrow/chunking.h"
#include "binder/binder.h"
#include "binder/convert.h"
#include "module/add.h"
#include "module/steps.h"

namespace quotarch::python::arrow {
namespace {

// Declared apart from the descriptor because `MethodDescriptor` keeps a span, not a copy, of the
// names. Their order fixes the slots: `start` is `a[0]`, `end` is `a[1]`.
constexpr std::array<std::string_view, 2> kSplitParams{"start", "end"};
// The empty class name makes binding errors read `split_date_range()`, without a class prefix.
// Both parameters are required, and both may also be given by keyword.
constexpr MethodDescriptor kSplit{"split_date_range", "", kSplitParams, 2};

PyObject* text(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* split_date_range(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind(kSplit, args, static_cast<std::size_t>(nargs), kwnames, a)) return nullptr;
    // Converted before `end`, so when both are bad the error names `start`. A `datetime.date(2024,
    // 1, 5)` becomes "20240105", while a str passes through as given and is left for the split to
    // judge.
    auto start = arg<PyDateArg>(kSplit, 0, a[0]);
    if (!start) return nullptr;
    auto end = arg<PyDateArg>(kSplit, 1, a[1]);
    if (!end) return nullptr;
    auto chunks = chunking::split_date_range(*start, *end);
    if (!chunks) {
      PyErr_SetString(PyExc_ValueError, chunks.error().to_string().c_str());
      return nullptr;
    }
    nanobind::object out = nanobind::steal(PyList_New(0));
    if (!out) return nullptr;
    for (const auto& [s, e] : *chunks) {
      // "N" hands both new strings to the tuple. If either is null, `Py_BuildValue` fails with the
      // error already set. `PyList_Append` takes a reference of its own, so `pair` drops this one
      // at the end of each turn.
      nanobind::object pair = nanobind::steal(Py_BuildValue("(NN)", text(s), text(e)));
      if (!pair || PyList_Append(out.ptr(), pair.ptr()) != 0) return nullptr;
    }
    return out.release().ptr();
  });
}

// Static and not a local, since the function object keeps a pointer to it. The "--" line lets
// Python read the first line as the signature.
PyMethodDef kSplitDef = {
    "split_date_range", as_method(&split_date_range), METH_FASTCALL | METH_KEYWORDS,
    "split_date_range(start, end)\n--\n\n"
    "Split the inclusive range `start`..`end` (YYYYMMDD strings, or dates as the history "
    "methods take them: a `datetime.date` or `datetime.datetime`) into chunks that each fit "
    "under the server's 365-day cap per request.\n\n"
    "Returns a list of (start, end) pairs; the boundaries are inclusive YYYYMMDD strings, the "
    "same form every history endpoint accepts. A span of at most 365 days comes back as the "
    "input pair unchanged (as YYYYMMDD strings). Raises ValueError, naming the argument and the date as given, for a "
    "date that a history request would refuse (8 digits of a Gregorian date from 1900 to 2100), "
    "and for an end before the start.\n\n"
    "Example:\n"
    "    >>> split_date_range(\"20200101\", \"20231231\")\n"
    "    [('20200101', '20201230'), ('20201231', '20211230'), ('20211231', '20221230'),\n"
    "     ('20221231', '20231230'), ('20231231', '20231231')]"};

}  // namespace

void register_split_date_range(Module& m) {
  add_function(m, &kSplitDef);
}

}  // namespace quotarch::python::arrow
