// The journal against the plain work it does, on the same disk (a directory beside this program,
// never a tmpfs):
// - the writer recording a take of the smallest observation (52 B), a 2 KB one and the largest one
//   (512 points, long texts), against a plain loop in this program that frames the same records,
//   checksums them the same way, writes them through a buffer of the writer's size and syncs the
//   file and its directory. Both run in turn in every iteration; `ratio` is the plain loop's median
//   time over the writer's (target for 2 KB: at least 0.8);
// - opening a journal of 10^3 to 10^6 records of 2 KB against reading the file once sequentially
//   (`ratio`, the open's median time over the read's; target at most 3); both find the file in the
//   page cache;
// - reading a record, and a lower bound, in a journal of 10^5 records.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kavor_runtime.h"
#include "runtime/journal/format.h"
#include "runtime/journal/writer.h"
#include "support/observation_builder.h"

namespace {

using kavor_test::Bytes;
using Clock = std::chrono::steady_clock;

std::string data_directory() {
  static const std::string dir = [] {
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string("./bench");
    path = path.substr(0, path.find_last_of('/')) + "/journal-bench-data";
    ::mkdir(path.c_str(), 0755);
    return path;
  }();
  return dir;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- Observations -------------------------------------------------------------------------------

// 64 distinct observations of one size class, cycled through by every take.
constexpr std::size_t kPool = 64;

std::vector<Bytes> smallest() {
  std::vector<Bytes> out;
  for (std::size_t k = 0; k < kPool; ++k) {
    kavor_test::ObservationBuilder b;
    b.frame_seq = k % 24;  // one-byte heads: every one 52 bytes
    b.config_revision = k / 24;
    out.push_back(b.encode());
  }
  return out;
}

std::vector<Bytes> about_2k() {
  std::vector<Bytes> out;
  std::size_t points = 1;
  while (kavor_test::capture_frame("node-03", points).encode().size() < 2048) ++points;
  for (std::size_t k = 0; k < kPool; ++k) {
    kavor_test::ObservationBuilder b = kavor_test::capture_frame("node-03", points);
    b.frame_seq = 1000000 + k;
    out.push_back(b.encode());
  }
  return out;
}

// 512 points with the widest heads and every text at 128 four-byte characters.
std::vector<Bytes> largest() {
  const std::string text = kavor_test::repeat("\xF0\x9F\x98\x80", 128);
  std::vector<Bytes> out;
  for (std::size_t k = 0; k < kPool; ++k) {
    kavor_test::ObservationBuilder b = kavor_test::capture_frame("node-03", 0);
    b.source_id = b.node_id = b.node_run_id = b.camera_serial = b.camera_stream_id = b.detector_revision = text;
    b.epoch_id = text;
    b.received->domain = b.exposure_timestamp->domain = text;
    b.frame_seq = 1000000 + k;
    for (std::size_t i = 0; i < 512; ++i) {
      b.points.push_back({static_cast<double>(i) + 0.25, 500.5, 1555200, 255, 396576000.0, 7});
    }
    out.push_back(b.encode());
  }
  return out;
}

const std::vector<Bytes>& pool(int which) {
  static const std::vector<Bytes> pools[3] = {smallest(), about_2k(), largest()};
  return pools[which];
}

// Records per take: the writer's queue bounds hold a whole take, about 64 MB for the larger sizes.
std::size_t take_records(const std::vector<Bytes>& observations) {
  return std::min<std::size_t>(65536, (std::size_t{64} << 20) / observations[0].size());
}

// ---- The plain loop -----------------------------------------------------------------------------

// Frames, checksums and writes `records` records (offsets k * offset_step), cycling through
// `observations`, behind a file header through a buffer of the writer's size.
void write_records(int fd, const std::vector<Bytes>& observations, std::size_t records, std::uint64_t offset_step) {
  std::vector<std::uint8_t> buffer(kavor_journal::kWriteBufferBytes);
  std::size_t used = kavor_journal::kFileHeaderBytes;
  std::memcpy(buffer.data(), kavor_journal::magic.data(), used);
  for (std::size_t k = 0; k < records; ++k) {
    const Bytes& payload = observations[k % observations.size()];
    if (buffer.size() - used < kavor_journal::kRecordHeaderBytes + payload.size()) {
      if (::write(fd, buffer.data(), used) != static_cast<ssize_t>(used)) std::abort();
      used = 0;
    }
    kavor_journal::frame_record_header(buffer.data() + used, k * offset_step, payload.data(),
                                       static_cast<std::uint32_t>(payload.size()));
    std::memcpy(buffer.data() + used + kavor_journal::kRecordHeaderBytes, payload.data(), payload.size());
    used += kavor_journal::kRecordHeaderBytes + payload.size();
  }
  if (::write(fd, buffer.data(), used) != static_cast<ssize_t>(used)) std::abort();
}

// What recording a take costs without a queue or a thread: the records written as above, then the
// file and its directory synced.
void plain_take(const std::string& path, const std::vector<Bytes>& observations, std::size_t records) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  const int dir = ::open(data_directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  write_records(fd, observations, records, 1);
  if (::fsync(fd) != 0 || ::fsync(dir) != 0) std::abort();
  ::close(dir);
  ::close(fd);
}

// The same take through the writer: create, submit every record, finish.
void writer_take(const std::string& path, const std::vector<KavorOwnedObservation*>& observations,
                 std::size_t records) {
  char error[256] = "";
  KavorJournalWriter* writer = kavor_journal_writer_create(path.c_str(), 65536, std::uint64_t{1} << 30, error,
                                                           sizeof error);
  if (writer == nullptr) std::abort();
  for (std::size_t k = 0; k < records; ++k) {
    if (kavor_journal_submit(writer, observations[k % observations.size()], k, error, sizeof error) != 0) {
      std::fprintf(stderr, "%s\n", error);
      std::abort();
    }
  }
  if (kavor_journal_finish(writer, nullptr, error, sizeof error) != 0) std::abort();
  kavor_journal_writer_destroy(writer);
}

void BM_WriterVsPlainLoop(benchmark::State& state) {
  const std::vector<Bytes>& observations = pool(static_cast<int>(state.range(0)));
  const std::size_t records = take_records(observations);
  std::vector<KavorOwnedObservation*> decoded;
  for (const Bytes& b : observations) decoded.push_back(kavor_runtime_decode(b.data(), b.size(), nullptr, 0));
  const std::string path = data_directory() + "/take";
  std::vector<double> writer_s, plain_s;
  for (auto _ : state) {
    ::unlink(path.c_str());
    Clock::time_point start = Clock::now();
    plain_take(path, observations, records);
    plain_s.push_back(seconds_since(start));
    ::unlink(path.c_str());
    start = Clock::now();
    writer_take(path, decoded, records);
    writer_s.push_back(seconds_since(start));
    state.SetIterationTime(writer_s.back());
  }
  ::unlink(path.c_str());
  for (KavorOwnedObservation* o : decoded) kavor_runtime_observation_destroy(o);
  const double bytes = static_cast<double>(records) * static_cast<double>(observations[0].size());
  state.counters["payload_B"] = static_cast<double>(observations[0].size());
  state.counters["records"] = static_cast<double>(records);
  state.counters["writer_MB/s"] = bytes / median(writer_s) / 1e6;
  state.counters["plain_MB/s"] = bytes / median(plain_s) / 1e6;
  state.counters["writer_rec/s"] = static_cast<double>(records) / median(writer_s);
  state.counters["ratio"] = median(plain_s) / median(writer_s);
}

// ---- Reader -------------------------------------------------------------------------------------

// A journal of `records` 2 KB records with offsets 0, 10, 20, ..., made once per size.
std::string journal_of(std::size_t records) {
  static std::map<std::size_t, std::string> made;
  auto it = made.find(records);
  if (it != made.end()) return it->second;
  const std::string path = data_directory() + "/read-" + std::to_string(records);
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  write_records(fd, pool(1), records, 10);
  ::close(fd);
  return made[records] = path;
}

// Reads the whole file once, front to back, through a 1 MiB buffer.
std::uint64_t sequential_read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  std::uint64_t total = 0;
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += static_cast<std::uint64_t>(n) + buffer[0];
  ::close(fd);
  return total;
}

void BM_OpenVsSequentialRead(benchmark::State& state) {
  const std::string path = journal_of(static_cast<std::size_t>(state.range(0)));
  sequential_read(path);  // into the page cache for both
  std::vector<double> open_s, read_s;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(sequential_read(path));
    read_s.push_back(seconds_since(start));
    start = Clock::now();
    KavorJournalReader* reader = kavor_journal_reader_create(path.c_str(), nullptr, 0);
    if (reader == nullptr || kavor_journal_count(reader) != static_cast<std::uint64_t>(state.range(0))) std::abort();
    kavor_journal_reader_destroy(reader);
    open_s.push_back(seconds_since(start));
    state.SetIterationTime(open_s.back());
  }
  state.counters["open_ms"] = median(open_s) * 1e3;
  state.counters["read_ms"] = median(read_s) * 1e3;
  state.counters["ratio"] = median(open_s) / median(read_s);
}

