#include "base/table.h"

#include <algorithm>

#include "base/text.h"

namespace vintrel::base {

size_t textWidth(std::string_view s) {
  size_t n = 0;
  for (; !s.empty(); n++) s.remove_prefix(static_cast<size_t>(detail::decodeUtf8(s).size));
  return n;
}

void TableWriter::write(std::string_view text) {
  for (char c : text) {
    if (c == '\t') {
      lines_.back().emplace_back();
    } else if (c == '\n') {
      lines_.emplace_back(Line{""});
    } else {
      lines_.back().back() += c;
    }
  }
}

void TableWriter::row(std::vector<std::string> cells) {
  Line& open = lines_.back();
  for (size_t i = 0; i < cells.size(); i++) {
    if (i == 0)
      open.back() += cells[0];
    else
      open.push_back(std::move(cells[i]));
  }
  lines_.emplace_back(Line{""});
}

// Lines up one column over each run of consecutive lines that have a cell
// after it, then the columns to its right within that run.
void TableWriter::format(std::string& out, std::vector<size_t>& widths, size_t line0, size_t line1) const {
  size_t column = widths.size();
  for (size_t t = line0; t < line1; t++) {
    if (column + 1 >= lines_[t].size()) continue;
    writeLines(out, widths, line0, t);
    line0 = t;
    size_t width = 0;
    for (; t < line1 && column + 1 < lines_[t].size(); t++)
      width = std::max(width, textWidth(lines_[t][column]) + kPadding);
    widths.push_back(width);
    format(out, widths, line0, t);
    widths.pop_back();
    line0 = t;
  }
  writeLines(out, widths, line0, line1);
}

void TableWriter::writeLines(std::string& out, const std::vector<size_t>& widths, size_t line0,
                             size_t line1) const {
  for (size_t i = line0; i < line1; i++) {
    const Line& line = lines_[i];
    for (size_t j = 0; j < line.size(); j++) {
      out += line[j];
      if (j < widths.size()) out.append(widths[j] - std::min(widths[j], textWidth(line[j])), ' ');
    }
    if (i + 1 < lines_.size()) out += '\n';
  }
}

std::string TableWriter::str() const {
  std::string out;
  std::vector<size_t> widths;
  format(out, widths, 0, lines_.size());
  return out;
}

}  // namespace vintrel::base
