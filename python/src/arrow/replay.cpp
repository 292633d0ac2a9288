// The module function `decode_response_bytes`: a recorded historical answer (the serialized
// ResponseData chunks of one call) back to the typed list the call returns.
#include <Python.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arrow/replay.h"
#include "binder/binder.h"
#include "binder/convert.h"
#include "hadrim/endpoints/parsed_endpoints_generated.h"
#include "module/add.h"
#include "module/steps.h"
#include "ticks/tick_classes.h"

namespace quotarch::python::arrow {
namespace {

namespace ep = hadrim::endpoints;

constexpr std::array<std::string_view, 2> kParams{"endpoint", "chunks"};
constexpr MethodDescriptor kDecode{"decode_response_bytes", "", kParams, 2};

// The bytes of one chunk: a view of the object's buffer, or the bytes of a sequence of ints.
class ChunkBytes {
 public:
  // Holds either an acquired buffer in `view_` or bytes in `copy_`, with `held_` telling which.
  // Copying is deleted because two owners would release the same buffer twice.
  ChunkBytes() = default;
  ChunkBytes(const ChunkBytes&) = delete;
  ChunkBytes& operator=(const ChunkBytes&) = delete;
  // Needed because the vector in `chunks_of` moves its elements when it grows. Clearing `held_` in
  // the source leaves one owner, so `PyBuffer_Release` runs once for each buffer acquired.
  ChunkBytes(ChunkBytes&& o) noexcept : view_(o.view_), held_(o.held_), copy_(std::move(o.copy_)) {
    o.held_ = false;
  }
  ~ChunkBytes() {
    if (held_) PyBuffer_Release(&view_);
  }

  // False with a TypeError (not yet named after the parameter) or OverflowError set.
  bool take(PyObject* obj) {
    // A str is a sequence too, so it is turned away first; otherwise the error would speak of its
    // first character and not of the whole value.
    if (PyUnicode_Check(obj)) {
      PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `bytes`");
      return false;
    }
    if (PyObject_CheckBuffer(obj)) {
      // `PyBUF_SIMPLE` asks for plain contiguous bytes. The acquired view keeps the exporting
      // object alive, so the caller may drop its own reference to `obj`.
      if (PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) == 0) {
        held_ = true;
        return true;
      }
      PyErr_Clear();  // not contiguous bytes: read it as a sequence below
    }
    if (!PySequence_Check(obj)) {
      not_an_instance(obj, "bytes");
      return false;
    }
    nanobind::object it = nanobind::steal(PyObject_GetIter(obj));
    if (!it) return false;
    while (PyObject* item = PyIter_Next(it.ptr())) {
      auto v = U8::convert(item);
      // `v` holds a converted number, not a reference, so the item can go before the check, which
      // covers the failure path as well.
      Py_DECREF(item);
      if (!v) return false;
      copy_.push_back(*v);
    }
    // `PyIter_Next` returns null both at the end and on an error; the error indicator alone tells
    // a complete copy from one cut short.
    return !PyErr_Occurred();
  }

  // The held case points straight into the Python object's memory, so the `ChunkBytes` must
  // outlive the result. An empty sequence yields an empty chunk from `copy_`.
  replay::Chunk bytes() const {
    if (held_) return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    return copy_;
  }

 private:
  using U8 = Int<std::uint8_t>;
  Py_buffer view_{};
  bool held_ = false;
  std::vector<std::uint8_t> copy_;
};

// The chunks of the `chunks` argument; nullopt with the exception set.
std::optional<std::vector<ChunkBytes>> chunks_of(PyObject* seq) {
  if (PyUnicode_Check(seq)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to a list of byte strings");
    return std::nullopt;
  }
  if (!PySequence_Check(seq)) {
    not_an_instance(seq, "Sequence");
    return std::nullopt;
  }
  std::vector<ChunkBytes> out;
  // Only a hint for `reserve`: a sequence that cannot tell its length is still read through its
  // iterator, so that error is dropped.
  const Py_ssize_t hint = PySequence_Size(seq);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    out.reserve(static_cast<std::size_t>(hint));
  }
  nanobind::object it = nanobind::steal(PyObject_GetIter(seq));
  if (!it) return std::nullopt;
  while (PyObject* item = PyIter_Next(it.ptr())) {
    nanobind::object held = nanobind::steal(item);
    // The element is put in the vector first and filled in place. On failure, destroying `out`
    // releases the buffers taken from earlier chunks.
    if (!out.emplace_back().take(item)) return std::nullopt;
  }
  if (PyErr_Occurred()) return std::nullopt;
  return out;
}

