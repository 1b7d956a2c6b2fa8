#pragma once

// A small strict JSON checker for the documents the runtime writes: exactly one JSON text as
// RFC 8259 defines it (well-formed UTF-8, the number grammar without leading zeros, escapes of
// the standard set only, no lone surrogate escapes), and no object that repeats a key, keys
// compared after unescaping. Parses nothing into values; it only says what is wrong.

#include <string>
#include <string_view>

namespace kavor_test {

// Empty when `text` is valid; else what is wrong and at which byte offset.
std::string json_problem(std::string_view text);

}  // namespace kavor_test
