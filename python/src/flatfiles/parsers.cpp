/*
 * Turns caller text into enum values by table lookup. Each public function picks a table, a case
 * method and the two halves of its error text, and parse does the rest: it normalises, compares
 * row by row, and sets ValueError when nothing matches. An empty optional tells the caller that a
 * Python exception is set and that it should return at once.
 */
#include "flatfiles/parsers.h"

#include <string>
#include <string_view>

#include "binder/convert.h"
#include "error/text.h"

namespace quotarch::python::flatfiles {
namespace {

namespace ff = quotarch::flatfiles;

template <class V>
struct Accepted {
  std::string_view text;
  V value;
};

constexpr Accepted<ff::SecType> kSecTypes[] = {
    {"OPTION", ff::SecType::OPTION},
    {"STOCK", ff::SecType::STOCK},
    {"INDEX", ff::SecType::INDEX},
};

// Two values have a second spelling without the underscore: trade_quote and tradequote both give
// TRADE_QUOTE, while trade-quote matches nothing.
constexpr Accepted<ff::ReqType> kReqTypes[] = {
    {"EOD", ff::ReqType::EOD},
    {"QUOTE", ff::ReqType::QUOTE},
    {"OPEN_INTEREST", ff::ReqType::OPEN_INTEREST},
    {"OPENINTEREST", ff::ReqType::OPEN_INTEREST},
    {"OHLC", ff::ReqType::OHLC},
    {"TRADE", ff::ReqType::TRADE},
    {"TRADE_QUOTE", ff::ReqType::TRADE_QUOTE},
    {"TRADEQUOTE", ff::ReqType::TRADE_QUOTE},
};

constexpr Accepted<ff::FlatFileFormat> kFormats[] = {
    {"csv", ff::FlatFileFormat::Csv},
    {"json", ff::FlatFileFormat::Jsonl},
    {"jsonl", ff::FlatFileFormat::Jsonl},
};

// `method` ("upper" or "lower") of str applied to `text`, looked up on str itself so that a
// subclass cannot change the rule; then the first row whose text matches, or ValueError
// "{head}{quoted normalised text}{tail}".
template <class V, std::size_t N>
std::optional<V> parse(PyObject* text, const char* method, const Accepted<V> (&table)[N],
                       const char* head, const char* tail) {
  PyObject* norm = PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), method, "O", text);
  if (!norm) return std::nullopt;
  auto view = str_view(norm);
  std::optional<V> out;
  // Without a view, str_view has failed; no ValueError is set over that failure.
  if (view) {
    for (const auto& row : table) {
      if (row.text == *view) {
        out = row.value;
        break;
      }
    }
    if (!out) {
      std::string message(head);
      error::append_quoted(message, *view);
      message += tail;
      PyErr_SetString(PyExc_ValueError, message.c_str());
    }
  }
  // Released only now because view reads norm's text, also for the error message.
  Py_DECREF(norm);
  return out;
}

}  // namespace

std::optional<ff::SecType> parse_flatfile_sec_type(PyObject* text) {
  return parse(text, "upper", kSecTypes, "unknown flat-file sec_type: ",
               " (expected OPTION, STOCK, or INDEX)");
}

std::optional<ff::ReqType> parse_flatfile_req_type(PyObject* text) {
  return parse(text, "upper", kReqTypes, "unknown flat-file req_type: ",
               " (expected EOD, QUOTE, OPEN_INTEREST, OHLC, TRADE, TRADE_QUOTE)");
}

std::optional<ff::FlatFileFormat> parse_flatfile_format(PyObject* text) {
  // Must come before parse, which would hand the null or None to str.lower.
  if (!text || text == Py_None) return ff::FlatFileFormat::Csv;
  return parse(text, "lower", kFormats, "unknown flat-file format: ", " (expected csv or jsonl)");
}

}  // namespace quotarch::python::flatfiles
