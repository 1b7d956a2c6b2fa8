#include "geometry/executor.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kavor {
namespace {
constexpr std::uint32_t kMaxWorkers = 16;
constexpr std::uint32_t kMaxThreshold = 1024;
constexpr std::uint64_t kMaxGrain = 1024;
constexpr auto kSpin = std::chrono::microseconds(50);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Watches `done` for at most kSpin; true when it became true meanwhile.
template <class Done>
bool spin_until(Done&& done) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      relax();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}
}  // namespace

Executor::Executor(std::uint32_t workers, std::uint32_t threshold) : threshold_(threshold) {
  if (workers < 1 || workers > kMaxWorkers || threshold < 1 || threshold > kMaxThreshold) {
    throw std::invalid_argument("executor workers must be 1..16; threshold 1..1024");
  }
  try {
    workers_.reserve(workers - 1);
    for (std::uint32_t i = 1; i < workers; ++i) workers_.emplace_back([this] { worker_loop(); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
    throw;
  }
}

Executor::~Executor() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void Executor::parallel_for(std::uint64_t count, const std::function<void(std::uint64_t)>& job,
                            std::uint64_t grain) {
  if (grain < 1 || grain > kMaxGrain) throw std::invalid_argument("invalid executor grain");
  std::lock_guard<std::mutex> call(call_mutex_);
  if (workers_.empty() || count / grain < threshold_) {
    for (std::uint64_t i = 0; i < count; ++i) job(i);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    job_ = job;
    count_ = count;
    grain_ = grain;
    next_.store(0);
    first_error_ = nullptr;
    active_.store(0);
    open_ = true;
    generation_.store(generation_.load() + 1);
  }
  wake_.notify_all();
  claim_loop();
  // Every chunk is claimed: a worker that joined now would find nothing. Close the run and wait
  // only for the workers inside it.
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    open_ = false;
  }
  spin_until([this] { return active_.load() == 0; });
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(state_mutex_);
    done_.wait(lock, [this] { return active_ == 0; });
    job_ = nullptr;
    error = std::exchange(first_error_, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

void Executor::claim_loop() {
  std::uint64_t begin = next_.fetch_add(grain_);
  while (begin < count_) {
    const std::uint64_t end = begin + std::min(count_ - begin, grain_);
    for (std::uint64_t i = begin; i < end; ++i) {
      try {
        job_(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (!first_error_) first_error_ = std::current_exception();
        // No thread claims a further chunk; chunks already claimed run to their end.
        next_.store(count_);
        return;
      }
    }
    begin = next_.fetch_add(grain_);
  }
}

void Executor::worker_loop() {
  std::uint64_t served = 0;
  std::unique_lock<std::mutex> lock(state_mutex_);
  for (;;) {
    // stop is tested before a new run, so a stopped pool starts no further chunk.
    if (stop_) return;
    if (generation_.load() == served) {
      lock.unlock();
      spin_until([&] { return generation_.load() != served || stop_.load(); });
      lock.lock();
      // Re-tested under the lock, so a run published after the spin is never missed.
      if (generation_.load() == served && !stop_) wake_.wait(lock);
      continue;
    }
    served = generation_.load();
    // A run closed before this worker woke has no chunk left for it.
    if (!open_) continue;
    active_.fetch_add(1);
    lock.unlock();
    claim_loop();
    lock.lock();
    if (active_.fetch_sub(1) == 1) done_.notify_one();
  }
}

}  // namespace kavor
