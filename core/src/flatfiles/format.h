#pragma once

// The output formats of a decoded flat file.

#include <filesystem>

namespace quotarch::flatfiles::format {

enum class FlatFileFormat : int { Csv = 0, Jsonl = 1 };

// "csv" or "jsonl".
const char* extension(FlatFileFormat f) noexcept;

// The path with ".csv" or ".jsonl" added to its final component, unless that component already
// has an extension: a dot anywhere but at its start, even with nothing after it ("out." and
// "a.txt" stay, ".hidden" becomes ".hidden.csv"). A path without a final name ("", "/", "..")
// comes back unchanged.
std::filesystem::path ensure_extension(const std::filesystem::path& path, FlatFileFormat f);

}  // namespace quotarch::flatfiles::format

namespace quotarch::flatfiles {
using format::FlatFileFormat;
}
