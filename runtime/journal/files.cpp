#include "runtime/journal/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "runtime/encoding/utf8.h"

namespace kavor_journal {
namespace {

// Permissions of a new journal before the umask, as for any file a program creates.
constexpr mode_t kNewFileMode = 0666;
// A temporary index is private to the process that made it.
constexpr mode_t kTemporaryMode = 0600;

[[noreturn]] void open_failed() { throw std::runtime_error("journal open failed"); }

}  // namespace

void check_path(const char* path) {
  const std::string_view text(path);
  if (text.empty()) return;
  try {
    // The observation texts' strict UTF-8 check, with no limit on the number of characters.
    kavor_wire::check_text(text, std::numeric_limits<std::uint64_t>::max());
  } catch (const kavor_wire::Malformed& e) {
    throw std::runtime_error(std::string("Cannot convert character sequence: journal path is not UTF-8 (") +
                             e.what() + ")");
  }
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool File::close() noexcept {
  if (fd_ < 0) return true;
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  const bool ok = ::close(fd_) == 0;
  fd_ = -1;
  return ok;
}

bool entry_exists(const char* path) {
  struct stat status;
  if (::lstat(path, &status) == 0) return true;
  // A missing component, or one that is not a directory, means nothing can exist there.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw std::system_error(errno, std::generic_category(), "journal status query");
}

File open_parent_directory(const char* path) {
  const std::string text(path);
  const std::size_t slash = text.find_last_of('/');
  // Resolving the parent and then the last component is the same walk the system makes for the
  // whole path, so this is the directory the entry will be created in.
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Refused for permission: a directory that may be written but not listed (a drop box) still takes
  // the journal, without the sync of its entry; creating the file decides whether it may be written.
  if (fd < 0 && errno != EACCES) open_failed();
  return File(fd);
}

File create_exclusive(const char* path) {
  // O_EXCL fails on any existing entry, a symbolic link included, and never truncates; O_NOFOLLOW
  // says the same for the last component in case a system weakens O_EXCL.
  File file(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode));
  if (!file.is_open()) open_failed();
  return file;
}

void remove_created(const char* path, const File& created) noexcept {
  struct stat ours;
  struct stat named;
  if (::fstat(created.fd(), &ours) != 0 || ::lstat(path, &named) != 0) return;
  if (ours.st_dev == named.st_dev && ours.st_ino == named.st_ino) ::unlink(path);
}

File open_regular(const char* path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; no controlling terminal.
  File file(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.is_open()) open_failed();
  struct stat status;
  if (::fstat(file.fd(), &status) != 0 || !S_ISREG(status.st_mode)) open_failed();
  const int flags = ::fcntl(file.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) open_failed();
  return file;
}

bool write_all(int fd, const void* data, std::size_t size) noexcept {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_at(int fd, void* data, std::size_t size, std::uint64_t position) noexcept {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(position));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    position += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::optional<std::uint64_t> file_size(int fd) noexcept {
  struct stat status;
  if (::fstat(fd, &status) != 0 || status.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

bool sync(int fd) noexcept { return ::fsync(fd) == 0; }

bool sync_directory(int fd) noexcept {
  if (::fsync(fd) == 0) return true;
  // How file systems that cannot sync a directory answer (ENOTSUP and EOPNOTSUPP are one value on Linux).
  return errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP;
}

bool truncate(int fd, std::uint64_t size) noexcept {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

std::string temporary_directory() {
  const char* value = std::getenv("TMPDIR");
  return value != nullptr && value[0] != '\0' ? value : "/tmp";
}

File temporary_file(const std::string& directory, bool unnamed) {
  if (unnamed) {
    // O_EXCL: the file can never be linked into a directory later, not even through /proc.
    File file(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, kTemporaryMode));
    if (file.is_open()) return file;
  }
  std::string name = directory + "/kvrXXXXXX";
  std::vector<char> writable(name.begin(), name.end());
  writable.push_back('\0');
  File file(::mkostemp(writable.data(), O_CLOEXEC));
  if (!file.is_open()) return {};
  // A name that cannot be removed would outlive the file's use: refuse the file.
  if (::unlink(writable.data()) != 0) return {};
  return file;
}

}  // namespace kavor_journal
