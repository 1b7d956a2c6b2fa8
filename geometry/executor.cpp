#include "geometry/executor.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kavor {
namespace {
constexpr std::uint32_t kMaxWorkers = 16;
constexpr std::uint32_t kMaxThreshold = 1024;
constexpr std::uint64_t kMaxGrain = 1024;
constexpr auto kSpin = std::chrono::microseconds(200);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Watches `done`, for at most kSpin unless `hot` holds; true when it became true meanwhile. Yields
// the processor between batches of checks.
template <class Done, class Hot>
bool spin_until(Done&& done, Hot&& hot) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      relax();
    }
    if (!hot() && std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
}

template <class Done>
bool spin_until(Done&& done) {
  return spin_until(done, [] { return false; });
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
    // Open, nobody inside; then the new generation, which the watching workers look for.
    gate_.store(kOpen);
    generation_.store(generation_.load() + 1);
    // The first sleeper; it wakes the next (worker_loop).
    if (sleepers_ > 0) wake_.notify_one();
  }
  claim_loop();
  // Every chunk is claimed: a worker that joined now would find nothing. Close the run and wait
  // only for the workers inside it.
  gate_.fetch_and(~kOpen);
  spin_until([this] { return gate_.load() == 0; });
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(state_mutex_);
    done_.wait(lock, [this] { return gate_.load() == 0; });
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
  for (;;) {
    // stop is tested before a new run, so a stopped pool starts no further chunk.
    if (stop_.load()) return;
    if (generation_.load() == served) {
      spin_until([&] { return generation_.load() != served || stop_.load(); },
                 [&] { return sessions_.load() != 0; });
      std::unique_lock<std::mutex> lock(state_mutex_);
      // Re-tested under the lock, so a run or a session begun after the spin is never missed.
      if (generation_.load() == served && !stop_ && sessions_.load() == 0) {
        ++sleepers_;
        wake_.wait(lock);
        --sleepers_;
        // Pass the wake-up on to two more sleepers when there is something to wake for: the pool
        // wakes as a tree, a few hops deep.
        if (generation_.load() != served || sessions_.load() != 0 || stop_) {
          for (std::uint32_t k = 0; k < std::min<std::uint32_t>(sleepers_, 2); ++k) wake_.notify_one();
        }
      }
      continue;
    }
    served = generation_.load();
    // Join the current run while it is open, without a lock: a run closed before this worker came
    // has no chunk left for it.
    std::uint32_t gate = gate_.load();
    bool joined = false;
    while ((gate & kOpen) != 0 && !joined) joined = gate_.compare_exchange_weak(gate, gate + 1);
    if (!joined) continue;
    claim_loop();
    // The last worker out of a closed run tells the caller, which may be waiting.
    if (gate_.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> lock(state_mutex_);
      done_.notify_one();
    }
  }
}

Executor::Session::Session(Executor* executor) : executor_(executor) {
  if (executor_ == nullptr) return;
  std::lock_guard<std::mutex> lock(executor_->state_mutex_);
  executor_->sessions_.store(executor_->sessions_.load() + 1);
  if (executor_->sleepers_ > 0) executor_->wake_.notify_one();
}

Executor::Session::~Session() {
  if (executor_ == nullptr) return;
  std::lock_guard<std::mutex> lock(executor_->state_mutex_);
  executor_->sessions_.store(executor_->sessions_.load() - 1);
}

}  // namespace kavor
