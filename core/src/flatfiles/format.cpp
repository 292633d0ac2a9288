/*
 * Maps an output format to its extension and adds that to paths whose last component has none.
 */
#include "flatfiles/format.h"

#include <string>

namespace quotarch::flatfiles::format {

const char* extension(FlatFileFormat f) noexcept {
  return f == FlatFileFormat::Csv ? "csv" : "jsonl";
}

std::filesystem::path ensure_extension(const std::filesystem::path& path, FlatFileFormat f) {
  std::string text = path.native();
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '/') --end;
  const std::size_t slash = text.rfind('/', end == 0 ? 0 : end - 1);
  const std::size_t begin = slash == std::string::npos || end == 0 ? 0 : slash + 1;
  const std::string_view name = std::string_view(text).substr(begin, end - begin);
  if (name.empty() || name == "." || name == "..") return path;
  // The search starts at the second character, so a leading dot does not count as an extension.
  if (name.find('.', 1) != std::string_view::npos) return path;
  // Drops trailing slashes first: "out/day/" becomes "out/day.csv".
  text.resize(end);
  text += '.';
  text += extension(f);
  return text;
}

}  // namespace quotarch::flatfiles::format
