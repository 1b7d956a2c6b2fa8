#pragma once

// Decoding of one observation, and the text check that other parts of the runtime share with it.

#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/encoding/cbor_reader.h"
#include "runtime/encoding/observation_format.h"

namespace kavor_wire {

// Reads one stamp: a null byte (absent) or an array of [value, domain, source, uncertainty].
Stamp stamp(Reader& in);

// Decodes one whole encoding. Checks run in encoding order and the first failure throws
// Malformed with its message; nothing is returned then. The caller keeps the size within
// 1..kMaxEncodingBytes.
Observation decode(const std::vector<std::uint8_t>& bytes);

// Accepts `text` exactly when it reads back as a text of at most `max_characters` characters
// after being written as one; otherwise throws the reader's Malformed ("text length", a UTF-8
// message or "text characters"). Any limit is accepted without overflow.
void check_text(std::string_view text, std::uint64_t max_characters);

}  // namespace kavor_wire
