#include "runtime/journal/format.h"

#include <zlib.h>

namespace kavor_journal {

// zlib computes the same CRC-32 several bytes at a time; a byte-wise table would hold the writer
// thread below the rate at which a disk syncs.
std::uint32_t crc(const void* data, std::size_t size, std::uint32_t value) noexcept {
  if (size == 0) return value;  // zlib answers its initial value for a null range
  return static_cast<std::uint32_t>(crc32_z(value, static_cast<const Bytef*>(data), size));
}

}  // namespace kavor_journal
