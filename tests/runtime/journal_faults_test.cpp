// The journal when the disk refuses: a file size limit (RLIMIT_FSIZE, in a child process so the
// limit and its signal stay there) and, where the machine lets a process mount one in a namespace of
// its own, a full tmpfs. The writer reports the failure and leaves every whole record before it
// readable; creation that cannot write the header leaves no file behind; the reader's index refuses
// cleanly and leaves nothing in the temporary directory. A directory that may not be listed takes a
// journal all the same, in a child that has given up root, which could list it.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "journal_fixture.h"
#include "runtime/journal/files.h"

namespace {

using kavor_test::Bytes;
using kavor_test::observation;
using kavor_test::Record;
using kavor_test::ScratchDir;

constexpr rlim_t kNoLimit = RLIM_INFINITY;

// Runs `body` in a child process whose files may grow to `file_limit` bytes at most, and answers
// what it reports, or why the child did not report.
std::string in_child(rlim_t file_limit, const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe(channel) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(channel[0]);
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead of killing
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = file_limit;
    if (file_limit != kNoLimit && ::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    const std::string report = body();
    kavor_journal::write_all(channel[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string report;
  char chunk[256];
  ssize_t n;
  while ((n = ::read(channel[0], chunk, sizeof chunk)) > 0) report.append(chunk, static_cast<std::size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended abnormally: " + std::to_string(status);
  return report;
}

std::vector<Record> take_of(std::size_t records, std::size_t points) {
  std::vector<Record> out;
  for (std::size_t k = 0; k < records; ++k) out.push_back({k, observation(k, points)});
  return out;
}

// Records the take with the exports only (no test assertions: they would stay in the child) and
// reports "<finish status> <finish message> <failed><finished>" or the refusal.
std::string record_take(const std::string& path, const std::vector<Record>& take) {
  char error[256] = "";
  KavorJournalWriter* writer = kavor_journal_writer_create(path.c_str(), 65536, std::uint64_t{1} << 30, error,
                                                           sizeof error);
  if (writer == nullptr) return std::string("create: ") + error;
  for (const Record& r : take) {
    KavorOwnedObservation* o = kavor_runtime_decode(r.payload.data(), r.payload.size(), nullptr, 0);
    const int status = kavor_journal_submit(writer, o, r.offset, error, sizeof error);
    kavor_runtime_observation_destroy(o);
    if (status != 0) break;  // the journal failed while we were still submitting
  }
  KavorJournalWriterStats stats{};
  const int status = kavor_journal_finish(writer, &stats, error, sizeof error);
  // Refused with the journal's error from now on.
  KavorOwnedObservation* o = kavor_runtime_decode(take[0].payload.data(), take[0].payload.size(), nullptr, 0);
  char again[256] = "";
  kavor_journal_submit(writer, o, ~std::uint64_t{0}, again, sizeof again);
  kavor_runtime_observation_destroy(o);
  kavor_journal_writer_destroy(writer);
  if (std::string(again) != (status == 0 ? "journal closed" : error)) {
    return std::string("submit after finishing: ") + again;
  }
  return std::to_string(status) + " " + error + " " + std::to_string(stats.failed) + std::to_string(stats.finished);
}

// Opens the journal with the exports only and reports "<count> records" or the refusal.
std::string open_report(const std::string& path) {
  char error[256] = "";
  KavorJournalReader* reader = kavor_journal_reader_create(path.c_str(), error, sizeof error);
  if (reader == nullptr) return error;
  const std::string out = std::to_string(kavor_journal_count(reader)) + " records";
  kavor_journal_reader_destroy(reader);
  return out;
}

// The records a failed take kept: whole ones only, all of them as submitted, in order.
std::size_t expect_prefix(const std::string& path, const std::vector<Record>& take) {
  const std::vector<Record> kept = kavor_test::read_all(path);
  EXPECT_LE(kept.size(), take.size());
  for (std::size_t i = 0; i < kept.size() && i < take.size(); ++i) EXPECT_EQ(kept[i], take[i]) << i;
  return kept.size();
}

bool is_write_failure(const std::string& report) {
  return report == "1 journal write failed 11" || report == "1 journal flush failed 11";
}

TEST(JournalFaults, SizeLimitMidTakeKeepsEveryWholeRecordBeforeIt) {
  struct Case {
    const char* name;
    std::size_t records;
    std::size_t points;
  } cases[] = {
      {"small records within one write buffer", 40, 0},
      {"2 KB records, failing while the buffer is handed over", 600, 48},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::vector<Record> take = take_of(c.records, c.points);
    // Room for the header, a third of the take and half a record.
    const std::size_t whole = c.records / 3;
    std::size_t end = 16;
    for (std::size_t i = 0; i < whole; ++i) end += 16 + take[i].payload.size();
    const rlim_t limit = end + (16 + take[whole].payload.size()) / 2;
    const std::string report = in_child(limit, [&] { return record_take(dir / "take", take); });
    EXPECT_TRUE(is_write_failure(report)) << c.name << ": " << report;
    EXPECT_EQ(kavor_test::read_file(dir / "take").size(), end) << c.name;
    EXPECT_EQ(expect_prefix(dir / "take", take), whole) << c.name;
  }
}

TEST(JournalFaults, HeaderThatCannotBeWrittenLeavesNoFile) {
  ScratchDir dir;
  const std::string path = dir / "take";
  const std::string report = in_child(8, [&] {
    std::string out = record_take(path, take_of(1, 0));
    // The limit is the child's soft limit: lift it and try again under the same name.
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    out += kavor_test::exists(path) ? " | left behind" : " | gone";
    return out + " | retry: " + record_take(path, take_of(1, 0));
  });
  EXPECT_EQ(report, "create: journal header write failed | gone | retry: 0  01");
  EXPECT_EQ(kavor_test::read_all(path), take_of(1, 0));
}

TEST(JournalFaults, ReaderIndexBeyondTheSizeLimit) {
  ScratchDir journals;
  ScratchDir tmp;
  struct Case {
    const char* name;
    std::size_t records;
    rlim_t limit;
    const char* message;
  } cases[] = {
      {"a batch of entries refused", 5000, 50000, "journal index write failed"},
      {"the last entries refused", 1000, 10000, "journal index flush failed"},
      {"room for the whole index", 1000, 24000, "1000 records"},
  };
  for (const Case& c : cases) {
    const std::string path = journals / c.name;
    kavor_test::write_file(path, kavor_test::journal_bytes(take_of(c.records, 0)));
    const std::string report = in_child(c.limit, [&] {
      ::setenv("TMPDIR", tmp.path().c_str(), 1);
      return open_report(path);
    });
    EXPECT_EQ(report, c.message) << c.name;
    EXPECT_TRUE(kavor_test::entries(tmp.path()).empty()) << c.name;
  }
}

// Makes this (child) process the unprivileged user nobody, whom permission bits bind; false when
// the system refuses.
bool leave_root() {
  constexpr id_t kNobody = 65534;
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

TEST(JournalFaults, DirectoryThatMayNotBeListed) {
  struct Case {
    const char* name;
    mode_t mode;
    const char* report;
    bool created;
  } cases[] = {
      {"a drop box: written and searched, never listed", 0333, "0  01", true},
      {"searched only", 0111, "create: journal open failed", false},
  };
  const std::vector<Record> take = take_of(3, 4);
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string box = dir / "box";
    const std::string path = box + "/take";
    // The way in is open to the unprivileged user; the mode is set after mkdir, past the umask.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(::mkdir(box.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(box.c_str(), c.mode), 0);
    const std::string report = in_child(kNoLimit, [&] {
      if (::geteuid() == 0 && !leave_root()) return std::string("cannot leave root");
      // A process that may list the directory would not meet the refusal this case is about.
      const int listing = ::open(box.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (listing >= 0 || errno != EACCES) {
        if (listing >= 0) ::close(listing);
        return std::string("listing the directory is not refused for permission");
      }
      return record_take(path, take);
    });
    ASSERT_EQ(::chmod(box.c_str(), 0700), 0);  // listable again, so that the scratch directory can go
    EXPECT_EQ(report, c.report) << c.name;
    if (c.created) {
      EXPECT_EQ(kavor_test::read_all(path), take) << c.name;
    } else {
      EXPECT_FALSE(kavor_test::exists(path)) << c.name;
    }
  }
}

// Mounts a tmpfs of `size` on `directory` in a mount namespace of this (child) process alone; false
// where the machine does not allow it.
bool private_tmpfs(const std::string& directory, const char* size) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWNS) != 0) {
    // Without the privilege, a user namespace of our own grants it for its mounts.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    const auto put = [](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY);
      const bool ok = fd >= 0 && kavor_journal::write_all(fd, text.data(), text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    put("/proc/self/setgroups", "deny");
    if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return false;
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", directory.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
}

TEST(JournalFaults, FullDiskMidTakeAndForTheIndex) {
  ScratchDir disk;
  ScratchDir index_disk;
  ScratchDir journals;
  const std::vector<Record> take = take_of(200, 48);
  // A long take whose index (24 bytes a record) does not fit a 4 KiB tmpfs.
  const std::string long_take = journals / "long";
  kavor_test::write_file(long_take, kavor_test::journal_bytes(take_of(1000, 0)));
  const std::string report = in_child(kNoLimit, [&] {
    if (!private_tmpfs(disk.path(), "64k") || !private_tmpfs(index_disk.path(), "4k")) return std::string("skip");
    const std::string path = disk / "take";
    std::string out = record_take(path, take);
    // Read back in here: the tmpfs goes with this process.
    char error[256] = "";
    KavorJournalReader* reader = kavor_journal_reader_create(path.c_str(), error, sizeof error);
    if (reader == nullptr) return out + " | open: " + error;
    std::uint64_t count = kavor_journal_count(reader);
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t offset = 0;
      KavorOwnedObservation* o = kavor_journal_read(reader, i, &offset, error, sizeof error);
      const bool same = o != nullptr && offset == take[i].offset && kavor_test::bytes_of(o) == take[i].payload;
      kavor_runtime_observation_destroy(o);
      if (!same) return out + " | record " + std::to_string(i) + " differs: " + error;
    }
    kavor_journal_reader_destroy(reader);
    out += count > 0 && count < take.size() ? " | prefix" : " | " + std::to_string(count) + " records";
    // The index of a long take on a full disk.
    ::setenv("TMPDIR", index_disk.path().c_str(), 1);
    return out + " | index: " + open_report(long_take);
  });
  if (report == "skip") GTEST_SKIP() << "this machine does not let a process mount a tmpfs of its own";
  const std::string written = report.substr(0, report.find(" |"));
  EXPECT_TRUE(is_write_failure(written)) << report;
  EXPECT_NE(report.find(" | prefix | index: "), std::string::npos) << report;
  const std::string index = report.substr(report.find("index: ") + 7);
  EXPECT_TRUE(index == "journal index write failed" || index == "journal index flush failed") << report;
}

}  // namespace
