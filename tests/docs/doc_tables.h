#pragma once

// Reads the tables of the reference in docs/, so that tests check that a table lists exactly what
// the code has (its messages, its counters).
//
// A table is the first Markdown table after a line that holds exactly `<!-- table: NAME -->`.

#include <string>
#include <vector>

namespace kavor_test {

// The body rows of table `name` in docs/`file`, each as its cells with the surrounding blanks
// removed; the header row and the separator row are left out. Throws std::runtime_error naming the
// file and the table when either is missing, the name is given twice, or no table follows.
std::vector<std::vector<std::string>> doc_table(const std::string& file, const std::string& name);

// The texts between double quotes in `cell`, in order: `"a", "b"` gives a and b.
std::vector<std::string> quoted(const std::string& cell);

}  // namespace kavor_test
