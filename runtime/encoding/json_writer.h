#pragma once

// The runtime's JSON text: one append-only writer for every document, and the blob in which a
// document (JSON or CBOR) leaves the library. Nothing here parses JSON; documents are built by
// appending literal fragments and formatted values in a fixed order, without whitespace.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kavor_runtime.h"

namespace kavor_json {

// "00" to "99": two decimal digits at a time.
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The pieces of the writer's operations, for records written into one piece of room
// (Writer::compose). Each writes at `out`, which must have the room it states, and returns the
// end of what it wrote.

// The room put_number needs.
inline constexpr std::size_t kNumberRoom = 66;
// The room put_integer needs: a u64 has at most 20 digits.
inline constexpr std::size_t kIntegerRoom = 20;

// `fragment` unchanged; room: its size.
inline char* put(char* out, std::string_view fragment) {
  std::memcpy(out, fragment.data(), fragment.size());
  return out + fragment.size();
}

char* put_long_integer(char* out, std::uint64_t value);

// What Writer::integer appends; room: kIntegerRoom.
inline char* put_integer(char* out, std::uint64_t value) {
  // Indices and counts are mostly below 100: one or two digits without the general loop.
  if (value < 10) {
    *out = static_cast<char>('0' + value);
    return out + 1;
  }
  if (value < 100) {
    std::memcpy(out, &kDigitPairs[2 * value], 2);
    return out + 2;
  }
  return put_long_integer(out, value);
}

// What Writer::number appends; room: kNumberRoom. Refuses as Writer::number does, before it
// writes anything.
char* put_number(char* out, double value);

// Owns the text of one document under construction. Every operation appends to the end and
// returns the writer, so calls chain. A failed operation throws and may leave earlier text in
// place: callers discard the whole writer on failure. Formatting never depends on the process
// locale, so a host that calls setlocale still gets '.' as the decimal point.
class Writer {
 public:
  Writer() = default;
  // `reserve` bytes are a capacity hint, not a limit.
  explicit Writer(std::size_t reserve) { buffer_.reserve(reserve); }

  // Appends a fragment of the document's own (keys, punctuation, fixed values) unchanged; the
  // caller guarantees it is valid JSON in place, so it is never escaped.
  Writer& literal(std::string_view fragment) {
    std::memcpy(room(fragment.size()), fragment.data(), fragment.size());
    size_ += fragment.size();
    return *this;
  }

  // Appends the value rounded to 17 significant digits in the %g form (fixed notation for
  // decimal exponents -4 to 16, else d.dddde+XX), trailing fraction zeros removed, and ".0" when
  // neither a point nor an exponent remains, so every number reads back as a real. Refuses NaN
  // and infinities with std::invalid_argument("non-finite output value"), appending nothing.
  Writer& number(double value) {
    return compose(kNumberRoom, [value](char* out) { return put_number(out, value); });
  }

  // Appends the value in plain decimal digits: no sign, no leading zeros, "0" for zero.
  Writer& integer(std::uint64_t value) {
    return compose(kIntegerRoom, [value](char* out) { return put_integer(out, value); });
  }

  // Appends the digits of `integer` as a JSON text, so that readers with 53-bit numbers keep
  // every identifier, counter and time exact.
  Writer& decimal_text(std::uint64_t value);

  // Appends a quote, the bytes with control bytes as \u00xx (lower-case hex), '"' and '\' behind
  // a backslash and every other byte unchanged, and a quote. The bytes are not checked as UTF-8:
  // every text reaching a document was validated where it entered the system.
  Writer& quoted(std::string_view bytes);

  // Appends `true` or `false`.
  Writer& boolean(bool value) { return value ? literal("true") : literal("false"); }

  // Appends `null`.
  Writer& null() { return literal("null"); }

  // Appends what `write` puts after the text: it receives a pointer to at least `bytes` writable
  // bytes and returns the end of what it wrote there, within them. If it throws, nothing is
  // appended.
  template <class Write>
  Writer& compose(std::size_t bytes, Write&& write) {
    char* const start = room(bytes);
    char* const end = write(start);
    size_ += static_cast<std::size_t>(end - start);
    return *this;
  }

  // The text so far; valid until the next operation.
  std::string_view text() const noexcept { return {buffer_.data(), size_}; }
  // Hands the text over; the writer is empty afterwards.
  std::string release() noexcept {
    buffer_.resize(size_);  // only ever shrinks here, so it neither allocates nor throws
    size_ = 0;
    std::string out;
    out.swap(buffer_);
    return out;
  }

 private:
  // Makes at least `bytes` bytes writable after the text and returns where they begin; they
  // count as text only once size_ is advanced over them.
  char* room(std::size_t bytes) {
    if (buffer_.size() - size_ < bytes) grow(bytes);
    return buffer_.data() + size_;
  }
  void grow(std::size_t bytes);

  // The text is the first size_ bytes; the rest of the string is writable room, made by resizing
  // (zero-filled) ahead of the text in steps, since a std::string cannot hand out its capacity
  // without initialising it.
  std::string buffer_;
  std::size_t size_ = 0;
};

// Writes `value` exactly as Writer::number does (after the check for finite values) when the
// exact integer conversion covers it, and returns the end; else returns nullptr and writes
// nothing. Covered: every normal double whose decimal exponent, once rounded to 17 significant
// digits, lies in kExactMinExponent..kExactMaxExponent, apart from a few just below the least
// of them or near 1e17 whose binary exponent alone does not place them. `out` must have room
// for kExactRoom bytes.
inline constexpr int kExactMinExponent = -11;
inline constexpr int kExactMaxExponent = 16;
inline constexpr std::size_t kExactRoom = 48;
char* exact_number(char* out, double value) noexcept;

}  // namespace kavor_json

// The handle the host holds: one document's bytes, which never change once it is returned; a zero
// byte that the count leaves out follows them (std::string keeps one after its last byte), so a
// JSON document can also be read as a terminated string. The host owns it until
// kavor_json_blob_destroy; nothing in the library keeps a reference.
struct KavorJsonBlob {
  explicit KavorJsonBlob(std::string document) noexcept : bytes(std::move(document)) {}
  explicit KavorJsonBlob(std::span<const std::uint8_t> encoded) : bytes(encoded.begin(), encoded.end()) {}

  const std::string bytes;
};
