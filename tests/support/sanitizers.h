#pragma once

namespace stelvarin::testing {

// Whether the test program is built with ThreadSanitizer, for the few tests whose volume only
// the other sanitizer pass affords (the thread checker makes each memory access many times
// dearer).
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

}  // namespace stelvarin::testing
