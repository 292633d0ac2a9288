/*
 * Builds Arrow columns from fixed-stride tick records or from a list of strings, and exports
 * batches through the Arrow C data and stream interfaces without copying column data. Records are
 * converted range by range in two passes: the first writes fixed-width values and range-relative
 * text offsets, the second joins the text bytes and shifts the offsets. Both ways of building a
 * batch finish with validate and throw ArrowError if it reports a problem. Finished columns are
 * const and held by shared_ptr, and an exported array holds its own reference, so it can outlive
 * the batch or stream it came from.
 */
#include "arrow/batch.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "arrow/pieces.h"
#include "common/pages.h"

namespace quotarch::arrow {
namespace {

// Used both as the alignment of a block and as the unit its capacity is rounded to, in line with
// Arrow's recommendation of 64 bytes.
constexpr std::size_t kAlign = 64;
constexpr const char* kTextTooLong =
    "Utf8 column exceeds 2147483647 bytes of text; 32-bit offsets cannot address it";
constexpr std::size_t kMaxText = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// Zero also gives 64, so an empty column still owns a block; validate rejects a column whose data
// pointer is null. Otherwise 1 gives 64 and 65 gives 128.
std::size_t round_up(std::size_t n) {
  return n == 0 ? kAlign : (n + kAlign - 1) / kAlign * kAlign;
}

template <class T>
Schema schema_of() {
  using Info = ticks::TickInfo<T>;
  Schema s;
  for (const ticks::Field& f : Info::python_fields()) {
    Type t = Type::Int32;
    switch (f.kind) {
      case ticks::Kind::I32:
        t = Type::Int32;
        break;
      case ticks::Kind::I64:
        t = Type::Int64;
        break;
      case ticks::Kind::F64:
        t = Type::Float64;
        break;
      case ticks::Kind::Text:
      // A Right field is an int32 in the record but a text column in Arrow; text_of does the
      // conversion.
      case ticks::Kind::Right:
        t = Type::Utf8;
        break;
    }
    s.fields.push_back(FieldSpec{std::string(Info::arrow_name(f.name)), t});
  }
  return s;
}

// Meant for fixed-width types. Utf8 would also yield 8, so callers sort out text columns first.
std::size_t width_of(Type t) {
  return t == Type::Int32 ? 4 : 8;
}

// ---- export -------------------------------------------------------------------------------

struct SchemaPrivate {
  std::string name;
  // Sized once before pointers into it are taken; growing it later would leave the entries of
  // children dangling.
  std::vector<ArrowSchema> child_structs;
  std::vector<ArrowSchema*> children;
};

// Children go first because their structs live inside the private data deleted next. A null
// release marks the struct as released, so a second call returns at the check.
void release_schema(ArrowSchema* s) {
  if (!s || !s->release) return;
  auto* p = static_cast<SchemaPrivate*>(s->private_data);
  for (ArrowSchema* c : p->children) {
    if (c->release) c->release(c);
  }
  delete p;
  s->release = nullptr;
}

void release_child_schema(ArrowSchema* s) {
  if (!s || !s->release) return;
  delete static_cast<std::string*>(s->private_data);
  s->release = nullptr;
}

struct ArrayPrivate {
  // This reference keeps the column's buffers alive for as long as the consumer holds the array.
  std::shared_ptr<const Column> column;  // null for the struct parent
  // Validity first, then offsets and values for text, or values alone for fixed-width types. The
  // exported struct points at this array itself, so it must live until release.
  const void* buffers[3] = {nullptr, nullptr, nullptr};
  std::vector<ArrowArray> child_structs;
  std::vector<ArrowArray*> children;
};

// Serves parents and children alike: a child has an empty children list, so only its column
// reference is dropped.
void release_array(ArrowArray* a) {
  if (!a || !a->release) return;
  auto* p = static_cast<ArrayPrivate*>(a->private_data);
  for (ArrowArray* c : p->children) {
    if (c->release) c->release(c);  // only those not moved out by the consumer
  }
  delete p;
  a->release = nullptr;
}

void fill_child(const std::shared_ptr<const Column>& col, ArrowArray* out) {
  auto* p = new ArrayPrivate{};
  p->column = col;
  // Arrow lets the validity buffer be null when there are no nulls.
  p->buffers[0] = col->null_count > 0 ? col->validity.data() : nullptr;
  std::int64_t n_buffers = 2;
  if (col->type == Type::Utf8) {
    p->buffers[1] = col->offsets.data();
    p->buffers[2] = col->values.data();
    n_buffers = 3;
  } else {
    p->buffers[1] = col->values.data();
  }
  *out = ArrowArray{col->length, col->null_count, 0, n_buffers, 0, p->buffers, nullptr, nullptr,
                    &release_array, p};
}

struct StreamPrivate {
  RecordBatch batch;
  bool sent = false;
};

// Callers reach this through a C function pointer, so no exception may escape; a failure is
// returned as an errno value instead. Each call exports a new, independently owned schema.
int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
  try {
    export_schema(static_cast<StreamPrivate*>(s->private_data)->batch.schema, out);
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

// The stream carries exactly one batch: the first successful call delivers it, and later calls
// report the end with a null release and a return value of 0.
int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* p = static_cast<StreamPrivate*>(s->private_data);
  if (p->sent) {
    out->release = nullptr;  // end of stream
    return 0;
  }
  try {
    export_batch(p->batch, out);
    // Set only after the export has succeeded, so a call that failed with ENOMEM can be repeated.
    p->sent = true;
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

// The stream interface permits null here, meaning that no detail exists beyond the error code.
const char* stream_last_error(ArrowArrayStream*) {
  return nullptr;
}

// Drops the stream's own batch; arrays already handed out keep their columns through their own
// references.
void stream_release(ArrowArrayStream* s) {
  if (!s || !s->release) return;
  delete static_cast<StreamPrivate*>(s->private_data);
  s->release = nullptr;
}

}  // namespace

// Format codes of the Arrow C data interface; "u" is text with 32-bit offsets, which is why the
// text limit applies. The strings are literals, so exported schemas can point at them without
// owning them.
const char* format_of(Type t) noexcept {
  switch (t) {
    case Type::Int32:
      return "i";
    case Type::Int64:
      return "l";
    case Type::Float64:
      return "g";
    case Type::Utf8:
      return "u";
    case Type::UInt64:
      return "L";
  }
  return "";
}

// ---- buffers ------------------------------------------------------------------------------

Buffer::Buffer(std::size_t bytes) {
  // reserve zeroes the new block, so a buffer made this way reads as zeros; Utf8Builder relies on
  // that for its first offset.
  reserve(bytes);
  resize(bytes);
}

// Frees the block held so far, then leaves the source empty so that the taken block has a single
// owner. Without the self-check, assigning a buffer to itself would free its own contents.
Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    common::pages::free(data_, cap_);
    data_ = o.data_;
    size_ = o.size_;
    cap_ = o.cap_;
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  return *this;
}

Buffer::~Buffer() {
  common::pages::free(data_, cap_);
}

// The caller must write all of the requested bytes; only the padding is zeroed. For 10 bytes the
// capacity is 64 and the last 54 are cleared.
Buffer Buffer::uninitialized(std::size_t bytes) {
  Buffer b;
  const std::size_t cap = round_up(bytes);
  auto* p = static_cast<std::byte*>(common::pages::allocate(cap, kAlign));
  std::memset(p + bytes, 0, cap - bytes);  // a block holds what it last held
  b.data_ = p;
  b.size_ = bytes;
  b.cap_ = cap;
  return b;
}

// Large buffers are blocks of common/pages.h, grown by remapping them: the memory of a table
// goes back to their cache when the table goes, whatever thread frees it.
void Buffer::reserve(std::size_t bytes) {
  // The null test makes even reserve(0) allocate on a new buffer, which gives a text column
  // without any bytes the data pointer validate asks for.
  if (data_ && bytes <= cap_) return;
  const std::size_t cap = round_up(bytes);
  auto* p = static_cast<std::byte*>(common::pages::reallocate(data_, cap_, cap, kAlign));
  // Everything past the contents reads as zero.
  std::memset(p + size_, 0, cap - size_);
  data_ = p;
  cap_ = cap;
}

void Buffer::resize(std::size_t bytes) {
  reserve(bytes);
  size_ = bytes;
}

// ---- Utf8 ---------------------------------------------------------------------------------

Utf8Builder::Utf8Builder(std::size_t count, std::size_t bytes_hint) : col_{Type::Utf8} {
  // One offset more than there are texts, with the leading 0 already in place. This buffer is not
  // grown later, so append may be called at most count times.
  col_.offsets = Buffer((count + 1) * sizeof(std::int32_t));
  col_.values = Buffer();
  col_.values.reserve(bytes_hint);
}

void Utf8Builder::append(std::string_view text) {
  // Comparing with the room left, instead of adding first, cannot overflow, since bytes_ never
  // passes the limit.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) - bytes_) {
    throw ArrowError(kTextTooLong);
  }
  if (bytes_ + text.size() > col_.values.capacity()) {
    // At least doubles, so many short appends cause few reallocations: with 60 of 64 bytes used, a
    // text of 10 needs 70 and gets 128.
    col_.values.reserve(std::max(bytes_ + text.size(), col_.values.capacity() * 2));
  }
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(col_.values.data() + bytes_, text.data(), text.size());
  bytes_ += text.size();
  col_.values.resize(bytes_);
  ++n_;
  const auto end = static_cast<std::int32_t>(bytes_);
  // n_ has already been raised, so this fills the slot after the previous end. Appending "ab", ""
  // and "c" leaves 0, 2, 2, 3.
  std::memcpy(col_.offsets.data() + n_ * sizeof(std::int32_t), &end, sizeof end);
}

// Trims the offsets to the texts really appended, and consumes the builder because the column is
// moved out.
Column Utf8Builder::finish() && {
  col_.length = static_cast<std::int64_t>(n_);
  col_.offsets.resize((n_ + 1) * sizeof(std::int32_t));
  return std::move(col_);
}

// ---- tick records to columns --------------------------------------------------------------

namespace {

// Rows of one range read together, so that a block of records stays in cache while each of
// its columns is written.
constexpr std::size_t kBlockBytes = std::size_t{256} << 10;

// W is a compile-time constant, so the copy can compile to a plain load and store, and memcpy has
// no alignment demands on either side.
template <std::size_t W>
void gather(const std::byte* src, std::size_t stride, std::size_t count, std::byte* out) {
  for (std::size_t i = 0; i < count; ++i) std::memcpy(out + i * W, src + i * stride, W);
}

std::string_view text_of(const std::byte* rec, const ticks::Field& f) {
  if (f.kind == ticks::Kind::Right) return ticks::right_text(ticks::load<std::int32_t>(rec, f));
  // The record must hold a live std::string at this offset, and the view stays valid only while
  // that string is unchanged.
  return *reinterpret_cast<const std::string*>(rec + f.offset);
}

}  // namespace

// The fields must be in the order of the schema's columns, since columns are matched by position.
// Throws ArrowError if a text column passes the 32-bit limit or the result does not fit the
// schema.
RecordBatch records_to_batch(const std::byte* base, std::size_t record_bytes, std::size_t n,
                             std::span<const ticks::Field> fields, Schema schema) {
  const std::size_t m = fields.size();
  std::vector<Column> cols(m);
  std::vector<std::byte*> out(m, nullptr);
  // Maps a column to its place among the text columns, and text_cols maps back. For the kinds I32,
  // Text, F64, Right, text_cols is {1, 3} and columns 1 and 3 have slots 0 and 1.
  std::vector<std::size_t> text_slot(m, 0);
  std::vector<std::size_t> text_cols;
  for (std::size_t c = 0; c < m; ++c) {
    const auto& f = fields[c];
    Column& col = cols[c];
    col.length = static_cast<std::int64_t>(n);
    if (f.kind == ticks::Kind::Text || f.kind == ticks::Kind::Right) {
      col.type = Type::Utf8;
      col.offsets = Buffer::uninitialized((n + 1) * sizeof(std::int32_t));
      // The passes below write only from slot 1 on, so the leading offset must be set here.
      std::memset(col.offsets.data(), 0, sizeof(std::int32_t));
      out[c] = col.offsets.data();
      text_slot[c] = text_cols.size();
      text_cols.push_back(c);
      continue;
    }
    col.type = f.kind == ticks::Kind::I32 ? Type::Int32 : f.kind == ticks::Kind::I64 ? Type::Int64 : Type::Float64;
    col.values = Buffer::uninitialized(n * width_of(col.type));
    out[c] = col.values.data();
  }

  // Each range writes its rows of every fixed-width column in place, its texts' end offsets
  // counted from the range's own start, and its text bytes into a buffer of its own.
  const std::size_t pieces = piece_count(n, record_bytes);
  const std::size_t texts = text_cols.size();
  // One string per range and text column, at p * texts + t, so no two ranges append to the same
  // one.
  std::vector<std::string> scratch(pieces * texts);
  const auto rows_of = [&](std::size_t p) { return piece_range(p, pieces, n); };
  run_pieces(pieces, [&](std::size_t p) {
    const auto [first, last] = rows_of(p);
    std::string* own = scratch.data() + p * texts;
    for (std::size_t t = 0; t < texts; ++t) {
      if (fields[text_cols[t]].kind == ticks::Kind::Right) own[t].reserve(last - first);
    }
    // Records of 128 bytes give blocks of 2048 rows. A record larger than the block size would
    // give 0, and the loop over r would then never advance.
    const std::size_t block = std::max<std::size_t>(1, kBlockBytes / record_bytes);
    for (std::size_t r = first; r < last; r += block) {
      const std::size_t k = std::min(block, last - r);
      const std::byte* recs = base + r * record_bytes;
      for (std::size_t c = 0; c < m; ++c) {
        const auto& f = fields[c];
        switch (f.kind) {
          case ticks::Kind::I32:
            gather<4>(recs + f.offset, record_bytes, k, out[c] + r * 4);
            break;
          case ticks::Kind::I64:
          case ticks::Kind::F64:
            gather<8>(recs + f.offset, record_bytes, k, out[c] + r * 8);
            break;
          case ticks::Kind::Text:
          case ticks::Kind::Right: {
            std::string& bytes = own[text_slot[c]];
            // The end of row r belongs in slot r + 1, so neighbouring ranges write disjoint slots.
            std::byte* ends = out[c] + (r + 1) * sizeof(std::int32_t);
            for (std::size_t j = 0; j < k; ++j) {
              const std::string_view text = text_of(recs + j * record_bytes, f);
              // Bounds the bytes of one range, which keeps the cast below lossless; the sum over
              // all ranges is checked when the starts are computed.
              if (text.size() > kMaxText - bytes.size()) throw ArrowError(kTextTooLong);
              bytes.append(text);
              const auto end = static_cast<std::int32_t>(bytes.size());
              std::memcpy(ends + j * sizeof end, &end, sizeof end);
            }
            break;
          }
        }
      }
    }
  });

  // Then each text column takes its ranges' bytes one after another, each range's offsets
  // moved up by the bytes of the ranges before it.
  std::vector<std::size_t> starts(pieces * texts);
  for (std::size_t t = 0; t < texts; ++t) {
    std::size_t total = 0;
    for (std::size_t p = 0; p < pieces; ++p) {
      // The start of a range is the sum of the sizes before it: sizes 5, 0 and 7 give starts 0, 5
      // and 5 and a total of 12.
      starts[p * texts + t] = total;
      const std::size_t size = scratch[p * texts + t].size();
      if (size > kMaxText - total) throw ArrowError(kTextTooLong);
      total += size;
    }
    cols[text_cols[t]].values = Buffer::uninitialized(total);
  }
  if (texts > 0) {
    run_pieces(pieces, [&](std::size_t p) {
      const auto [first, last] = rows_of(p);
      for (std::size_t t = 0; t < texts; ++t) {
        Column& col = cols[text_cols[t]];
        std::string& bytes = scratch[p * texts + t];
        const std::size_t start = starts[p * texts + t];
        std::memcpy(col.values.data() + start, bytes.data(), bytes.size());
        // Swapping with an empty string gives the memory back at once, where clear would keep the
        // capacity until the function returns.
        std::string().swap(bytes);
        // With nothing before this range, its relative offsets are already the final ones.
        if (start == 0) continue;
        std::byte* ends = col.offsets.data() + (first + 1) * sizeof(std::int32_t);
        for (std::size_t j = 0; j < last - first; ++j) {
          std::int32_t end;
          std::memcpy(&end, ends + j * sizeof end, sizeof end);
          // With a start of 5, relative ends 2 and 4 become 7 and 9. The sum fits because the
          // column's total was checked against kMaxText.
          end += static_cast<std::int32_t>(start);
          std::memcpy(ends + j * sizeof end, &end, sizeof end);
        }
      }
    });
  }

  RecordBatch batch{std::move(schema), static_cast<std::int64_t>(n), {}};
  batch.columns.reserve(m);
  for (Column& col : cols) batch.columns.push_back(std::make_shared<const Column>(std::move(col)));
  if (auto err = validate(batch)) throw ArrowError(*err);
  return batch;
}

// ---- schemas and validation ---------------------------------------------------------------

std::optional<Schema> arrow_schema_for_qualname(std::string_view name) {
// Expands to one name comparison per tick record type; a name that matches none of them yields
// nullopt.
#define QUOTARCH_SCHEMA_CASE(Record) \
  if (name == ticks::TickInfo<ticks::vt::Record>::name) return schema_of<ticks::vt::Record>();
  QUOTARCH_FOR_EACH_TICK(QUOTARCH_SCHEMA_CASE)
#undef QUOTARCH_SCHEMA_CASE
  return std::nullopt;
}

// Returns a description of the first problem found, or nullopt. The checks run from cheap to
// costly, ending for text columns with a scan of all the offsets.
std::optional<std::string> validate(const RecordBatch& batch) {
  if (batch.columns.size() != batch.schema.fields.size()) {
    return "Invalid: number of columns (" + std::to_string(batch.columns.size()) +
           ") does not match the schema (" + std::to_string(batch.schema.fields.size()) + ")";
  }
  for (std::size_t i = 0; i < batch.columns.size(); ++i) {
    const Column& c = *batch.columns[i];
    const FieldSpec& f = batch.schema.fields[i];
    const std::string where = "column " + std::to_string(i) + " (" + f.name + ")";
    if (c.type != f.type) return "Invalid: " + where + " type does not match the schema";
    if (c.length != batch.length) return "Invalid: " + where + " length does not match the batch";
    if (!c.values.data()) return "Invalid: " + where + " has no data buffer";
    const auto n = static_cast<std::size_t>(c.length);
    if (c.null_count > 0) {
      if (!f.nullable) return "Invalid: " + where + " holds nulls but is not nullable";
      // One bit per row, rounded up to whole bytes: 9 rows need 2 bytes.
      if (c.null_count > c.length || c.validity.size() < (n + 7) / 8) {
        return "Invalid: " + where + " validity bitmap is too small";
      }
    }
    if (c.type == Type::Utf8) {
      if (!c.offsets.data() || c.offsets.size() < (n + 1) * 4) {
        return "Invalid: " + where + " needs " + std::to_string(n + 1) + " offsets";
      }
      std::int32_t prev = 0;
      for (std::size_t k = 0; k <= n; ++k) {
        std::int32_t o;
        std::memcpy(&o, c.offsets.data() + k * 4, 4);
        // Equal neighbours are allowed and mean an empty text. Since prev starts at 0, a negative
        // offset fails here too.
        if ((k == 0 && o != 0) || o < prev) return "Invalid: " + where + " offsets are not monotone";
        prev = o;
      }
      // The offsets never decrease, so prev now holds the largest and this one comparison covers
      // them all.
      if (static_cast<std::size_t>(prev) > c.values.size()) {
        return "Invalid: " + where + " offsets run past the data buffer";
      }
    } else if (c.values.size() < n * width_of(c.type)) {
      return "Invalid: " + where + " buffer is too small";
    }
  }
  return std::nullopt;
}

RecordBatch string_batch(std::span<const std::string> texts, std::string_view column) {
  std::size_t bytes = 0;
  // Adding up the sizes first lets the builder reserve its text buffer once.
  for (const auto& t : texts) bytes += t.size();
  Utf8Builder b(texts.size(), bytes);
  for (const auto& t : texts) b.append(t);
  RecordBatch batch{Schema{{FieldSpec{std::string(column), Type::Utf8}}},
                    static_cast<std::int64_t>(texts.size()), {}};
  batch.columns.push_back(std::make_shared<const Column>(std::move(b).finish()));
  if (auto err = validate(batch)) throw ArrowError(*err);
  return batch;
}

// ---- export -------------------------------------------------------------------------------

void export_schema(const Schema& schema, ArrowSchema* out) {
  auto* p = new SchemaPrivate{};
  p->child_structs.resize(schema.fields.size());
  p->children.reserve(schema.fields.size());
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const FieldSpec& f = schema.fields[i];
    // Each child owns its name separately, so a child the consumer has moved out stays valid after
    // the parent is released.
    auto* name = new std::string(f.name);
    p->child_structs[i] = ArrowSchema{format_of(f.type), name->c_str(), nullptr,
                                      f.nullable ? ARROW_FLAG_NULLABLE : 0, 0, nullptr, nullptr,
                                      &release_child_schema, name};
    p->children.push_back(&p->child_structs[i]);
  }
  *out = ArrowSchema{"+s", p->name.c_str(), nullptr, 0,
                     static_cast<std::int64_t>(p->children.size()), p->children.data(), nullptr,
                     &release_schema, p};
}

// The batch becomes a struct array with one child per column. The parent's single buffer is its
// validity, left null because rows themselves are never null.
void export_batch(const RecordBatch& batch, ArrowArray* out) {
  auto* p = new ArrayPrivate{};
  p->buffers[0] = nullptr;
  p->child_structs.resize(batch.columns.size());
  p->children.reserve(batch.columns.size());
  for (std::size_t i = 0; i < batch.columns.size(); ++i) {
    fill_child(batch.columns[i], &p->child_structs[i]);
    p->children.push_back(&p->child_structs[i]);
  }
  *out = ArrowArray{batch.length, 0, 0, 1, static_cast<std::int64_t>(p->children.size()),
                    p->buffers, p->children.data(), nullptr, &release_array, p};
}

// Takes the batch by value and moves it into the stream, which owns it until the consumer calls
// release.
void export_stream(RecordBatch batch, ArrowArrayStream* out) {
  auto* p = new StreamPrivate{std::move(batch)};
  *out = ArrowArrayStream{&stream_get_schema, &stream_get_next, &stream_last_error,
                          &stream_release, p};
}

}  // namespace quotarch::arrow
