// Any bytes as an sshd configuration file: the line reading, the directive and argument split,
// the keywords, sshd's order of reading with Include and Match, the bounds of one audit and the
// snapshot of what was found. Every Include names the input itself, so the fuzzer never walks
// the file system and the nesting bound or one of the budgets is reached whenever the input
// includes anything; the audit must stop within all of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collectors/security/sshconfig.h"

using namespace stelvarin::collectors::security;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Small bounds, so that an input of a few lines reaches each of them.
  sshdAuditLimits limits;
  limits.maxDepth = 4;
  limits.maxFiles = 8;
  limits.maxBytes = 4 * size + 16;
  size_t files = 0, bytes = std::min(text.size(), limits.maxBytes);
  sshdIncludeReader self{[](std::string_view, size_t limit) {
                           if (limit == 0) std::abort();
                           return includePaths{{"self"}, limit < 2};
                         },
                         [&](const std::string&, size_t budget) {
                           if (++files > limits.maxFiles) std::abort();
                           sshdText t{std::string(text.substr(0, budget)), text.size() > budget};
                           bytes += t.text.size();
                           if (bytes > limits.maxBytes) std::abort();
                           return std::optional<sshdText>(std::move(t));
                         }};
  sshdPosture result = applySSHDConfig(sshdText{std::string(text.substr(0, bytes)), false}, self,
                                       limits, stelvarin::log::Logger::Discard());
  if (auto args = sshdArguments(text)) {
    for (const auto& a : *args) (void)splitAlgoList(a);
  }
  (void)buildSSHConfigSnapshot(result);
  (void)isYes(result.port);
  (void)isPermitRootInsecure(result.macs);
  return 0;
}
