#pragma once

// Reads the examples out of the reference in docs/, so that tests compare them with what the
// libraries and the test encoder produce and the reference cannot drift from the code.
//
// An example is the first fenced block (``` ... ```) after a line that holds exactly
// `<!-- example: NAME -->`; a Markdown viewer shows the block and hides the marker.

#include <string>

namespace kavor_test {

// The text between the fences of example `name` in docs/`file`, each line ended by '\n'.
// Throws std::runtime_error naming the file and the example when either is missing, when the name
// is given twice, or when no closed fence follows the marker.
std::string doc_example(const std::string& file, const std::string& name);

}  // namespace kavor_test
