#include "tools/testing/failing-alloc/failing_alloc.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> fail_from_everywhere{0};
thread_local std::size_t fail_from_here = 0;

bool Fails(std::size_t limit, std::size_t n) {
  return limit != 0 && n >= limit;
}

void* Allocate(std::size_t n) {
  if (Fails(fail_from_everywhere.load(std::memory_order_relaxed), n) || Fails(fail_from_here, n))
    throw std::bad_alloc();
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
