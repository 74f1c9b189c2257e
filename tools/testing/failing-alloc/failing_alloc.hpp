#pragma once
// Allocations that fail on request, so that a test can show what a failed
// allocation does without exhausting the machine, and a record of the large
// allocations a piece of code makes. Linking this library
// replaces the global allocation functions of the test program: every
// allocation through new goes to malloc (the aligned ones keep their own,
// which pair among themselves), and none fails or is counted until a test
// asks for it. aligned_alloc, where Asio takes the memory of its queued
// operations, fails as new does (it is never counted or recorded).
// Memory that C libraries take with malloc is never affected.

#include <cstddef>
#include <vector>

namespace tools::testing {

// Allocations through new of at least bytes fail with std::bad_alloc on every
// thread while bytes is not 0.
void FailAllocationsFrom(std::size_t bytes);

// The same on the calling thread only: peers served by other threads of the
// test (fake servers) go on allocating.
void FailAllocationsOnThisThreadFrom(std::size_t bytes);
// Ends every failure asked for, on every thread: a test that made a thread of
// the code under test fail (a worker, from its handler) lets it allocate
// again.
void StopFailingAllocations();

// Counts, from now on, the blocks of at least bytes taken through new and not
// given back yet (0 stops counting and forgets them): how many copies of a
// large answer the code under test holds at a given moment.
void CountAllocationsFrom(std::size_t bytes);
std::size_t CountedAllocations();

// Records the sizes of the allocations through new of at least bytes that
// the calling thread makes from now on (the first 64 of them), forgetting
// earlier ones; 0 stops recording.
void RecordAllocationsOnThisThreadFrom(std::size_t bytes);
// The sizes recorded on the calling thread, in order, and how many were made
// in all (more than the sizes when past 64).
struct RecordedAllocations {
  std::vector<std::size_t> sizes;
  std::size_t count = 0;
};
RecordedAllocations AllocationsRecordedOnThisThread();

}  // namespace tools::testing
