// The journal writer through its exports: creation and every refusal of it, what the file holds
// after each way a take ends, the failure rules of submission, finish, fail and destroy, and the
// stage timings. Where a case needs records to stay queued, the writer thread is held at its first
// stage sample (JournalWriterPeer), never by sleeping.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "journal_fixture.h"
#include "runtime/journal/writer.h"

namespace kavor_test {

// Holds a writer's thread right after it has taken a record: with timings on, it takes the queue
// stage's lock for its first sample, which the holder owns.
struct JournalWriterPeer {
  // The lock comes back already owned, so the writer thread stays blocked until the caller's lock
  // leaves its scope. It only stops the thread when the writer was created with timings on, which
  // is why every test using it sets KAVOR_STAGE_TIMINGS to "1" before make_writer.
  static std::unique_lock<std::mutex> hold(KavorJournalWriter* writer) {
    return std::unique_lock<std::mutex>(writer->stages_[KAVOR_JOURNAL_STAGE_QUEUE].mutex_);
  }
  // Feeds one exact sample into a StageStats, so the percentile test can build windows with known
  // contents instead of measured times.
  static void add(kavor_journal::StageStats& stage, std::uint64_t sample) { stage.add(sample); }
};

}  // namespace kavor_test

namespace {

using kavor_test::Bytes;
using kavor_test::finish;
using kavor_test::make_writer;
using kavor_test::observation;
using kavor_test::read_all;
using kavor_test::read_file;
using kavor_test::Record;
using kavor_test::ScratchDir;
using kavor_test::submit;
using kavor_test::WriterPtr;

// 2^30 = 1073741824, the largest max_bytes that creation accepts; one more is refused in the
// ranges test.
constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 30;

// Sets or unsets an environment variable for the scope.
class ScopedEnv {
 public:
  // The previous value is saved before anything changes, so the destructor can put it back; a null
  // value unsets the variable for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores the saved value, or unsets the variable if it did not exist when the scope began.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as the caller's pointer, not copied, so the name must outlive the object; every use here
  // passes a string literal.
  const char* name_;
  // Empty when the variable was unset at construction, which tells the destructor to unset rather
  // than restore.
  std::optional<std::string> old_;
};

// The buffer starts as "untouched" so a caller can see whether the call wrote it. For example, an
// intact writer reports "" and a failed one reports its first error.
KavorJournalWriterStats stats_of(const KavorJournalWriter* writer, std::string* error_text = nullptr) {
  KavorJournalWriterStats s{};
  char error[256] = "untouched";
  kavor_journal_writer_stats(writer, &s, error, sizeof error);
  if (error_text != nullptr) *error_text = error;
  return s;
}

// Waits until the thread has taken every queued record (it is then held, or writing).
void until_taken(const KavorJournalWriter* writer) {
  while (stats_of(writer).queued != 0) std::this_thread::yield();
}

// The message is always assigned, and it stays "untouched" unless creation wrote the buffer, which
// lets tests check that a success writes nothing.
WriterPtr create(const std::string& path, std::uint32_t max_records, std::uint64_t max_bytes, std::string* message) {
  char error[256] = "untouched";
  WriterPtr out(kavor_journal_writer_create(path.c_str(), max_records, max_bytes, error, sizeof error));
  *message = error;
  return out;
}

// ---- Creation ---------------------------------------------------------------------------------------

TEST(JournalWriterCreate, RefusesSettingsOutsideTheirRanges) {
  ScratchDir dir;
  const std::string path = dir / "take";
  // Each case puts exactly one setting just outside its range: the path must be non-null, records
  // 1 to 65536, and bytes 1 to 2^30.
  struct Case {
    const char* name;
    const char* path;
    std::uint32_t max_records;
    std::uint64_t max_bytes;
  } cases[] = {
      {"null path", nullptr, 16, 1024},
      {"no records", path.c_str(), 0, 1024},
      {"too many records", path.c_str(), 65537, 1024},
      {"no bytes", path.c_str(), 16, 0},
      {"too many bytes", path.c_str(), 16, kMaxBytes + 1},
  };
  for (const Case& c : cases) {
    // The buffer starts empty, so the string check proves that creation wrote the message itself.
    char error[256] = "";
    EXPECT_EQ(kavor_journal_writer_create(c.path, c.max_records, c.max_bytes, error, sizeof error), nullptr) << c.name;
    EXPECT_STREQ(error, "invalid journal settings") << c.name;
    // A refused setting must leave no file behind at the path.
    EXPECT_FALSE(kavor_test::exists(path)) << c.name;
  }
  // A null or empty buffer suppresses the message only.
  EXPECT_EQ(kavor_journal_writer_create(nullptr, 1, 1, nullptr, 0), nullptr);

  // Both ends of the ranges must succeed: 65536 records with 2^30 bytes, and 1 record with 1 byte.
  std::string message = "untouched";
  WriterPtr widest = create(path, 65536, kMaxBytes, &message);
  ASSERT_NE(widest, nullptr) << message;
  EXPECT_EQ(message, "untouched") << "a successful create writes no buffer";
  EXPECT_EQ(finish(widest.get(), 0), "");
  WriterPtr narrowest = create(dir / "narrow", 1, 1, &message);
  EXPECT_NE(narrowest, nullptr) << message;
}

TEST(JournalWriterCreate, RefusesPathsThatAreNotUtf8) {
  ScratchDir dir;
  // The trailing slash confines the malformed bytes to the last path component, inside an existing
  // directory.
  const std::string base = dir.path() + "/";
  const char* malformed[] = {
      "\xC0\x80",          // overlong
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xC3\x41",          // a lead followed by "A", not a continuation
      "\xE2\x82",          // cut off at the end
      "\xFF",
  };
  for (const char* bad : malformed) {
    std::string message;
    EXPECT_EQ(create(base + "take-" + bad, 4, 4096, &message), nullptr);
    // Only a substring is matched, since the conversion error may come with more text around it.
    EXPECT_NE(message.find("Cannot convert character sequence"), std::string::npos) << message;
  }
  // No malformed name may have reached the file system.
  EXPECT_TRUE(kavor_test::entries(dir.path()).empty());

  // Every code point up to U+10FFFF passes, and the bytes reach the system unchanged.
  const std::string name = "take-\xC3\xBC-\xE2\x82\xAC-\xF0\x9F\x98\x80-\xF4\x8F\xBF\xBF";
  std::string message;
  WriterPtr writer = create(base + name, 4, 4096, &message);
  ASSERT_NE(writer, nullptr) << message;
  EXPECT_EQ(finish(writer.get(), 0), "");
  // The directory listing must show the exact bytes that were given, so the name was neither
  // normalized nor replaced.
  EXPECT_EQ(kavor_test::entries(dir.path()), std::vector<std::string>{name});
}

TEST(JournalWriterCreate, NeverTouchesAnExistingEntryOfAnyKind) {
  ScratchDir dir;
  const Bytes content = {'k', 'e', 'e', 'p'};
  kavor_test::write_file(dir / "file", content);
  ASSERT_EQ(::mkdir((dir / "directory").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "directory").c_str(), (dir / "link-to-directory").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  // Binding a Unix socket to a path creates a socket entry there, one more kind of existing entry
  // for creation to refuse.
  const int unix_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir / "socket";
  // sun_path is a fixed array; this bound guards the strcpy below.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(unix_socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // Every kind is refused the same way, including the dangling link, whose target does not exist.
  // The check therefore looks at the entry itself and does not follow it.
  for (const char* name : {"file", "directory", "link-to-file", "link-to-directory", "dangling", "fifo", "socket"}) {
    std::string message;
    EXPECT_EQ(create(dir / name, 4, 4096, &message), nullptr) << name;
    EXPECT_EQ(message, "journal already exists") << name;
  }
  ::close(unix_socket);
  EXPECT_EQ(read_file(dir / "file"), content);
  // Following the dangling link would have created its target, "nowhere".
  EXPECT_FALSE(kavor_test::exists(dir / "nowhere")) << "the dangling link was followed";
  EXPECT_TRUE(kavor_test::entries(dir / "directory").empty());
  char target[256] = {};
  // readlink does not write a terminating NUL; the zeroed array and the size minus one leave room
  // for it.
  ASSERT_GT(::readlink((dir / "dangling").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), dir / "nowhere");
}

TEST(JournalWriterCreate, ReportsAFailingStatusQueryAndAMissingDirectory) {
  ScratchDir dir;
  // The link points at itself, so resolving "loop/take" fails with too many levels of links rather
  // than with a missing entry.
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  std::string message;
  EXPECT_EQ(create(dir / "loop/take", 4, 4096, &message), nullptr);
  // rfind with position 0 checks that the message starts with this prefix.
  EXPECT_EQ(message.rfind("journal status query", 0), 0u) << message;

  // A 300-byte component is longer than the usual 255-byte name limit, so the status query itself
  // fails.
  EXPECT_EQ(create(dir / (std::string(300, 'x') + "/take"), 4, 4096, &message), nullptr);
  EXPECT_EQ(message.rfind("journal status query", 0), 0u) << message;

  // A missing directory or an empty path passes the status query as absent and fails later, when
  // the file is opened, which gives a different message.
  EXPECT_EQ(create(dir / "missing/take", 4, 4096, &message), nullptr);
  EXPECT_EQ(message, "journal open failed");
  EXPECT_EQ(create("", 4, 4096, &message), nullptr);
  EXPECT_EQ(message, "journal open failed");
  // Apart from the loop link, none of these attempts may leave an entry behind.
  EXPECT_EQ(kavor_test::entries(dir.path()), std::vector<std::string>{"loop"});
}

// ---- Takes ------------------------------------------------------------------------------------------

TEST(JournalWriterTake, EmptyTakeIsTheHeaderAlone) {
  ScratchDir dir;
  WriterPtr writer = make_writer(dir / "take");
  std::string error_text;
  // An intact writer's stats clear the error buffer to "".
  KavorJournalWriterStats before = stats_of(writer.get(), &error_text);
  EXPECT_EQ(error_text, "");
  EXPECT_EQ(before.failed, 0u);

  KavorJournalWriterStats after{};
  EXPECT_EQ(finish(writer.get(), 0, &after), "");
  EXPECT_EQ(after.written, 0u);
  EXPECT_EQ(after.queued, 0u);
  EXPECT_EQ(after.finished, 1u);
  EXPECT_EQ(after.failed, 0u);
  // An empty take consists of the journal header and nothing else.
  EXPECT_EQ(read_file(dir / "take"), kavor_test::kJournalHeader);
}

TEST(JournalWriterTake, WritesEveryRecordInSubmissionOrder) {
  ScratchDir dir;
  const std::string path = dir / "take";
  // The offsets include a repeat (5, 5) and the largest uint64, so equal offsets and the top of
  // the range are accepted; only a decrease is refused, as a later test shows.
  std::vector<Record> submitted = {
      {0, observation(0)},  {5, observation(1)},        {5, observation(2)},
      {9, observation(3, 512)}, {~std::uint64_t{0}, observation(4, 40)},
  };
  {
    WriterPtr writer = make_writer(path);
    for (const Record& r : submitted) {
      std::string message;
      ASSERT_EQ(submit(writer.get(), r.payload, r.offset, &message), 0) << message;
      // A submission that is queued leaves the caller's buffer as it was.
      EXPECT_EQ(message, "untouched") << "a queued submission writes no buffer";
    }
    KavorJournalWriterStats s{};
    EXPECT_EQ(finish(writer.get(), 0, &s), "");
    EXPECT_EQ(s.written, submitted.size());
    EXPECT_EQ(s.queued, 0u);
    EXPECT_EQ(s.queued_bytes, 0u);
    // The thread drains the queue while submissions arrive, so the peak can be anywhere from 1 to
    // the total count.
    EXPECT_GE(s.peak_queued, 1u);
    EXPECT_LE(s.peak_queued, submitted.size());
    EXPECT_EQ(s.finished, 1u);
  }
  // The writer is destroyed at the end of the scope above, so the file is complete. It is checked
  // both as raw bytes and as parsed records.
  EXPECT_EQ(read_file(path), kavor_test::journal_bytes(submitted));
  EXPECT_EQ(read_all(path), submitted);
}

TEST(JournalWriterTake, DestroyWithoutFinishWritesOutTheQueue) {
  ScratchDir dir;
  std::vector<Record> submitted;
  {
    WriterPtr writer = make_writer(dir / "take");
    // Payload sizes cycle through k % 7, so records of several lengths are left queued when the
    // writer is destroyed.
    for (std::uint64_t k = 0; k < 200; ++k) {
      submitted.push_back({k, observation(k, k % 7)});
      ASSERT_EQ(submit(writer.get(), submitted.back().payload, k), 0);
    }
  }
  // Destroying the writer without a finish still writes all 200 records, in order.
  EXPECT_EQ(read_all(dir / "take"), submitted);
}

// ---- Submission refusals ------------------------------------------------------------------------

TEST(JournalWriterSubmit, NullArguments) {
  ScratchDir dir;
  char error[256] = "";
  const kavor_test::ObservationPtr owned = kavor_test::decode(observation(0));
  // With a null writer the call returns 1 and writes the message, because there is no journal to
  // fail.
  EXPECT_EQ(kavor_journal_submit(nullptr, owned.get(), 0, error, sizeof error), 1);
  EXPECT_STREQ(error, "null journal writer");

  WriterPtr writer = make_writer(dir / "take");
  // A null observation is refused and also fails the journal: the next valid submission returns 1,
  // and finish reports this first error.
  EXPECT_EQ(kavor_journal_submit(writer.get(), nullptr, 0, error, sizeof error), 1);
  EXPECT_STREQ(error, "null journal observation");
  EXPECT_EQ(submit(writer.get(), observation(1), 1), 1) << "a null observation fails the journal";
  EXPECT_EQ(finish(writer.get(), 1), "null journal observation");
  // Nothing beyond the header was written.
  EXPECT_EQ(read_file(dir / "take"), kavor_test::kJournalHeader);
}

TEST(JournalWriterSubmit, PayloadLargerThanTheQueueOverflowsAtOnce) {
  ScratchDir dir;
  const Bytes payload = observation(1, 4);
  // max_bytes is one byte smaller than the payload, so the very first submission overflows even
  // though the queue is empty.
  WriterPtr writer = make_writer(dir / "take", 16, payload.size() - 1);
  std::string message;
  EXPECT_EQ(submit(writer.get(), payload, 0, &message), 1);
  EXPECT_EQ(message, "recording queue overflow");
  // The overflow fails the writer; it is not only a refusal of that one record.
  EXPECT_EQ(stats_of(writer.get()).failed, 1u);
  EXPECT_EQ(finish(writer.get(), 1), "recording queue overflow");

  // Filling max_bytes exactly is allowed.
  WriterPtr exact = make_writer(dir / "exact", 16, payload.size());
  // A payload of exactly max_bytes fits.
  EXPECT_EQ(submit(exact.get(), payload, 0), 0);
  EXPECT_EQ(finish(exact.get(), 0), "");
}

TEST(JournalWriterSubmit, AfterFinishIntactJournalIsClosedAndFailedOneKeepsItsError) {
  ScratchDir dir;
  WriterPtr intact = make_writer(dir / "intact");
  ASSERT_EQ(submit(intact.get(), observation(0), 3), 0);
  EXPECT_EQ(finish(intact.get(), 0), "");
  std::string message;
  // A writer finished intact refuses later records with "journal closed". Finishing it again still
  // reports success, and the stats still show the one record written.
  EXPECT_EQ(submit(intact.get(), observation(1), 4, &message), 1);
  EXPECT_EQ(message, "journal closed");
  KavorJournalWriterStats again{};
  EXPECT_EQ(finish(intact.get(), 0, &again), "") << "a closed journal stays intact";
  EXPECT_EQ(again.written, 1u);

  WriterPtr failed = make_writer(dir / "failed");
  // After a failure, every later submission and finish repeats the reason given here.
  kavor_journal_fail(failed.get(), "camera rig lost power");
  EXPECT_EQ(submit(failed.get(), observation(0), 3, &message), 1);
  EXPECT_EQ(message, "camera rig lost power");
  EXPECT_EQ(finish(failed.get(), 1), "camera rig lost power");
  EXPECT_EQ(submit(failed.get(), observation(0), 3, &message), 1);
  EXPECT_EQ(message, "camera rig lost power");
  EXPECT_EQ(finish(failed.get(), 1), "camera rig lost power");
}

TEST(JournalWriterFail, ReasonsAndTheFirstErrorKept) {
  ScratchDir dir;
  WriterPtr unnamed = make_writer(dir / "a");
  // A null reason fails the journal with the default message "journal failed".
  kavor_journal_fail(unnamed.get(), nullptr);
  EXPECT_EQ(finish(unnamed.get(), 1), "journal failed");

  WriterPtr long_reason = make_writer(dir / "b");
  const std::string reason(300, 'r');
  // A 300-character reason comes back as its first 255 characters, and the second call is ignored
  // because the first error is kept.
  kavor_journal_fail(long_reason.get(), reason.c_str());
  kavor_journal_fail(long_reason.get(), "second");
  EXPECT_EQ(finish(long_reason.get(), 1), std::string(255, 'r'));

  kavor_journal_fail(nullptr, "nothing");  // accepted and ignored
  char error[8] = "keep";
  // With a null writer, finish returns 1 and the stats call writes nothing, so the buffer keeps
  // "keep".
  EXPECT_EQ(kavor_journal_finish(nullptr, nullptr, error, sizeof error), 1);
  EXPECT_STREQ(error, "keep");
  kavor_journal_writer_stats(nullptr, nullptr, error, sizeof error);
  EXPECT_STREQ(error, "keep");
}

TEST(JournalWriterFail, EmptyReasonStopsIntactAndTheQueueIsWrittenOut) {
  ScratchDir dir;
  // Timings must be on for JournalWriterPeer::hold to stop the thread.
  ScopedEnv timings("KAVOR_STAGE_TIMINGS", "1");
  WriterPtr writer = make_writer(dir / "take");
  std::vector<Record> submitted;
  {
    std::unique_lock<std::mutex> held = kavor_test::JournalWriterPeer::hold(writer.get());
    for (std::uint64_t k = 0; k < 4; ++k) {
      submitted.push_back({k, observation(k)});
      ASSERT_EQ(submit(writer.get(), submitted.back().payload, k), 0);
      // After the first record, wait until the thread has taken it and is blocked on the held
      // lock, so records 1 to 3 stay queued.
      if (k == 0) until_taken(writer.get());
    }
    // An empty reason stops the journal intact instead of failing it. New records are refused as
    // closed, but the queue is kept.
    kavor_journal_fail(writer.get(), "");
    std::string message;
    EXPECT_EQ(submit(writer.get(), observation(9), 9, &message), 1);
    EXPECT_EQ(message, "journal closed");
    EXPECT_EQ(stats_of(writer.get()).queued, 3u) << "stopped intact, the queue waits to be written";
  }
  // Once the lock is released, finish reports success and all four records reach the file.
  EXPECT_EQ(finish(writer.get(), 0), "");
  EXPECT_EQ(read_all(dir / "take"), submitted);
}

// A failure recorded from outside the thread: what the thread took before is written, flushed and
// closed; what is still queued is dropped.
TEST(JournalWriterFail, FailureDropsWhatIsStillQueued) {
  struct Case {
    const char* name;
    std::uint32_t max_records;
    std::uint64_t last_offset;
    const char* reason;  // for kavor_journal_fail; null: the last submission fails the journal
    const char* message;
  } cases[] = {
      {"host failure", 16, 3, "operator abort", "operator abort"},
      {"decreasing offset", 16, 1, nullptr, "non-monotonic journal offsets"},
      {"full queue", 2, 3, nullptr, "recording queue overflow"},
  };
  ScopedEnv timings("KAVOR_STAGE_TIMINGS", "1");
  for (const Case& c : cases) {
    ScratchDir dir;
    // With max_records 2 the queue is full after two waiting records, which the full-queue case
    // relies on.
    WriterPtr writer = make_writer(dir / "take", c.max_records);
    {
      std::unique_lock<std::mutex> held = kavor_test::JournalWriterPeer::hold(writer.get());
      // The first record, at offset 2, is taken and held. The next two, at offsets 2 and 3, stay
      // queued because equal offsets are accepted.
      ASSERT_EQ(submit(writer.get(), observation(0), 2), 0) << c.name;
      until_taken(writer.get());
      ASSERT_EQ(submit(writer.get(), observation(1), 2), 0) << c.name;
      ASSERT_EQ(submit(writer.get(), observation(2), 3), 0) << c.name;
      std::string message;
      if (c.reason != nullptr) {
        kavor_journal_fail(writer.get(), c.reason);
      } else {
        // The last submission fails the journal. In the decreasing case, offset 1 follows 3. In
        // the full-queue case, offset 3 passes the order check, but two records are already
        // waiting.
        EXPECT_EQ(submit(writer.get(), observation(3), c.last_offset, &message), 1) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
      }
      // While the thread is held, the failure is already reported and both queued records are
      // still counted.
      const KavorJournalWriterStats s = stats_of(writer.get(), &message);
      EXPECT_EQ(message, c.message) << c.name;
      EXPECT_EQ(s.failed, 1u) << c.name;
      EXPECT_EQ(s.queued, 2u) << c.name;
    }
    KavorJournalWriterStats s{};
    // After release, only the record taken before the failure is written; the two queued records
    // are dropped. peak_queued still remembers the 2.
    EXPECT_EQ(finish(writer.get(), 1, &s), c.message) << c.name;
    EXPECT_EQ(s.written, 1u) << c.name;
    EXPECT_EQ(s.queued, 0u) << c.name;
    EXPECT_EQ(s.queued_bytes, 0u) << c.name;
    EXPECT_EQ(s.peak_queued, 2u) << c.name;
    EXPECT_EQ(read_all(dir / "take"), (std::vector<Record>{{2, observation(0)}})) << c.name;
  }
}

TEST(JournalWriterSubmit, OneRecordQueueOverflowsOnTheSecondWhileTheFirstWaits) {
  ScratchDir dir;
  ScopedEnv timings("KAVOR_STAGE_TIMINGS", "1");
  // The record limit counts only waiting records, not the one the thread has taken: the first is
  // taken, the second may wait, and the third overflows.
  WriterPtr writer = make_writer(dir / "take", 1);
  {
    std::unique_lock<std::mutex> held = kavor_test::JournalWriterPeer::hold(writer.get());
    ASSERT_EQ(submit(writer.get(), observation(0), 0), 0);
    until_taken(writer.get());
    ASSERT_EQ(submit(writer.get(), observation(1), 1), 0) << "one record may wait";
    std::string message;
    EXPECT_EQ(submit(writer.get(), observation(2), 2, &message), 1);
    EXPECT_EQ(message, "recording queue overflow");
  }
  EXPECT_EQ(finish(writer.get(), 1), "recording queue overflow");
  // Only the record taken before the overflow is in the file.
  EXPECT_EQ(read_all(dir / "take"), (std::vector<Record>{{0, observation(0)}}));
}

// ---- Timings ----------------------------------------------------------------------------------------

TEST(JournalWriterTimings, OnlyForExactlyOneAndFourStages) {
  ScratchDir dir;
  int n = 0;
  // Only the exact value "1" turns timings on. An unset variable, "0", "11", a trailing space and
  // an empty string all leave them off, and the call refuses.
  for (const char* value : {static_cast<const char*>(nullptr), "0", "11", "1 ", ""}) {
    ScopedEnv timings("KAVOR_STAGE_TIMINGS", value);
    WriterPtr writer = make_writer(dir / ("off" + std::to_string(n++)));
    KavorJournalTiming out[4] = {};
    EXPECT_EQ(kavor_journal_timings(writer.get(), out, 4), 1) << (value ? value : "unset");
    EXPECT_EQ(out[0].capacity, 0u);
  }
  ScopedEnv timings("KAVOR_STAGE_TIMINGS", "1");
  WriterPtr writer = make_writer(dir / "on");
  KavorJournalTiming out[5] = {};
  // Only an array of exactly four stages is accepted. A null array and a null writer are refused
  // too.
  EXPECT_EQ(kavor_journal_timings(writer.get(), out, 3), 1);
  EXPECT_EQ(kavor_journal_timings(writer.get(), out, 5), 1);
  EXPECT_EQ(kavor_journal_timings(writer.get(), nullptr, 4), 1);
  EXPECT_EQ(kavor_journal_timings(nullptr, out, 4), 1);
  // out[0].capacity is still 0, which shows that none of the refusals above wrote into the array.
  EXPECT_EQ(out[0].capacity, 0u) << "a refusal writes nothing";
  EXPECT_EQ(kavor_journal_timings(writer.get(), out, 4), 0);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(out[k].count, 0u);
    // Before any record, each stage reports an empty window of capacity 4096.
    EXPECT_EQ(out[k].capacity, 4096u);
    EXPECT_EQ(out[k].p50, 0u);
  }
}

TEST(JournalWriterTimings, CountsPerRecordAndOneCloseWithTheWindowCapped) {
  ScratchDir dir;
  ScopedEnv timings("KAVOR_STAGE_TIMINGS", "1");
  // 100 records stay below the 4096-sample window and 5000 go beyond it, so the window is
  // min(records, 4096).
  for (std::uint64_t records : {100u, 5000u}) {
    WriterPtr writer = make_writer(dir / ("take" + std::to_string(records)));
    for (std::uint64_t k = 0; k < records; ++k) ASSERT_EQ(submit(writer.get(), observation(k % 20), k), 0);
    EXPECT_EQ(finish(writer.get(), 0), "");
    KavorJournalTiming out[4];
    ASSERT_EQ(kavor_journal_timings(writer.get(), out, 4), 0);
    // The queue, frame and write stages each take one sample per record; the close stage takes one
    // per take.
    for (int k : {KAVOR_JOURNAL_STAGE_QUEUE, KAVOR_JOURNAL_STAGE_FRAME, KAVOR_JOURNAL_STAGE_WRITE}) {
      EXPECT_EQ(out[k].count, records) << k;
      EXPECT_EQ(out[k].window, std::min<std::uint64_t>(records, 4096)) << k;
      EXPECT_LE(out[k].p50, out[k].p95);
      EXPECT_LE(out[k].p95, out[k].p99);
      EXPECT_LE(out[k].p99, out[k].max);
      EXPECT_GE(out[k].total, out[k].max);
    }
    EXPECT_EQ(out[KAVOR_JOURNAL_STAGE_CLOSE].count, 1u);
    EXPECT_EQ(out[KAVOR_JOURNAL_STAGE_CLOSE].window, 1u);
    // A single close sample makes every percentile equal to the maximum.
    EXPECT_EQ(out[KAVOR_JOURNAL_STAGE_CLOSE].p50, out[KAVOR_JOURNAL_STAGE_CLOSE].max);
  }
}

TEST(JournalWriterTimings, NearestRankPercentilesAndTheRing) {
  // Without reserve_window, the snapshot is all zero but still reports a capacity of 4096.
  kavor_journal::StageStats none;
  KavorJournalTiming t = none.snapshot();
  EXPECT_EQ(t.p50 + t.p95 + t.p99 + t.count + t.window + t.max + t.total, 0u);
  EXPECT_EQ(t.capacity, 4096u);

  kavor_journal::StageStats one;
  // Each test that adds samples reserves the window first.
  one.reserve_window();
  kavor_test::JournalWriterPeer::add(one, 17);
  t = one.snapshot();
  EXPECT_EQ(t.p50, 17u);
  EXPECT_EQ(t.p95, 17u);
  EXPECT_EQ(t.p99, 17u);

  kavor_journal::StageStats hundred;
  hundred.reserve_window();
  // Samples arrive in descending order, so the snapshot must sort them. With nearest rank on 100
  // values, p95 is the 95th smallest, which is 95.
  for (std::uint64_t v = 100; v >= 1; --v) kavor_test::JournalWriterPeer::add(hundred, v);
  t = hundred.snapshot();
  EXPECT_EQ(t.p50, 50u);
  EXPECT_EQ(t.p95, 95u);
  EXPECT_EQ(t.p99, 99u);
  EXPECT_EQ(t.max, 100u);
  EXPECT_EQ(t.total, 5050u);

  // 5000 samples: the oldest 904 leave the window, max and total keep them.
  kavor_journal::StageStats ring;
  ring.reserve_window();
  // The first sample is an outlier of 1000000 and the rest run from 2 to 5000. The window keeps
  // the last 4096, which are 905 to 5000.
  for (std::uint64_t v = 1; v <= 5000; ++v) kavor_test::JournalWriterPeer::add(ring, v == 1 ? 1000000 : v);
  t = ring.snapshot();
  EXPECT_EQ(t.count, 5000u);
  EXPECT_EQ(t.window, 4096u);
  EXPECT_EQ(t.max, 1000000u);
  // The sum of 1 to 5000 is 12502500; replacing the 1 with 1000000 gives a total of 13502499.
  EXPECT_EQ(t.total, 5000u * 5001u / 2 - 1 + 1000000u);
  // The nearest rank is ceil(99 × 4096 / 100) = 4056, so p99 is 905 + 4055 = 4960. The outlier has
  // left the window, so only max and total still reflect it.
  EXPECT_EQ(t.p99, 905u + (99u * 4096u + 99u) / 100u - 1u);  // window holds 905..5000
}

}  // namespace
