#pragma once

// The texts a caller names a flat-file security type, request type and output format with.
// Each parser takes the argument as extracted (a str), normalises it with Python's own
// `str.upper()` / `str.lower()` and matches the result exactly: no trimming, no prefixes.

#include <Python.h>

#include <optional>

#include "flatfiles/format.h"
#include "flatfiles/sectype.h"

namespace quotarch::python::flatfiles {

// "OPTION", "STOCK", "INDEX" after upper-casing; else ValueError
// "unknown flat-file sec_type: {quoted upper-cased text} (expected OPTION, STOCK, or INDEX)".
std::optional<quotarch::flatfiles::SecType> parse_flatfile_sec_type(PyObject* text);

// "EOD", "QUOTE", "OPEN_INTEREST"/"OPENINTEREST", "OHLC", "TRADE", "TRADE_QUOTE"/"TRADEQUOTE"
// after upper-casing; else ValueError "unknown flat-file req_type: {} (expected ...)".
std::optional<quotarch::flatfiles::ReqType> parse_flatfile_req_type(PyObject* text);

// nullptr or None is "csv"; otherwise "csv", "json" or "jsonl" after lower-casing; else
// ValueError "unknown flat-file format: {} (expected csv or jsonl)".
std::optional<quotarch::flatfiles::FlatFileFormat> parse_flatfile_format(PyObject* text);

}  // namespace quotarch::python::flatfiles
