// Aligned text tables for the command line (peer lists and the like).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vintrel::base {

// Collects rows of cells and lines them up: every cell but the last of a
// row is padded with blanks to the width of its column's widest cell plus
// two, widths counted in characters (UTF-8 code points). A column lines up
// across consecutive rows that have a cell after it; a row with fewer cells
// (or an empty line) ends the run. Output is made only by str(), so the
// whole table is written at once.
class TableWriter {
 public:
  static constexpr size_t kPadding = 2;

  // Adds text in which "\t" ends a cell and "\n" ends a row, so that
  // formats like "%s\t%s\n" carry over. Text after the last "\n" forms a
  // final row written without a line break.
  void write(std::string_view text);
  // Adds one row of cells followed by a line break. The cells are taken
  // whole, even when they hold tabs or line breaks.
  void row(std::vector<std::string> cells);

  std::string str() const;

 private:
  using Line = std::vector<std::string>;
  void format(std::string& out, std::vector<size_t>& widths, size_t line0, size_t line1) const;
  void writeLines(std::string& out, const std::vector<size_t>& widths, size_t line0, size_t line1) const;

  // The last line is the one still open (no line break yet).
  std::vector<Line> lines_{Line{""}};
};

// Characters in s: UTF-8 code points, each stray byte counted as one.
size_t textWidth(std::string_view s);

}  // namespace vintrel::base
