// Finishing a journal where the directory sync is refused. This program defines fsync itself, so the
// runtime it links statically calls this stand-in: a directory's sync fails with the errno a case
// chooses, every other sync goes to the system.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "journal_fixture.h"

namespace {

// 0: directories are synced by the system too. Set while no writer exists; its thread reads it.
std::atomic<int> directory_sync_errno{0};
std::atomic<int> directory_syncs{0};

}  // namespace

extern "C" int fsync(int fd) {
  struct stat status;
  if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    ++directory_syncs;
    if (const int error = directory_sync_errno.load()) {
      errno = error;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

using kavor_test::Record;

TEST(JournalSync, DirectorySyncRefused) {
  struct Case {
    const char* name;
    int error;
    int status;
    const char* message;
  } cases[] = {
      {"EINVAL: the file system does not sync directories", EINVAL, 0, ""},
      {"EOPNOTSUPP: the file system does not sync directories", EOPNOTSUPP, 0, ""},
      {"EIO: the sync failed", EIO, 1, "journal flush failed"},
  };
  const std::vector<Record> take = {{1, kavor_test::observation(1)}, {2, kavor_test::observation(2, 8)}};
  for (const Case& c : cases) {
    kavor_test::ScratchDir dir;
    const std::string path = dir / "take";
    directory_sync_errno = c.error;
    directory_syncs = 0;
    {
      kavor_test::WriterPtr writer = kavor_test::make_writer(path);
      ASSERT_NE(writer, nullptr) << c.name;
      for (const Record& r : take) ASSERT_EQ(kavor_test::submit(writer.get(), r.payload, r.offset), 0) << c.name;
      KavorJournalWriterStats stats{};
      EXPECT_EQ(kavor_test::finish(writer.get(), c.status, &stats), c.message) << c.name;
      EXPECT_EQ(stats.failed, static_cast<std::uint32_t>(c.status)) << c.name;
      EXPECT_EQ(stats.finished, 1u) << c.name;
      EXPECT_EQ(stats.written, take.size()) << c.name;
    }
    directory_sync_errno = 0;
    EXPECT_GE(directory_syncs.load(), 1) << c.name << ": the directory was never synced";
    // The file itself was synced whole either way.
    EXPECT_EQ(kavor_test::read_all(path), take) << c.name;
  }
}

}  // namespace
