#pragma once

// Readers of the forms in which docs/ shows bytes and documents, so that tests can compare the
// reference's examples with what the libraries write: annotated hex, one line of hex bytes, and
// JSON laid out for reading.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavor_test {

// The bytes of annotated hex: on every line, the two-digit hex tokens before a '#' (the rest of
// the line is a comment). Throws std::runtime_error naming a token that is not one byte.
std::vector<std::uint8_t> hex_bytes(std::string_view annotated);

// The bytes as one line of two-digit lower-case hex tokens separated by single spaces.
std::string hex_line(const std::vector<std::uint8_t>& bytes);

// `text` without the whitespace outside strings: the layout of a JSON example taken away, which
// gives the bytes the library writes (it writes no whitespace).
std::string json_without_layout(std::string_view text);

// The names of the members of the object reached from the root of a JSON text written without
// whitespace by `path` (a member's name, or the decimal index of an array element), in order.
std::vector<std::string> json_keys(std::string_view text, const std::vector<std::string>& path);

// The members of a JSON text written without whitespace whose value is null, each as its path from
// the root (members by name, array elements by decimal index), in the order they are written.
std::vector<std::vector<std::string>> json_null_members(std::string_view text);

// A JSON text written without whitespace, laid out for reading: two spaces of indentation per
// level, "key": value, and a container that holds no container on one line when that line stays
// within 100 columns. Shown when an example differs, so that it can be pasted into docs/.
std::string json_laid_out(std::string_view text);

}  // namespace kavor_test
