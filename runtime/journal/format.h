#pragma once

// The journal file: one recorded take. A 16-byte file header, then records back to back, each a
// 16-byte record header and its payload: the exact bytes of one binary observation encoding. No
// index, padding, trailer or record count anywhere, so a journal with no records is exactly the
// file header. Shared by the writer, which frames and appends records, and the reader, which walks
// the record headers when it opens a file and checks a payload's checksum when it reads it.
//
//   file header    bytes 0-7   "KAVORJNL"               magic text, no terminator
//                  bytes 8-15  1                        version, u64 little-endian
//   record header  bytes 0-7   offset                   u64 big-endian, never decreasing
//                  bytes 8-11  length                   u32 big-endian, 1..kMaxPayload
//                  bytes 12-15 checksum                 u32 big-endian, CRC-32 of bytes 0-11
//                                                       followed by the payload
//   payload        `length` bytes

#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/encoding/observation_format.h"

namespace kavor_journal {

inline constexpr std::size_t kFileHeaderBytes = 16;
inline constexpr std::size_t kRecordHeaderBytes = 16;
// The checksum covers the record header's offset and length fields, then the payload.
inline constexpr std::size_t kChecksummedHeaderBytes = 12;
inline constexpr std::uint64_t kVersion = 1;
// A payload is one observation encoding, so it has the encoding's size limits.
inline constexpr std::uint32_t kMaxPayload = static_cast<std::uint32_t>(kavor_wire::kMaxEncodingBytes);
inline constexpr std::size_t kMaxRecordBytes = kRecordHeaderBytes + kMaxPayload;

// The first 16 bytes of every journal: the magic text, then the version as a little-endian u64.
inline constexpr std::array<std::uint8_t, kFileHeaderBytes> magic = {
    'K', 'A', 'V', 'O', 'R', 'J', 'N', 'L', 1, 0, 0, 0, 0, 0, 0, 0};

static_assert(kFileHeaderBytes == 8 + sizeof(std::uint64_t), "magic text and version");
static_assert(kRecordHeaderBytes == sizeof(std::uint64_t) + 2 * sizeof(std::uint32_t), "offset, length, checksum");
static_assert(kChecksummedHeaderBytes == sizeof(std::uint64_t) + sizeof(std::uint32_t), "offset and length");
static_assert(magic[8] == kVersion, "the version's low byte follows the magic text");
static_assert(kMaxPayload == 65536, "payloads are 1 to 65536 bytes");
static_assert(kRecordHeaderBytes + 1 == 17, "the smallest record");

// CRC-32 (reflected polynomial 0xEDB88320, initial and final value all ones, the CRC of IEEE 802.3
// and zlib) of `size` bytes at `data`. Continues over a following range when `value` is the CRC of
// everything before it; 0 starts a new message.
std::uint32_t crc(const void* data, std::size_t size, std::uint32_t value = 0) noexcept;

inline void store_big_endian(std::uint8_t* out, std::uint64_t value, std::size_t width) noexcept {
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

inline std::uint64_t load_big_endian(const std::uint8_t* in, std::size_t width) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | in[i];
  return value;
}

// One record header's fields as stored.
struct RecordHeader {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t checksum = 0;
};

// The checksum a record with this offset and payload carries.
inline std::uint32_t record_checksum(std::uint64_t offset, const std::uint8_t* payload, std::uint32_t length) noexcept {
  std::uint8_t head[kChecksummedHeaderBytes];
  store_big_endian(head, offset, 8);
  store_big_endian(head + 8, length, 4);
  return crc(payload, length, crc(head, sizeof head));
}

// Frames a record: writes its 16-byte header for `offset` and the payload into `out`.
inline void frame_record_header(std::uint8_t* out, std::uint64_t offset, const std::uint8_t* payload,
                                std::uint32_t length) noexcept {
  store_big_endian(out, offset, 8);
  store_big_endian(out + 8, length, 4);
  store_big_endian(out + 12, crc(payload, length, crc(out, kChecksummedHeaderBytes)), 4);
}

inline RecordHeader parse_record_header(const std::uint8_t* in) noexcept {
  return {load_big_endian(in, 8), static_cast<std::uint32_t>(load_big_endian(in + 8, 4)),
          static_cast<std::uint32_t>(load_big_endian(in + 12, 4))};
}

}  // namespace kavor_journal
