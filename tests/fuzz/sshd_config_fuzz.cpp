// Any bytes as an sshd configuration file: the line reader, the directive split, the keywords
// and the snapshot of what was found. Include values are collected, not expanded, so the fuzzer
// never walks the file system.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "collectors/security/sshconfig.h"

using namespace stelvarin::collectors::security;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  sshdPosture result;
  std::set<std::string> seen;
  auto includes = parseSSHDLines(text, result, seen);
  for (const auto& v : includes) (void)splitAlgoList(v);
  (void)buildSSHConfigSnapshot(result);
  (void)isYes(result.port);
  (void)isPermitRootInsecure(result.macs);
  return 0;
}
