// Heap accounting for benchmarks: replaces the global operator new and delete with versions that
// keep the bytes in use (usable sizes), their peak, and each thread's number of allocations.
//
// Include this header from exactly one source file of a benchmark program: it defines the
// replacement operators, which a program may have only once.
//
// By default every thread counts. A program whose fake servers allocate on their own threads
// defines STELVARIN_HEAP_MARKED_THREADS before the include: then only threads inside a
// `CountThisThread` scope count, and every block carries a small header with the bytes it was
// counted for, so that a free on any thread settles exactly what its allocation added. The
// header costs time and memory on small blocks, so the default leaves it out.

#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace stelvarin::bench::heap {

namespace detail {
inline std::atomic<int64_t> live{0};
inline std::atomic<int64_t> peak{0};
inline thread_local int64_t allocations = 0;

inline void added(int64_t n) {
  ++allocations;
  int64_t now = live.fetch_add(n) + n;
  int64_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}
}  // namespace detail

// Bytes in counted blocks that are still allocated.
inline int64_t Live() { return detail::live.load(); }
// The highest `Live` since the last `ResetPeak`.
inline int64_t Peak() { return detail::peak.load(); }
// Starts a new peak from what is live now.
inline void ResetPeak() { detail::peak.store(detail::live.load()); }
// Counted allocations made by this thread since its last `ResetAllocations`.
inline int64_t Allocations() { return detail::allocations; }
inline void ResetAllocations() { detail::allocations = 0; }

#ifdef STELVARIN_HEAP_MARKED_THREADS
namespace detail {
// Keeps the returned pointer aligned as malloc's was.
inline constexpr size_t kHeader = 16;
inline thread_local bool marked = false;
}  // namespace detail

struct CountThisThread {
  CountThisThread() { detail::marked = true; }
  ~CountThisThread() { detail::marked = false; }
  CountThisThread(const CountThisThread&) = delete;
  CountThisThread& operator=(const CountThisThread&) = delete;
};
#endif

}  // namespace stelvarin::bench::heap

// The replacement operators pair malloc with free, which this warning cannot see where they are
// inlined into their callers; it stays on for the code that includes this header.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#ifdef STELVARIN_HEAP_MARKED_THREADS

void* operator new(size_t n) {
  namespace d = stelvarin::bench::heap::detail;
  auto* base = static_cast<char*>(std::malloc(n + d::kHeader));
  if (base == nullptr) throw std::bad_alloc();
  int64_t counted = 0;
  if (d::marked) {
    counted = static_cast<int64_t>(malloc_usable_size(base) - d::kHeader);
    d::added(counted);
  }
  std::memcpy(base, &counted, sizeof counted);
  return base + d::kHeader;
}

// GCC cannot see that p lies kHeader bytes into its block when it inlines this into a caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
void operator delete(void* p) noexcept {
  namespace d = stelvarin::bench::heap::detail;
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - d::kHeader;
  int64_t counted = 0;
  std::memcpy(&counted, base, sizeof counted);
  if (counted > 0) d::live.fetch_sub(counted);
  std::free(base);
}
#pragma GCC diagnostic pop

#else

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  stelvarin::bench::heap::detail::added(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  stelvarin::bench::heap::detail::live.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}

#endif

void operator delete(void* p, size_t) noexcept { operator delete(p); }

#pragma GCC diagnostic pop
