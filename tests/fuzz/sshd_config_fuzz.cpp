// Any bytes as an sshd configuration file: the line reader, the directive split, the keywords,
// sshd's order of reading with Include and Match, and the snapshot of what was found. Every
// Include names the input itself, so the fuzzer never walks the file system and the include
// bound is reached whenever the input includes anything.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collectors/security/sshconfig.h"

using namespace stelvarin::collectors::security;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = parseSSHDLines(text);
  sshdIncludeReader self{
      [](std::string_view value) { return std::vector<std::string>{std::string(value)}; },
      [&lines](const std::string&) { return std::optional<std::vector<sshdDirective>>(lines); }};
  sshdPosture result = applySSHDConfig(lines, self, stelvarin::log::Logger::Discard());
  for (const auto& d : lines) (void)splitAlgoList(d.value);
  (void)buildSSHConfigSnapshot(result);
  (void)isYes(result.port);
  (void)isPermitRootInsecure(result.macs);
  return 0;
}
