// Any bytes as /proc/<pid>/cmdline, joined in place as the process scan does: the result is the
// copying reader's, holds no NUL byte, and joining it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/linux/procfs.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace p = stelvarin::platform::linux_impl;
  const std::string_view text = stelvarin::fuzz::Text(data, size);
  std::string buf(text);
  p::ParseCmdlineInPlace(buf);
  if (buf != p::ParseCmdline(text) || buf.find('\0') != std::string::npos) std::abort();
  std::string again = buf;
  p::ParseCmdlineInPlace(again);
  if (again != buf) std::abort();
  return 0;
}
