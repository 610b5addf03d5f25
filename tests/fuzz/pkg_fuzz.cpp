// Any bytes as the output of the package tool: the audit in its JSON and quiet forms and the
// update listing.
#include <cstddef>
#include <cstdint>

#include "collectors/system/pkg_audit.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sys = stelvarin::collectors::system;
  std::string_view text = stelvarin::fuzz::Text(data, size);
  if (auto v = sys::parsePkgAuditJSON(text)) {
    for (const auto& p : *v)
      (void)sys::vulnerablePackageLabels(p.Name, p.Version, p.Issue, p.CVEs, p.URL);
  }
  (void)sys::parsePkgAuditQuiet(text);
  (void)sys::countLines(text);
  return 0;
}
