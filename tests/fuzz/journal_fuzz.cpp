// libFuzzer target for the journal reader. Each input is a journal file (held in memory, opened by
// its /proc path as a host opens a file), and the reader must agree with a plain walk of the format
// done here: the same refusal when opening, else the same records, offsets and lower bounds, and for
// every record read the same outcome as checking its checksum and decoding its payload directly.
// Any disagreement, a crash, a leak or a hang fails the run.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kavor_runtime.h"
#include "runtime/intake/observation.h"
#include "runtime/journal/format.h"

namespace {

// Queries per input stay bounded: the first and last records of a long journal.
constexpr std::uint64_t kEnds = 16;

struct Walked {
  std::uint64_t offset;
  std::size_t position;  // of the payload
  std::uint32_t length;
  std::uint32_t checksum;
};

[[noreturn]] void die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

std::uint64_t big_endian(const std::uint8_t* p, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | p[i];
  return v;
}

// The refusal opening must give, or "" with the records.
std::string walk(const std::uint8_t* data, std::size_t size, std::vector<Walked>& records) {
  if (size < 16) return "truncated journal header";
  if (std::memcmp(data, kavor_journal::magic.data(), 16) != 0) return "unsupported journal format";
  std::size_t p = 16;
  while (p < size) {
    if (size - p < 16) return "truncated journal record header";
    const Walked r{big_endian(data + p, 8), p + 16, static_cast<std::uint32_t>(big_endian(data + p + 8, 4)),
                   static_cast<std::uint32_t>(big_endian(data + p + 12, 4))};
    if (r.length == 0 || r.length > 65536 || r.length > size - p - 16) return "invalid/truncated journal record";
    if (!records.empty() && r.offset < records.back().offset) return "non-monotonic journal offsets";
    records.push_back(r);
    p += 16 + r.length;
  }
  return "";
}

void check_read(KavorJournalReader* reader, const std::uint8_t* data, std::uint64_t index, const Walked& r) {
  char error[256] = "";
  std::uint64_t offset = 0x5555;
  KavorOwnedObservation* read = kavor_journal_read(reader, index, &offset, error, sizeof error);
  std::string expected;
  std::vector<std::uint8_t> bytes;
  if (kavor_journal::record_checksum(r.offset, data + r.position, r.length) != r.checksum) {
    expected = "journal checksum mismatch";
  } else {
    char decode_error[256] = "";
    KavorOwnedObservation* direct = kavor_runtime_decode(data + r.position, r.length, decode_error, sizeof decode_error);
    if (direct == nullptr) expected = decode_error;
    kavor_runtime_observation_destroy(direct);
  }
  if (read == nullptr) {
    if (expected.empty() || expected != error) die("read refused differently", expected + " / " + error);
    if (offset != 0x5555) die("a failed read stored an offset", std::to_string(index));
    return;
  }
  if (!expected.empty()) die("read accepted what must be refused", expected);
  const std::vector<std::uint8_t>& kept = *kavor::kavor_observation_wire(read);
  if (offset != r.offset || kept.size() != r.length || std::memcmp(kept.data(), data + r.position, r.length) != 0) {
    die("read gave other bytes or another offset", std::to_string(index));
  }
  if (error[0] != '\0') die("a successful read left a message", error);
  KavorObservationView view;
  if (kavor_runtime_observation_view(read, &view) != 0) die("no view of a read observation", "");
  kavor_runtime_observation_destroy(read);
}

void check_lower_bound(KavorJournalReader* reader, const std::vector<Walked>& records, std::uint64_t probe) {
  const auto expected = static_cast<std::int64_t>(
      std::lower_bound(records.begin(), records.end(), probe,
                       [](const Walked& r, std::uint64_t v) { return r.offset < v; }) -
      records.begin());
  const std::int64_t got = kavor_journal_lower_bound(reader, probe, nullptr, 0);
  if (got != expected) die("lower bound differs", std::to_string(probe));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("journal", MFD_CLOEXEC);
  if (fd < 0 || (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size))) die("memfd", "");
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  std::vector<Walked> records;
  const std::string refusal = walk(data, size, records);
  char error[256] = "";
  KavorJournalReader* reader = kavor_journal_reader_create(path.c_str(), error, sizeof error);
  ::close(fd);
  if (reader == nullptr) {
    if (refusal != error) die("open refused differently", refusal + " / " + error);
    return 0;
  }
  if (!refusal.empty()) die("opened what must be refused", refusal);

  const std::uint64_t count = records.size();
  if (kavor_journal_count(reader) != count) die("count differs", std::to_string(count));
  if (kavor_journal_duration(reader) != (count == 0 ? 0 : records.back().offset)) die("duration differs", "");
  for (std::uint64_t i = 0; i < count; ++i) {
    if (i == kEnds && count > 2 * kEnds) i = count - kEnds;
    std::uint64_t offset = 0;
    if (kavor_journal_offset(reader, i, &offset, error, sizeof error) != 0 || offset != records[i].offset) {
      die("offset differs", std::to_string(i));
    }
    check_read(reader, data, i, records[i]);
    check_lower_bound(reader, records, records[i].offset);
    check_lower_bound(reader, records, records[i].offset + 1);
  }
  check_lower_bound(reader, records, 0);
  check_lower_bound(reader, records, ~std::uint64_t{0});
  std::uint64_t offset = 7;
  if (kavor_journal_offset(reader, count, &offset, error, sizeof error) != 1 || offset != 7 ||
      std::strcmp(error, "journal record index") != 0) {
    die("index past the end answered", error);
  }
  kavor_journal_reader_destroy(reader);
  return 0;
}
