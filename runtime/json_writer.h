#pragma once

// The runtime's JSON text: one append-only writer for every document, and the blob in which a
// document (JSON or CBOR) leaves the library. Nothing here parses JSON; documents are built by
// appending literal fragments and formatted values in a fixed order, without whitespace.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kavor_runtime.h"

namespace kavor_json {

// Owns the text of one document under construction. Every operation appends to the end and
// returns the writer, so calls chain. A failed operation throws and may leave earlier text in
// place: callers discard the whole writer on failure. Formatting never depends on the process
// locale, so a host that calls setlocale still gets '.' as the decimal point.
class Writer {
 public:
  Writer() = default;
  // `reserve` bytes are a capacity hint, not a limit.
  explicit Writer(std::size_t reserve) { text_.reserve(reserve); }

  // Appends a fragment of the document's own (keys, punctuation, fixed values) unchanged; the
  // caller guarantees it is valid JSON in place, so it is never escaped.
  Writer& literal(std::string_view fragment) {
    text_.append(fragment);
    return *this;
  }

  // Appends the value rounded to 17 significant digits in the %g form (fixed notation for
  // decimal exponents -4 to 16, else d.dddde+XX), trailing fraction zeros removed, and ".0" when
  // neither a point nor an exponent remains, so every number reads back as a real. Refuses NaN
  // and infinities with std::invalid_argument("non-finite output value"), appending nothing.
  Writer& number(double value);

  // Appends the value in plain decimal digits: no sign, no leading zeros, "0" for zero.
  Writer& integer(std::uint64_t value);

  // Appends the digits of `integer` as a JSON text, so that readers with 53-bit numbers keep
  // every identifier, counter and time exact.
  Writer& decimal_text(std::uint64_t value);

  // Appends a quote, the bytes with control bytes as \u00xx (lower-case hex), '"' and '\' behind
  // a backslash and every other byte unchanged, and a quote. The bytes are not checked as UTF-8:
  // every text reaching a document was validated where it entered the system.
  Writer& quoted(std::string_view bytes);

  // Appends `true` or `false`.
  Writer& boolean(bool value) { return literal(value ? "true" : "false"); }

  // Appends `null`.
  Writer& null() { return literal("null"); }

  const std::string& text() const noexcept { return text_; }
  // Hands the text over; the writer is empty afterwards.
  std::string release() noexcept {
    std::string out;
    out.swap(text_);
    return out;
  }

 private:
  std::string text_;
};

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
