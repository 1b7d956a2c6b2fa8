#pragma once

// The host's owners of the libraries' handles (handle_owner.h) and its small helpers: the
// documents' files are created new, and stage time is taken around the calls.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "handle_owner.h"
#include "kavor_runtime.h"

namespace kavor_road {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A new file: never one that exists, so no earlier take is overwritten.
inline FilePtr create_file(const std::string& path) {
  FilePtr file(std::fopen(path.c_str(), "wbx"));
  if (!file) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  return file;
}

inline KavorStringView sv(std::string_view text) { return {text.data(), text.size()}; }
inline std::string_view str(KavorStringView view) { return {view.data, view.size}; }

// The host's monotonic clock: the coordinator's now_ns and the processing times of finishing.
inline std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Adds the time from construction to destruction to one stage's total.
class Timed {
 public:
  explicit Timed(std::uint64_t& total) : total_(total), start_(now_ns()) {}
  ~Timed() { total_ += now_ns() - start_; }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  std::uint64_t& total_;
  std::uint64_t start_;
};

}  // namespace kavor_road
