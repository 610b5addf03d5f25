#pragma once

// The peak of the heap while a piece of code runs, for tests that bound what a walk or a reader
// keeps of what it reads. It counts through the sanitizers' allocator, which reports every
// allocation and free of the process; a build without a sanitizer cannot measure it.

#include <cstdint>
#include <optional>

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

// The growth of memory in use while a piece of code runs, for bounds on what a reader costs: in
// a sanitized build the heap's peak (its resident size also holds the freed memory the
// sanitizer's allocator keeps back, which grows with every byte allocated and freed), else the
// peak resident size, VmHWM. Only one measurement runs at a time.
class MemoryPeak {
 public:
  MemoryPeak();
  MemoryPeak(const MemoryPeak&) = delete;
  MemoryPeak& operator=(const MemoryPeak&) = delete;
  // False when neither can be measured (the kernel refuses to reset VmHWM); why says why.
  bool Available() const { return available_; }
  static constexpr const char* kUnavailable = "the kernel refuses to reset VmHWM";
  int64_t GrowthKiB() const;
  // "heap" or "VmHWM", for messages.
  const char* What() const { return heap_ ? "heap" : "VmHWM"; }

 private:
  bool heap_ = false;
  bool available_ = false;
  int64_t start_ = 0;
  std::optional<HeapPeak> peak_;
};

}  // namespace stelvarin::testing
