#pragma once

// A replacement of the global allocation functions for the programs that test what an export does
// when memory runs out. Every allocation of the program, the libraries' included, goes through it,
// so a test can count them and make the n-th one fail. Linking kavor_test_allocation replaces the
// allocator of the whole program: link it only into a test program of its own.

#include <cstdint>

namespace kavor_test {

// Allocations made by the program so far.
std::uint64_t allocation_count() noexcept;

// Grants `granted` more allocations, then fails the next one with std::bad_alloc; with
// `keep_failing` every later one fails too, until allow_allocations().
void fail_allocation_after(long granted, bool keep_failing = false) noexcept;

// Stops failing allocations.
void allow_allocations() noexcept;

// Whether an allocation failed since the last fail_allocation_after().
bool allocation_failed() noexcept;

}  // namespace kavor_test
