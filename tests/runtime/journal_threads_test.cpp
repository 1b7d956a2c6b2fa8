// The journal writer fed from several host threads at once, with statistics, timings, a failure and
// a finish arriving while they submit; and a writer destroyed without finishing. Every record a
// submission accepted is in the file unless the journal failed, each thread's records in the order
// it submitted them. Run under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "journal_fixture.h"

namespace {

using kavor_test::Bytes;
using kavor_test::Record;
using kavor_test::ScratchDir;
using kavor_test::WriterPtr;

constexpr int kThreads = 4;

std::string thread_name(int t) { return "thread-" + std::to_string(t); }

// An observation of submitting thread `thread`, its `seq`-th.
Bytes tagged(int thread, std::uint64_t seq) {
  kavor_test::ObservationBuilder b;
  b.node_id = thread_name(thread);
  b.frame_seq = seq;
  return b.encode();
}

// The submitters of an open-ended take keep the queue below this, far from its bound, so that no
// overflow fails the journal however the threads are scheduled.
constexpr std::uint64_t kPaceRecords = 10000;

// Submits the thread's observations with one shared offset until `count` are accepted or a
// submission is refused; answers how many were accepted. The handle goes at once: the queue keeps
// the bytes alive.
std::uint64_t submit_until_refused(KavorJournalWriter* writer, int thread, std::uint64_t count,
                                   std::string* refusal) {
  for (std::uint64_t seq = 0; seq < count; ++seq) {
    for (;;) {
      KavorJournalWriterStats s{};
      kavor_journal_writer_stats(writer, &s, nullptr, 0);
      if (s.queued < kPaceRecords || s.finished != 0) break;
      std::this_thread::yield();
    }
    const Bytes payload = tagged(thread, seq);
    KavorOwnedObservation* o = kavor_runtime_decode(payload.data(), payload.size(), nullptr, 0);
    char error[256] = "";
    const int status = kavor_journal_submit(writer, o, 42, error, sizeof error);
    kavor_runtime_observation_destroy(o);
    if (status != 0) {
      *refusal = error;
      return seq;
    }
  }
  return count;
}

// Each thread's records in the file must be its first ones, in order: answers how many per thread.
std::map<std::string, std::uint64_t> per_thread(const std::vector<Record>& records) {
  std::map<std::string, std::uint64_t> next;
  for (const Record& r : records) {
    EXPECT_EQ(r.offset, 42u);
    kavor_test::ObservationPtr o = kavor_test::decode(r.payload);
    KavorObservationView view{};
    kavor_runtime_observation_view(o.get(), &view);
    const std::string node(view.node_id.data, view.node_id.size);
    EXPECT_EQ(view.frame_seq, next[node]) << node;
    next[node] = view.frame_seq + 1;
  }
  return next;
}

// Reads statistics and timings until told to stop, checking what must always hold.
void observe(const KavorJournalWriter* writer, const std::atomic<bool>& done) {
  std::uint64_t last_written = 0;
  while (!done.load()) {
    KavorJournalWriterStats s{};
    char error[256];
    kavor_journal_writer_stats(writer, &s, error, sizeof error);
    EXPECT_GE(s.written, last_written);
    EXPECT_LE(s.queued, s.peak_queued);
    last_written = s.written;
    KavorJournalTiming t[4];
    if (kavor_journal_timings(writer, t, 4) == 0) {
      EXPECT_LE(t[0].window, 4096u);
    }
  }
}

// kThreads host threads submitting at once, each until `count` are accepted or it is refused.
class Submitters {
 public:
  Submitters(KavorJournalWriter* writer, std::uint64_t count) : accepted(kThreads), refusals(kThreads) {
    for (int t = 0; t < kThreads; ++t) {
      threads_.emplace_back([this, writer, count, t] { accepted[t] = submit_until_refused(writer, t, count, &refusals[t]); });
    }
  }
  void join() {
    for (std::thread& t : threads_) t.join();
  }

