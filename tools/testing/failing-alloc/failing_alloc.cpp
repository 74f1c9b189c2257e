#include "tools/testing/failing-alloc/failing_alloc.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> fail_from_everywhere{0};
thread_local std::size_t fail_from_here = 0;

// Fixed room: recording must not allocate itself.
thread_local std::size_t record_from = 0;
thread_local std::array<std::size_t, 64> recorded{};
thread_local std::size_t recorded_count = 0;

bool Fails(std::size_t limit, std::size_t n) {
  return limit != 0 && n >= limit;
}

void* Allocate(std::size_t n) {
  if (Fails(fail_from_everywhere.load(std::memory_order_relaxed), n) || Fails(fail_from_here, n))
    throw std::bad_alloc();
  if (record_from != 0 && n >= record_from) {
    if (recorded_count < recorded.size()) recorded[recorded_count] = n;
    ++recorded_count;
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace tools::testing {

void FailAllocationsFrom(std::size_t bytes) {
  fail_from_everywhere.store(bytes, std::memory_order_relaxed);
}

void FailAllocationsOnThisThreadFrom(std::size_t bytes) {
  fail_from_here = bytes;
}

void RecordAllocationsOnThisThreadFrom(std::size_t bytes) {
  record_from = bytes;
  if (bytes != 0) recorded_count = 0;
}

RecordedAllocations AllocationsRecordedOnThisThread() {
  const std::size_t count = recorded_count;  // before this function allocates
  const std::size_t kept = std::min(count, recorded.size());
  return {std::vector<std::size_t>(recorded.begin(), recorded.begin() + kept), count};
}

}  // namespace tools::testing

void* operator new(std::size_t n) {
  return Allocate(n);
}
void* operator new[](std::size_t n) {
  return Allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
