#pragma once

// Reads the examples and tables out of the reference in docs/, so that tests compare them with
// what the libraries and the test encoder produce and the reference cannot drift from the code.
//
// An example is the first fenced block (``` ... ```) after a line that holds exactly
// `<!-- example: NAME -->`; a table is the first Markdown table after a line that holds exactly
// `<!-- table: NAME -->`. A Markdown viewer shows the block or table and hides the marker.

#include <string>
#include <vector>

namespace kavor_test {

// The text between the fences of example `name` in docs/`file`, each line ended by '\n'.
// Throws std::runtime_error naming the file and the example when either is missing, when the name
// is given twice, or when no closed fence follows the marker.
std::string doc_example(const std::string& file, const std::string& name);

// The body rows of table `name` in docs/`file`, each as its cells with the surrounding blanks
// removed; the header row and the separator row are left out. Throws std::runtime_error naming the
// file and the table when either is missing, the name is given twice, or no table follows.
std::vector<std::vector<std::string>> doc_table(const std::string& file, const std::string& name);

// The texts between double quotes in `cell`, in order: `"a", "b"` gives a and b.
std::vector<std::string> quoted(const std::string& cell);

}  // namespace kavor_test
