/*
 * Writes CBOR heads, float64 reals and texts into bytes_. head picks the shortest form for each
 * argument, real and text build their items on it, and append_big_endian writes the following
 * bytes, most significant first.
 */
#include "runtime/encoding/cbor_writer.h"

#include <bit>
#include <cstddef>

namespace kavor_wire {
namespace {

void append_big_endian(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
  // i counts down from width - 1 to 0, so 0x1234 at width 2 gives 0x12 and then 0x34.
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

void Writer::head(unsigned major, std::uint64_t argument) {
  const auto initial = [major](unsigned info) { return static_cast<std::uint8_t>(major << 5 | info); };
  // The bounds match the reader's shortest-form minimums (24, 256, 65536, 2^32), so the reader
  // accepts every head written here; for example, 300 becomes info 25 followed by 0x01 0x2C.
  if (argument < kDirectLimit) {
    bytes_.push_back(initial(static_cast<unsigned>(argument)));
  } else if (argument < 0x100u) {
    bytes_.push_back(initial(kOneByte));
    append_big_endian(bytes_, argument, 1);
  } else if (argument < 0x10000u) {
    bytes_.push_back(initial(kOneByte + 1));
    append_big_endian(bytes_, argument, 2);
  } else if (argument < 0x100000000u) {
    bytes_.push_back(initial(kOneByte + 2));
    append_big_endian(bytes_, argument, 4);
  } else {
    bytes_.push_back(initial(kLongestWidth));
    append_big_endian(bytes_, argument, 8);
  }
}

void Writer::real(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  // The check comes before any push_back, so a refused value leaves bytes_ unchanged.
  if (!finite_bits(bits)) fail("nonfinite real");
  bytes_.push_back(kFloat64);
  append_big_endian(bytes_, bits, 8);
}

void Writer::text(std::string_view text) {
  head(kText, text.size());
  bytes_.insert(bytes_.end(), text.begin(), text.end());
}

}  // namespace kavor_wire
