#pragma once

// Decoding of one observation.

#include <cstdint>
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

}  // namespace kavor_wire
