#pragma once

// The journal's file operations on the operating system. Paths arrive as UTF-8; a path is checked
// strictly and then handed to the system byte for byte. Every operation either does exactly what
// it says or reports failure: nothing here follows a symbolic link when it creates, replaces or
// truncates an existing entry, blocks on a special file, or leaves a temporary file behind.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kavor_journal {

// Refuses a path that is not strict UTF-8 (overlong forms, surrogates, code points above
// U+10FFFF, sequences cut off at the end) with std::runtime_error whose message begins "Cannot
// convert character sequence". The empty path passes; the system refuses it later.
void check_path(const char* path);

// Owns one file descriptor; closes it on destruction, ignoring errors.
class File {
 public:
  File() = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  int fd() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  // Closes the descriptor; false when the system reports an error. The descriptor is released
  // either way and the File is closed afterwards.
  bool close() noexcept;

 private:
  int fd_ = -1;
};

// True when any entry exists under `path`: a file, a directory, a special file, or a symbolic
// link, dangling or not (it is not followed). False when nothing does. Any other failure of the
// query throws std::system_error naming "journal status query".
bool entry_exists(const char* path);

// Opens the directory that holds `path`, so that creating the entry can later be made durable.
// A directory that may not be read (a drop box: written and searched, never listed) gives a closed
// File, and the entry is then created without that sync. Any other failure throws
// std::runtime_error("journal open failed").
File open_parent_directory(const char* path);

// Creates `path` as a new regular file for writing. Never truncates or overwrites an entry that
// exists and never goes through a symbolic link: such an entry makes the creation fail. Throws
// std::runtime_error("journal open failed").
File create_exclusive(const char* path);

// Removes `path` while it still names the file open as `created`; an entry that has taken its
// place since is left alone. Errors are ignored.
void remove_created(const char* path, const File& created) noexcept;

// Opens an existing regular file for reading. Anything else (a directory, a FIFO, a device, a
// socket) is refused without waiting on it. Throws std::runtime_error("journal open failed").
File open_regular(const char* path);

// Writes all `size` bytes at the current position, retrying partial writes and interruptions;
// false when the system refuses (the bytes before the failure may have reached the file).
bool write_all(int fd, const void* data, std::size_t size) noexcept;

// Reads exactly `size` bytes at `position`; false when fewer are there or the read fails.
bool read_at(int fd, void* data, std::size_t size, std::uint64_t position) noexcept;

// The file's size in bytes, or nothing when the system cannot say.
std::optional<std::uint64_t> file_size(int fd) noexcept;

// Makes the file's data (or a directory's entries) durable; false on failure.
bool sync(int fd) noexcept;

// Makes a directory's entries durable. True also where the file system does not sync directories
// (it answers EINVAL, ENOTSUP or EOPNOTSUPP): its entries are then as durable as it makes them.
// False on any other failure.
bool sync_directory(int fd) noexcept;

// Cuts the file to `size` bytes; false on failure.
bool truncate(int fd, std::uint64_t size) noexcept;

// The system's directory for temporary files: TMPDIR when it is set and not empty, else /tmp.
std::string temporary_directory();

// A new, empty file for reading and writing in `directory` that has no name anyone could open:
// an unnamed file (O_TMPFILE) where the file system supports one, else a uniquely named file with
// the prefix "kvr" that is unlinked as soon as it is open. The system frees it when it is closed.
// A closed File on failure. `unnamed` false skips straight to the named form.
File temporary_file(const std::string& directory, bool unnamed = true);

}  // namespace kavor_journal
