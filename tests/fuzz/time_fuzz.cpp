// Any bytes as time and duration text: RFC 3339 stamps (spool events, replies) and the whole
// seconds of the configuration file. A stamp that parses formats and parses back to the same
// instant; any nanosecond count formats as Go duration text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/time.h"
#include "config/parse.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace base = stelvarin::base;
  std::string_view text = stelvarin::fuzz::Text(data, size);
  if (auto t = base::ParseRFC3339(text)) {
    auto back = base::ParseRFC3339(base::FormatRFC3339Nano(t->time, true));
    if (!back || back->time != t->time) std::abort();
    (void)base::FormatRFC3339(t->time);
    (void)base::UnixSeconds(t->time);
    (void)base::UnixNanos(t->time);
  }
  if (auto d = stelvarin::config::detail::parseSeconds(text)) (void)base::FormatDuration(*d);
  if (size >= sizeof(int64_t)) {
    int64_t n;
    std::memcpy(&n, data, sizeof n);
    (void)base::FormatDuration(base::Duration(n));
    (void)base::FormatRFC3339UTC(base::FromUnixSeconds(n));
  }
  return 0;
}