void BM_ReadRecord(benchmark::State& state) {
  KavorJournalReader* reader = kavor_journal_reader_create(journal_of(100000).c_str(), nullptr, 0);
  std::mt19937_64 random(5);
  for (auto _ : state) {
    std::uint64_t offset = 0;
    KavorOwnedObservation* o = kavor_journal_read(reader, random() % 100000, &offset, nullptr, 0);
    if (o == nullptr) std::abort();
    kavor_runtime_observation_destroy(o);
  }
  kavor_journal_reader_destroy(reader);
}

void BM_LowerBound(benchmark::State& state) {
  KavorJournalReader* reader = kavor_journal_reader_create(journal_of(100000).c_str(), nullptr, 0);
  std::mt19937_64 random(5);
  for (auto _ : state) benchmark::DoNotOptimize(kavor_journal_lower_bound(reader, random() % 1000000, nullptr, 0));
  kavor_journal_reader_destroy(reader);
}

BENCHMARK(BM_WriterVsPlainLoop)->ArgName("size")->Arg(0)->Arg(1)->Arg(2)->Iterations(9)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenVsSequentialRead)->ArgName("records")->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(9)
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenVsSequentialRead)->ArgName("records")->Arg(1000000)->Iterations(5)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRecord)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LowerBound)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The journals are large: take them away again.
  for (const char* n : {"1000", "10000", "100000", "1000000"}) ::unlink((data_directory() + "/read-" + n).c_str());
  ::rmdir(data_directory().c_str());
  return 0;
}