using Decode = PyObject* (*)(std::span<const replay::Chunk>);

// Instantiated once per builder, with one signature for all, so that each instance fits the
// `Decode` pointer in a `Row`. Errors come back as a variant: a chunk that is no `ResponseData`
// becomes ValueError, while any other chunk error and each `DecodeError` become RuntimeError.
template <class Builder>
PyObject* decode(std::span<const replay::Chunk> chunks) {
  using Tick = typename Builder::Tick;
  auto records = replay::decode_records<Tick>(chunks, &Builder::parse);
  if (!records) {
    if (const auto* c = std::get_if<replay::ChunkError>(&records.error())) {
      PyObject* type = c->kind == replay::ChunkError::Kind::NotResponseData ? PyExc_ValueError
                                                                            : PyExc_RuntimeError;
      PyErr_SetString(type, c->to_string().c_str());
    } else {
      const auto& e = std::get<hadrim::decode::error::DecodeError>(records.error());
      PyErr_SetString(PyExc_RuntimeError, e.to_string().c_str());
    }
    return nullptr;
  }
  return make_tick_list<Tick>(std::move(*records));
}

// Ties an endpoint name to its `decode` instance. The name is the macro argument turned into a
// literal, so the view stays valid for the whole run.
struct Row {
  std::string_view endpoint;
  Decode decode;
};

// Every endpoint with a typed tick list (the list endpoints have no builder).
constexpr Row kRows[] = {
#define QUOTARCH_REPLAY_ROW(endpoint, Builder) {#endpoint, &decode<ep::Builder>},
    QUOTARCH_HADRIM_BUILDERS(QUOTARCH_REPLAY_ROW)
#undef QUOTARCH_REPLAY_ROW
};

// Both arguments are converted before the endpoint is looked up, so a call with bad chunks and an
// unknown endpoint reports the chunks.
PyObject* decode_response_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!bind(kDecode, args, static_cast<std::size_t>(nargs), kwnames, a)) return nullptr;
    auto endpoint = arg<Str>(kDecode, 0, a[0]);
    if (!endpoint) return nullptr;
    auto chunks = chunks_of(a[1]);
    if (!chunks) {
      // Only an exact TypeError gains the prefix, as in "argument 'chunks': Can't extract `str` to
      // a list of byte strings". An OverflowError from an int outside 0 to 255 keeps its text.
      name_type_error("chunks");
      return nullptr;
    }
    const Row* row = nullptr;
    for (const Row& r : kRows) {
      // The match is exact, including case.
      if (r.endpoint == *endpoint) row = &r;
    }
    if (row == nullptr) {
      // The caller can only pick another name, so the text lists the names there are.
      std::string text = "decode_response_bytes: unknown endpoint `" + std::string(*endpoint) +
                         "` (known endpoints: ";
      for (const Row& r : kRows) {
        // Comparing addresses finds the first row, the one that takes no separator before it.
        if (&r != kRows) text += ", ";
        text += r.endpoint;
      }
      text += ')';
      PyErr_SetString(PyExc_ValueError, text.c_str());
      return nullptr;
    }
    std::vector<replay::Chunk> views;
    views.reserve(chunks->size());
    // These point into `chunks`, which therefore has to stay alive and unchanged until `decode`
    // returns.
    for (const ChunkBytes& c : *chunks) views.push_back(c.bytes());
    return row->decode(views);
  });
}

PyMethodDef kDecodeDef = {
    "decode_response_bytes", as_method(&decode_response_bytes), METH_FASTCALL | METH_KEYWORDS,
    "decode_response_bytes(endpoint, chunks)\n--\n\n"
    "Decode recorded response bytes into the same typed list that the matching "
    "`QuotarchClient` endpoint would have returned.\n\n"
    "`endpoint` names an endpoint with a typed decoder: every endpoint whose result is not a "
    "`StringList`. `chunks` holds one serialized `ResponseData` per entry (bytes, or a "
    "sequence of ints 0 to 255), with the same frame boundaries as the live response stream, "
    "in arrival order.\n\n"
    "Raises ValueError for an unknown `endpoint` or a chunk that is no `ResponseData`, and "
    "RuntimeError when a chunk fails to decompress or decode, or the table does not parse."};

}  // namespace

void register_decode_response_bytes(Module& m) {
  add_function(m, &kDecodeDef);
}

}  // namespace quotarch::python::arrow
