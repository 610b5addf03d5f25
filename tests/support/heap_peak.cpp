#include "tests/support/heap_peak.h"

#include <atomic>
#include <cstddef>

#include "tests/support/resident.h"

// The sanitizers' allocator interface; its header is not installed with every compiler, and the
// functions exist only in a sanitized build, so they are looked up weakly. Their names are the
// sanitizers' own, reserved as they are.
extern "C" {
// NOLINTBEGIN(bugprone-reserved-identifier)
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*))
    __attribute__((weak));
size_t __sanitizer_get_allocated_size(const volatile void* p) __attribute__((weak));
// NOLINTEND(bugprone-reserved-identifier)
}

namespace stelvarin::testing {

namespace {

std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

void onMalloc(const volatile void*, size_t size) {
  const int64_t now = live.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

void onFree(const volatile void* p) {
  if (p != nullptr) live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
}

// Installs the hooks once; counting starts then, so only changes are meaningful.
bool installed() {
  static const bool ok = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                         __sanitizer_get_allocated_size != nullptr &&
                         __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
  return ok;
}

}  // namespace

bool HeapPeakAvailable() { return installed(); }

HeapPeak::HeapPeak() {
  installed();
  start_ = live.load();
  peak.store(start_);
}

int64_t HeapPeak::Growth() const { return peak.load() - start_; }

MemoryPeak::MemoryPeak() {
  if (HeapPeakAvailable()) {
    heap_ = available_ = true;
    peak_.emplace();
    return;
  }
  available_ = ResetResidentPeak();
  start_ = StatusKiB("VmHWM:");
}

int64_t MemoryPeak::GrowthKiB() const {
  if (heap_) return peak_->Growth() >> 10;
  return StatusKiB("VmHWM:") - start_;
}

}  // namespace stelvarin::testing