  std::vector<std::uint64_t> accepted;
  std::vector<std::string> refusals;

 private:
  std::vector<std::thread> threads_;
};

// Waits until the writer has written `records`.
void until_written(const KavorJournalWriter* writer, std::uint64_t records) {
  KavorJournalWriterStats s{};
  while (s.written < records) kavor_journal_writer_stats(writer, &s, nullptr, 0);
}


class JournalThreads : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KAVOR_STAGE_TIMINGS", "1", 1); }
  void TearDown() override { ::unsetenv("KAVOR_STAGE_TIMINGS"); }
};

TEST_F(JournalThreads, SeveralSubmittersWithStatsThenFinish) {
  ScratchDir dir;
  WriterPtr writer = kavor_test::make_writer(dir / "take");
  std::atomic<bool> done{false};
  std::thread observer(observe, writer.get(), std::cref(done));
  Submitters submitters(writer.get(), 500);
  submitters.join();
  KavorJournalWriterStats s{};
  EXPECT_EQ(kavor_test::finish(writer.get(), 0, &s), "");
  done = true;
  observer.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(submitters.accepted[t], 500u) << submitters.refusals[t];
  EXPECT_EQ(s.written, 500u * kThreads);
  KavorJournalTiming timings[4];
  ASSERT_EQ(kavor_journal_timings(writer.get(), timings, 4), 0);
  EXPECT_EQ(timings[KAVOR_JOURNAL_STAGE_QUEUE].count, 500u * kThreads);
  const auto counts = per_thread(kavor_test::read_all(dir / "take"));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts.at(thread_name(t)), 500u);
}

TEST_F(JournalThreads, FailureWhileSubmittingKeepsAPrefixOfEachThread) {
  ScratchDir dir;
  WriterPtr writer = kavor_test::make_writer(dir / "take");
  std::atomic<bool> done{false};
  std::thread observer(observe, writer.get(), std::cref(done));
  Submitters submitters(writer.get(), 1000000);
  std::thread failer([&] {
    until_written(writer.get(), 200);
    kavor_journal_fail(writer.get(), "operator stop");
  });
  failer.join();
  submitters.join();
  KavorJournalWriterStats s{};
  EXPECT_EQ(kavor_test::finish(writer.get(), 1, &s), "operator stop");
  done = true;
  observer.join();
  for (const std::string& r : submitters.refusals) EXPECT_EQ(r, "operator stop");
  const std::vector<Record> kept = kavor_test::read_all(dir / "take");
  EXPECT_EQ(kept.size(), s.written);
  EXPECT_GE(kept.size(), 200u);
  per_thread(kept);
}

TEST_F(JournalThreads, FinishWhileSubmittingWritesEveryAcceptedRecord) {
  ScratchDir dir;
  WriterPtr writer = kavor_test::make_writer(dir / "take");
  Submitters submitters(writer.get(), 1000000);
  until_written(writer.get(), 200);
  KavorJournalWriterStats s{};
  EXPECT_EQ(kavor_test::finish(writer.get(), 0, &s), "");
  submitters.join();
  for (const std::string& r : submitters.refusals) EXPECT_EQ(r, "journal closed");
  const auto counts = per_thread(kavor_test::read_all(dir / "take"));
  std::uint64_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    const auto it = counts.find(thread_name(t));
    EXPECT_EQ(it != counts.end() ? it->second : 0, submitters.accepted[t]);
    total += submitters.accepted[t];
  }
  EXPECT_EQ(s.written, total);
}

TEST_F(JournalThreads, DestroyWithoutFinishAfterConcurrentSubmissions) {
  ScratchDir dir;
  {
    WriterPtr writer = kavor_test::make_writer(dir / "take");
    Submitters submitters(writer.get(), 300);
    submitters.join();
  }
  const auto counts = per_thread(kavor_test::read_all(dir / "take"));
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts.at(thread_name(t)), 300u);
}

}  // namespace
