#pragma once

// What the host reads back from the output documents: the top-level items and the point positions
// of the binary document, and the comparison of a replayed document with the live one of the same
// exposure in everything but what measures time and the playback generation.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scene.h"

namespace kavor_road {

using Bytes = std::vector<std::uint8_t>;

// The 21 top-level items of a binary output document, each as its bytes. Throws
// std::runtime_error when the bytes are not one definite-length CBOR array of 21 items.
std::vector<std::span<const std::uint8_t>> binary_items(std::span<const std::uint8_t> document);

// The positions of the points of a binary output document (item 10), in document order.
std::vector<Vec3> binary_points(std::span<const std::uint8_t> document);

// Empty when the two binary documents are equal item by item, leaving out item 1 (the playback
// generation) and items 18 to 20 (assembly, queue wait and processing times); else which item
// differs.
std::string binary_difference(std::span<const std::uint8_t> live, std::span<const std::uint8_t> replay);

// Empty when the two JSON documents are equal byte for byte once the members
// "playback_generation", "assembly_ms", "queue_wait_ms" and "processing_ms" are taken out of
// both; else where they part.
std::string json_difference(std::string_view live, std::string_view replay);

}  // namespace kavor_road
