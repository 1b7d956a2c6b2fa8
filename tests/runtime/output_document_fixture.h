#pragma once

// Test-side readers of the output documents, written independently of the library's writers: a
// small decoder of the binary document (shortest heads, definite lengths, float64 reals, as the
// document is written) and a small JSON reader, and the comparison of the two documents of one
// exposure item by item. Failures are reported as gtest failures.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/observation_builder.h"

namespace kavor_test {

struct DocMember;

// One decoded value of either document.
struct DocValue {
  enum class Kind { kNull, kBool, kUnsigned, kNumber, kText, kArray, kMap, kRaw };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  double number = 0;
  std::string text;  // kText; kRaw: the bytes as they stand in the document
  std::vector<DocValue> items;                           // kArray
  std::vector<DocMember> members;  // kMap and JSON objects, in order

  // The member named `key`, or null when there is none.
  const DocValue* find(std::string_view key) const;
};

// A member of a map or object. A struct rather than std::pair: a pair may not be formed of the
// still incomplete DocValue.
struct DocMember {
  std::string first;
  DocValue second;
};

// Decodes the binary document: an array of 21 items whose item 4 must be `profile`, byte for byte
// (kept as kRaw). Fails the test and answers an empty list when the bytes are not such a document
// or anything follows it.
std::vector<DocValue> decode_binary_document(const Bytes& document, const Bytes& profile);

// Reads one JSON document written without whitespace; numbers read back to the double they were
// written from. The solver profile member is kept as kRaw text. Fails the test and answers null
// when the text is not such a document.
DocValue read_json_document(std::string_view text);

// Compares the binary document with the JSON document of the same exposure item by item: texts
// and reals exactly, unsigned items with the decimal texts and integers of the JSON document,
// null with absent members, the stamp's source code with its name. `cbor_profile` is item 4. The
// processing times (item 20) come from two finish calls, each with its own reading of the
// clock, so they are only checked to be reals of at least 0.
void expect_same_content(std::string_view json, const Bytes& cbor, const Bytes& cbor_profile);

}  // namespace kavor_test
