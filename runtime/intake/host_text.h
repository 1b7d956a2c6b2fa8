#pragma once

// Text crossing the runtime's boundary: host strings copied in, messages written out.

#include <cstddef>
#include <string>

#include "kavor_runtime.h"

namespace kavor {

// Host texts are at most this many bytes (128 characters of up to four bytes each).
inline constexpr std::size_t kMaxHostTextBytes = 512;

// Copies a host string as it is, without a UTF-8 check. A view of more than kMaxHostTextBytes,
// or with null data and a non-zero size, is refused with std::invalid_argument("invalid string
// view"); null data with size 0 is the empty text.
std::string string_copy(KavorStringView view);

// The library's one writer of the caller's error buffer: `message` as by snprintf with "%s",
// truncated to error_size - 1 bytes and always terminated. Writes nothing when `error` is null or
// `error_size` is 0, the caller's way of asking for no message. The empty text empties the buffer.
void error_out(char* error, std::size_t error_size, const char* message) noexcept;

}  // namespace kavor
