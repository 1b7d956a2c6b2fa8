#pragma once

// The solver profiles that output documents carry unchanged: the owner's JSON text, inserted raw
// into every JSON document, and the caller's CBOR map, copied raw into a binary document. Raw
// bytes must be exactly one value of the right kind, or they would add members to, or break,
// every document that carries them. Both checks walk the bytes once with a stack on the heap,
// never by recursion, so nesting as deep as the bytes allow cannot exhaust the thread's stack.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kavor {

// True when `text` is exactly one JSON object (RFC 8259) beginning with its '{' at the first byte
// and ending with its '}' at the last, with nothing before or after it. Whitespace inside, any
// nesting, duplicate names and any \u escape are accepted. The caller has checked the bytes as
// UTF-8 already, so bytes from 0x80 pass inside strings unexamined.
bool json_object_profile(std::string_view text);

// True when `bytes` are exactly one well-formed CBOR data item (RFC 8949) whose first byte is of
// major type 5 (a map), with nothing after it, and every text in it (each chunk of an indefinite
// text on its own) is strict UTF-8. Tags, reals of any width, heads that are not the shortest and
// indefinite lengths are well-formed; whether tags fit their contents, repeated keys and the other
// rules of valid CBOR are not judged.
bool cbor_map_profile(std::span<const std::uint8_t> bytes);

}  // namespace kavor
