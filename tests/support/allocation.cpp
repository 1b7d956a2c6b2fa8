#include "support/allocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> g_count{0};
std::atomic<long> g_granted{-1};  // allocations left before one fails; negative: none fails
std::atomic<bool> g_keep_failing{false};
std::atomic<bool> g_failed{false};

void* allocate(std::size_t size) {
  g_count.fetch_add(1, std::memory_order_relaxed);
  long left = g_granted.load();
  while (left > 0 && !g_granted.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) {
    if (!g_keep_failing.load()) g_granted.store(-1);
    g_failed.store(true);
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocate_or_null(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

namespace kavor_test {

std::uint64_t allocation_count() noexcept { return g_count.load(); }

void fail_allocation_after(long granted, bool keep_failing) noexcept {
  g_failed.store(false);
  g_keep_failing.store(keep_failing);
  g_granted.store(granted < 0 ? -1 : granted);
}

void allow_allocations() noexcept { g_granted.store(-1); }

bool allocation_failed() noexcept { return g_failed.load(); }

}  // namespace kavor_test

// The nothrow forms are replaced too: a sanitizer runtime supplies its own instead of calling the
// throwing ones.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_or_null(size); }
// Kept out of line: inlined next to an allocation, free() would draw GCC's mismatched new/delete
// warning although every pointer here came from malloc().
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
