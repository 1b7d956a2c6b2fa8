#include "support/doc_blocks.h"

#include <fstream>
#include <stdexcept>

#ifndef KAVOR_DOCS_DIR
#error "KAVOR_DOCS_DIR must name the docs/ directory of the source tree"
#endif

namespace kavor_test {

std::string doc_example(const std::string& file, const std::string& name) {
  const std::string path = std::string(KAVOR_DOCS_DIR) + "/" + file;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  const std::string marker = "<!-- example: " + name + " -->";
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
  if (seen != Seen::done) throw std::runtime_error(path + ": example " + name + " has no closed block");
  return text;
}

}  // namespace kavor_test
