#pragma once

// The peak of the heap while a piece of code runs, for tests that bound what a walk or a reader
// keeps of what it reads. It counts through the sanitizers' allocator, which reports every
// allocation and free of the process; a build without a sanitizer cannot measure it.

#include <cstdint>

namespace stelvarin::testing {

// Whether this build can measure heap peaks, and the reason a test gives when it cannot.
bool HeapPeakAvailable();
inline constexpr const char* kNoHeapPeak =
    "the heap's peak is measured through a sanitizer's allocator, which this build does not have";

// Measures from its construction: the most bytes in use above what was in use then. Only one
// measurement runs at a time.
class HeapPeak {
 public:
  HeapPeak();
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;
  int64_t Growth() const;

 private:
  int64_t start_;
};

}  // namespace stelvarin::testing
