/*
 * Replaces the program's global new and delete with versions that fail, count and record on
 * request. The plain and nothrow forms of new go through Allocate, which checks the global and
 * per-thread failure limits, records sizes for the calling thread, takes memory from malloc and
 * counts large blocks. The replaced forms of delete go through Release, which drops the block from
 * the count and frees it. aligned_alloc checks the same limits but neither counts nor records. A
 * limit or threshold of 0 turns its feature off, and all start at 0.
 */
#include "tools/testing/failing-alloc/failing_alloc.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {

std::atomic<std::size_t> fail_from_everywhere{0};
// Read only by its own thread; the generation check decides whether it still applies.
thread_local std::size_t fail_from_here = 0;
// A thread's own limit holds while its generation is the current one.
std::atomic<unsigned> generation{0};
// Stamped when the thread sets its limit. Once StopFailingAllocations bumps generation, every
// older per-thread limit stops applying without touching other threads' storage.
thread_local unsigned fail_here_generation = 0;

// Fixed room: recording must not allocate itself.
thread_local std::size_t record_from = 0;
thread_local std::array<std::size_t, 64> recorded{};
thread_local std::size_t recorded_count = 0;

// A limit of 0 never fails; with a limit of 1024, a request of 1024 fails and one of 1023 passes.
bool Fails(std::size_t limit, std::size_t n) {
  return limit != 0 && n >= limit;
}

// The counted blocks: a fixed table, so that counting allocates nothing.
std::atomic<std::size_t> count_from{0};
std::mutex counted_mu;
std::array<void*, 4096> counted{};
std::size_t counted_n = 0;

// Takes the first free slot of the table under the lock.
void Count(void* p, std::size_t n) {
  const std::size_t from = count_from.load(std::memory_order_relaxed);
  if (from == 0 || n < from) return;
  std::lock_guard lock(counted_mu);
  for (auto& slot : counted) {
    if (slot == nullptr) {
      slot = p;
      ++counted_n;
      return;
    }
  }
}

// malloc_usable_size is at least the size asked for, so every counted block passes this check;
// most smaller ones return without locking.
void Uncount(void* p) {
  const std::size_t from = count_from.load(std::memory_order_relaxed);
  // A counted block is at least `from` long.
  if (from == 0 || p == nullptr || ::malloc_usable_size(p) < from) return;
  std::lock_guard lock(counted_mu);
  for (auto& slot : counted) {
    if (slot == p) {
      slot = nullptr;
      --counted_n;
      return;
    }
  }
}

// The calling thread's own limit counts only while its stamp matches the current generation.
bool FailsNow(std::size_t n) {
  return Fails(fail_from_everywhere.load(std::memory_order_relaxed), n) ||
         (Fails(fail_from_here, n) &&
          fail_here_generation == generation.load(std::memory_order_relaxed));
}

void* Allocate(std::size_t n) {
  // Failure is checked before recording, so a refused request is neither recorded nor counted.
  if (FailsNow(n)) throw std::bad_alloc();
  if (record_from != 0 && n >= record_from) {
    if (recorded_count < recorded.size()) recorded[recorded_count] = n;
    // The count keeps rising past 64 while only the first 64 sizes are stored.
    ++recorded_count;
  }
  // A request of 0 asks malloc for 1 byte, so a zero-size new does not get a null pointer back and
  // throw.
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    Count(p, n);
    return p;
  }
  throw std::bad_alloc();
}

void Release(void* p) {
  Uncount(p);
  std::free(p);
}

}  // namespace

namespace tools::testing {

void FailAllocationsFrom(std::size_t bytes) {
  fail_from_everywhere.store(bytes, std::memory_order_relaxed);
}

void FailAllocationsOnThisThreadFrom(std::size_t bytes) {
  fail_from_here = bytes;
  // The stamp ties this limit to the current generation.
  fail_here_generation = generation.load(std::memory_order_relaxed);
}

void StopFailingAllocations() {
  fail_from_everywhere.store(0, std::memory_order_relaxed);
  // Bumping generation ends the limits of all other threads; the caller's own limit is cleared
  // directly.
  generation.fetch_add(1, std::memory_order_relaxed);
  fail_from_here = 0;
}

// The table is cleared under the same lock that Count and Uncount use, forgetting blocks counted
// before.
void CountAllocationsFrom(std::size_t bytes) {
  std::lock_guard lock(counted_mu);
  count_from.store(bytes, std::memory_order_relaxed);
  counted.fill(nullptr);
  counted_n = 0;
}

std::size_t CountedAllocations() {
  std::lock_guard lock(counted_mu);
  return counted_n;
}

void RecordAllocationsOnThisThreadFrom(std::size_t bytes) {
  record_from = bytes;
  // Setting 0 stops recording but keeps earlier records readable.
  if (bytes != 0) recorded_count = 0;
}

RecordedAllocations AllocationsRecordedOnThisThread() {
  // The vector below allocates and could itself be recorded, so the count is read first.
  const std::size_t count = recorded_count;  // before this function allocates
  const std::size_t kept = std::min(count, recorded.size());
  return {std::vector<std::size_t>(recorded.begin(), recorded.begin() + kept), count};
}

}  // namespace tools::testing

void* operator new(std::size_t n) {
  return Allocate(n);
}
// Fails by returning nullptr instead of throwing; the alignment is raised to at least
// sizeof(void*) because posix_memalign demands it.
extern "C" void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
  if (FailsNow(n)) return nullptr;
  void* p = nullptr;
  return ::posix_memalign(&p, std::max(align, sizeof(void*)), n == 0 ? 1 : n) == 0 ? p : nullptr;
}
void* operator new[](std::size_t n) {
  return Allocate(n);
}
// Turns the bad_alloc of a refused or failed request into nullptr.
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
  Release(p);
}
void operator delete[](void* p) noexcept {
  Release(p);
}
// The size passed to sized delete is not needed, since free finds the block on its own.
void operator delete(void* p, std::size_t) noexcept {
  Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Release(p);
}
