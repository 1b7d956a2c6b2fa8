// The worker pool: bounds, inline versus parallel runs, exactly-once coverage, failures, and
// callers sharing one pool. Runs under ThreadSanitizer in CI.

#include "geometry/executor.h"

#include <atomic>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavor_geometry.h"

namespace {

using kavor::Executor;

// Workers must be 1..16 and the threshold 1..1024. The "stale" text checks that the error buffer
// is overwritten both ways: cleared on success, and given the bounds message on failure.
TEST(ExecutorCreate, Bounds) {
  struct {
    uint32_t workers, threshold;
    bool ok;
  } cases[] = {{0, 1, false}, {17, 1, false}, {1, 0, false}, {4, 1025, false},
               {1, 1, true},  {16, 1024, true}, {16, 1, true}};
  for (auto c : cases) {
    char error[128] = "stale";
    KavorExecutor* pool = kavor_executor_create(c.workers, c.threshold, error, sizeof error);
    EXPECT_EQ(pool != nullptr, c.ok) << c.workers << "/" << c.threshold;
    EXPECT_STREQ(error, c.ok ? "" : "executor workers must be 1..16; threshold 1..1024");
    kavor_executor_destroy(pool);
  }
  // Destroying a null pool is accepted and does nothing.
  kavor_executor_destroy(nullptr);
}

TEST(Executor, SingleWorkerRunsInlineInOrder) {
  Executor pool(1, 1);
  // A single-worker pool starts no threads. Every loop runs on the caller, in index order.
  EXPECT_EQ(pool.thread_count(), 0u);
  std::vector<std::uint64_t> order;
  std::set<std::thread::id> threads;
  pool.parallel_for(100, [&](std::uint64_t i) {
    order.push_back(i);
    threads.insert(std::this_thread::get_id());
  }, 1);
  ASSERT_EQ(order.size(), 100u);
  for (std::uint64_t i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

// Grain must be 1..1024. It is validated before the loop count is looked at, so an empty loop with
// a bad grain still throws.
TEST(Executor, GrainIsCheckedEvenForEmptyLoops) {
  Executor pool(2, 1);
  int runs = 0;
  pool.parallel_for(0, [&](std::uint64_t) { ++runs; }, 1024);
  EXPECT_EQ(runs, 0);
  for (std::uint64_t grain : {0u, 1025u}) {
    try {
      pool.parallel_for(0, [&](std::uint64_t) { ++runs; }, grain);
      ADD_FAILURE() << "grain " << grain << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid executor grain");
    }
  }
}

TEST(Executor, ThresholdChoosesInlineOrParallel) {
  Executor pool(4, 2);
  // 63 / 32 = 1 whole chunk, below the threshold: inline on the caller.
  std::set<std::thread::id> threads;
  pool.parallel_for(63, [&](std::uint64_t) { threads.insert(std::this_thread::get_id()); }, 32);
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});

  // 64 / 32 = 2 chunks: parallel. The first index of each chunk waits for the other, which only
  // works when two threads hold the two chunks at once.
  std::latch both(2);
  std::atomic<int> ran{0};
  pool.parallel_for(64, [&](std::uint64_t i) {
    if (i % 32 == 0) both.arrive_and_wait();
    ran.fetch_add(1);
  }, 32);
  EXPECT_EQ(ran.load(), 64);
}

TEST(Executor, EveryIndexRunsExactlyOnce) {
  Executor pool(8, 1);
  // Twenty rounds on the same pool check that no index is skipped or repeated when the pool is
  // reused.
  constexpr std::uint64_t kCount = 1001;  // the last chunk is shorter than the grain
  for (int round = 0; round < 20; ++round) {
    std::vector<std::atomic<int>> hits(kCount);
    pool.parallel_for(kCount, [&](std::uint64_t i) { hits[i].fetch_add(1); }, 7);
    for (std::uint64_t i = 0; i < kCount; ++i) ASSERT_EQ(hits[i].load(), 1) << "index " << i;
  }
}

// Inline, the exception escapes at once: indices after 3 never start.
TEST(Executor, InlineFailureStopsAtOnce) {
  Executor pool(1, 1);
  std::vector<std::uint64_t> ran;
  EXPECT_THROW(pool.parallel_for(10, [&](std::uint64_t i) {
    ran.push_back(i);
    if (i == 3) throw std::runtime_error("boom");
  }, 1), std::runtime_error);
  EXPECT_EQ(ran, (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST(Executor, FirstFailureIsRethrownAndThePoolStaysUsable) {
  Executor pool(4, 1);
  // With two throwing indices, only one exception reaches the caller, and it may be either. The
  // pool must then run a full loop normally.
  for (int throwers : {1, 2}) {
    std::atomic<int> ran{0};
    int caught = 0;
    try {
      pool.parallel_for(4096, [&](std::uint64_t i) {
        ran.fetch_add(1);
        if (i == 100 || (throwers == 2 && i == 50)) {
          throw std::runtime_error("job " + std::to_string(i));
        }
      }, 16);
    } catch (const std::runtime_error& e) {
      ++caught;
      const std::string what = e.what();
      EXPECT_TRUE(what == "job 100" || what == "job 50") << what;
    }
    EXPECT_EQ(caught, 1);
  }
  std::atomic<int> ran{0};
  pool.parallel_for(4096, [&](std::uint64_t) { ran.fetch_add(1); }, 16);
  EXPECT_EQ(ran.load(), 4096);
}

// Each caller's counter marks when its loop body is running. Any overlap means two parallel_for
// calls ran at the same time on one pool.
TEST(Executor, ConcurrentCallersAreSerialised) {
  Executor pool(4, 1);
  std::atomic<int> running[2] = {0, 0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done[2] = {0, 0};
  auto caller = [&](int me) {
    for (int round = 0; round < 50; ++round) {
      pool.parallel_for(256, [&](std::uint64_t) {
        running[me].fetch_add(1);
        if (running[1 - me].load() != 0) overlaps.fetch_add(1);
        done[me].fetch_add(1);
        running[me].fetch_sub(1);
      }, 4);
    }
  };
  std::thread a(caller, 0), b(caller, 1);
  a.join();
  b.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(done[0].load(), 50 * 256);
  EXPECT_EQ(done[1].load(), 50 * 256);
}

// Open sessions keep the workers awake between loops; they change nothing about what runs: loops
// inside overlapping sessions of two callers cover every index once, and a pool whose sessions
// have closed is destroyed as an idle one.
TEST(Executor, SessionsChangeNothingButWaiting) {
  auto pool = std::make_unique<Executor>(6, 1);
  // A Session over a null pool is accepted and has no effect.
  const Executor::Session none(nullptr);
  auto caller = [&] {
    for (int call = 0; call < 20; ++call) {
      const Executor::Session session(pool.get());
      for (int loop = 0; loop < 4; ++loop) {
        std::vector<std::atomic<int>> hits(300);
        // Grain varies from 1 to 4 across the loops of each session, while both callers hold
        // sessions open on the same pool.
        pool->parallel_for(300, [&](std::uint64_t i) { hits[i].fetch_add(1); }, 1 + loop);
        for (const std::atomic<int>& h : hits) ASSERT_EQ(h.load(), 1);
      }
    }
  };
  std::thread a(caller), b(caller);
  a.join();
  b.join();
  // Both callers have joined, so every session has closed before the pool is destroyed.
  pool.reset();
}

TEST(Executor, ForEachIndexWithoutPoolIsAPlainLoop) {
  std::vector<std::uint64_t> order;
  // Without a pool, for_each_index visits 0..count−1 in order on the caller, and the grain plays
  // no part.
  kavor::for_each_index(nullptr, 5, 32, [&](std::uint64_t i) { order.push_back(i); });
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
}

}  // namespace
