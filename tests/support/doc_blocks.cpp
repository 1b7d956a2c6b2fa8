/*
 * Pulls fenced example blocks and Markdown table rows out of files under KAVOR_DOCS_DIR, each
 * found by a marker line that must match exactly, and splits quoted texts out of table cells.
 * doc_example and doc_table each read the whole file line by line through a small state machine,
 * so a second marker is caught even after the block or table has been read. cells and trimmed do
 * the per-line splitting for doc_table. Every failure throws std::runtime_error with the file's
 * path in the message.
 */
#include "support/doc_blocks.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#ifndef KAVOR_DOCS_DIR
#error "KAVOR_DOCS_DIR must name the docs/ directory of the source tree"
#endif

namespace kavor_test {
namespace {

// Only spaces are trimmed, not tabs. An all-blank cell gives "" because find_first_not_of finds
// nothing.
std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The cells of one table line `| a | b |`. A `|` inside backticks does not occur in the tables read.
std::vector<std::string> cells(const std::string& line) {
  // Starting at 1 skips the leading bar. Each cell runs up to the next bar, so "| a | b |" gives a
  // and b, and any text after the last bar is dropped.
  std::vector<std::string> out;
  std::size_t start = 1;
  for (std::size_t bar = line.find('|', start); bar != std::string::npos; bar = line.find('|', start)) {
    out.push_back(trimmed(line.substr(start, bar - start)));
    start = bar + 1;
  }
  return out;
}

}  // namespace

std::string doc_example(const std::string& file, const std::string& name) {
  const std::string path = std::string(KAVOR_DOCS_DIR) + "/" + file;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  const std::string marker = "<!-- example: " + name + " -->";
  // Lines before the marker and after the closing fence are ignored, but a repeated marker in
  // either place still throws.
  enum class Seen { before, marker, inside, done } seen = Seen::before;
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (line == marker) {
      if (seen != Seen::before) throw std::runtime_error(path + ": example " + name + " is given twice");
      seen = Seen::marker;
    } else if (seen == Seen::marker && line.rfind("```", 0) == 0) {
      seen = Seen::inside;
    } else if (seen == Seen::inside && line.rfind("```", 0) == 0) {
      seen = Seen::done;
    } else if (seen == Seen::inside) {
      text += line;
      text += '\n';
    }
  }
  if (seen == Seen::before) throw std::runtime_error(path + ": no example " + name);
  // Reached when the marker was found but no fence opened, or a fence opened and never closed.
  if (seen != Seen::done) throw std::runtime_error(path + ": example " + name + " has no closed block");
  return text;
}

std::vector<std::vector<std::string>> doc_table(const std::string& file, const std::string& name) {
  const std::string path = std::string(KAVOR_DOCS_DIR) + "/" + file;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  const std::string marker = "<!-- table: " + name + " -->";
  // The first table line after the marker is taken as the header and the second as the separator,
  // and neither is kept. Non-table lines between the marker and the table, such as blank lines,
  // leave the state unchanged.
  enum class Seen { before, marker, header, body, done } seen = Seen::before;
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    const bool table_line = line.rfind('|', 0) == 0;
    if (line == marker) {
      if (seen != Seen::before) throw std::runtime_error(path + ": table " + name + " is given twice");
      seen = Seen::marker;
    } else if (seen == Seen::marker && table_line) {
      seen = Seen::header;
    } else if (seen == Seen::header && table_line) {
      seen = Seen::body;  // the separator row
    } else if (seen == Seen::body && table_line) {
      rows.push_back(cells(line));
    } else if (seen == Seen::body) {
      seen = Seen::done;
    }
  }
  if (seen == Seen::before) throw std::runtime_error(path + ": no table " + name);
  // This covers a marker followed by no table, or a table with only a header and a separator.
  if (rows.empty()) throw std::runtime_error(path + ": table " + name + " has no rows");
  return rows;
}

std::vector<std::string> quoted(const std::string& cell) {
  std::vector<std::string> out;
  // There is no escape handling: the next quote always closes. For `"a", "b"` the first pair spans
  // 0..2 and gives a, then the search resumes at 3 and the pair 5..7 gives b. An odd number of
  // quotes throws.
  for (std::size_t open = cell.find('"'); open != std::string::npos; open = cell.find('"', open)) {
    const std::size_t close = cell.find('"', open + 1);
    if (close == std::string::npos) throw std::runtime_error("unbalanced quotes in " + cell);
    out.push_back(cell.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return out;
}

}  // namespace kavor_test
