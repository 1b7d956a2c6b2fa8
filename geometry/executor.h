#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kavor {

// Fixed pool of workers - 1 threads that run the independent per-index work of one
// reconstruction loop; the calling thread works along.
//
// States: idle (workers wait on `wake_`), running (a run is published and open: the caller and
// every worker that wakes while it is open join it and claim chunks of `grain` consecutive indices
// from the atomic `next_` until the range is used up), closing (the caller has run out of chunks,
// closed the run so that no further worker joins it, and waits until the workers inside it, counted
// in `gate_`, have finished their chunks), stopped (destruction sets `stop_`, wakes and joins
// every worker). A worker that wakes only after its run was closed finds nothing left to claim and
// goes back to waiting, so a run never waits for a thread that the scheduler has not yet run. A loop
// of fewer than `threshold` whole chunks, or any loop on a pool without threads, runs inline on the
// caller in ascending index order.
//
// Lock order: call_mutex_ before state_mutex_. `call_mutex_` serialises whole parallel_for calls,
// so several computations may share a pool one loop at a time; it is not re-entrant, so a job must
// never call parallel_for on the pool that runs it. No thread holds state_mutex_ while it runs a job.
//
// A reconstruction runs its loops back to back, so a worker that has finished, and a caller that
// waits for the workers inside its run, first watch the counters before they block on the
// condition variables; that saves the sleep-and-wake of every thread in every run. A worker
// watches for as long as a Session is open (a computation opens one around its loops, so that its
// workers do not fall asleep in the serial stretches between them) and 0.2 ms after, so that
// reconstructions that follow one another closely find their workers awake. Watching threads
// yield the processor now and then, so that a caller preempted by a woken worker gets it back.
// Sleeping workers are woken as a tree: the caller wakes one, each woken worker two more, so the
// caller pays for one wake-up, not for all.
class Executor {
 public:
  // Throws std::invalid_argument unless 1 <= workers <= 16 and 1 <= threshold <= 1024; a failure
  // to start a thread stops and joins those already started and rethrows.
  Executor(std::uint32_t workers, std::uint32_t threshold);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs job(i) exactly once for every i in [0, count) unless a job throws; the first exception
  // is rethrown once every worker has reported. `job` is borrowed for the call.
  void parallel_for(std::uint64_t count, const std::function<void(std::uint64_t)>& job,
                    std::uint64_t grain);

  std::size_t thread_count() const { return workers_.size(); }

  // While open, idle workers keep watching for the next run instead of sleeping (and sleeping ones
  // are woken). Sessions of several callers may overlap; the pool must outlive them.
  class Session {
   public:
    explicit Session(Executor* executor);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

   private:
    Executor* executor_;
  };

 private:
  void worker_loop();
  void claim_loop();

  std::mutex call_mutex_;
  std::mutex state_mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> workers_;
  std::function<void(std::uint64_t)> job_;
  std::atomic<std::uint64_t> next_{0};
  std::uint64_t count_ = 0;
  // The current run's gate: kOpen while it takes workers, plus the number of workers inside it.
  // Workers join and leave with atomic operations alone; the caller closes it and waits for 0.
  static constexpr std::uint32_t kOpen = 0x80000000u;
  std::atomic<std::uint32_t> gate_{0};
  std::uint64_t threshold_ = 1;
  std::uint64_t grain_ = 1;
  std::atomic<std::uint64_t> generation_{0};  // changed only under state_mutex_
  std::atomic<bool> stop_{false};             // changed only under state_mutex_
  std::atomic<std::uint32_t> sessions_{0};  // open Sessions; changed only under state_mutex_
  std::uint32_t sleepers_ = 0;  // workers blocked on wake_; under state_mutex_
  std::exception_ptr first_error_;
};

// Runs a search loop on the pool, or as a plain ascending loop on the calling thread when there is
// no pool. Each job must write only its own slot so that the result never depends on the pool.
template <class Job>
void for_each_index(Executor* executor, std::uint64_t count, std::uint64_t grain, Job&& job) {
  if (executor == nullptr) {
    for (std::uint64_t i = 0; i < count; ++i) job(i);
    return;
  }
  executor->parallel_for(count, std::function<void(std::uint64_t)>(std::ref(job)), grain);
}

}  // namespace kavor
