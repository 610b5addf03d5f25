// Any bytes as lines of the firewall's filter and audit logs: split as syslog, read as packet
// filter records and as logins, and counted by both tallies.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collectors/opnsense/logs.h"
#include "collectors/opnsense/tailer.h"
#include "tests/fuzz/fuzz_support.h"

using namespace stelvarin::collectors::opnsense;

namespace {
// A view that is not inside line is a fault of the splitter.
void inside(std::string_view part, std::string_view line) {
  if (part.empty()) return;
  if (part.data() < line.data() || part.data() + part.size() > line.data() + line.size()) {
    std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = stelvarin::fuzz::Text(data, size);
  filterTally filter;
  authTally auth;
  for (std::string_view line : stelvarin::fuzz::SplitAt(text, "\n")) {
    if (auto parts = splitSyslog(line)) {
      inside(parts->tag, line);
      inside(parts->message, line);
    }
    if (auto sd = structuredDataEnd(line); sd && *sd > line.size()) std::abort();
    if (auto r = parseFilterLog(line)) {
      if (r->iface.empty() || r->action.empty()) std::abort();
      inside(r->iface, line);
      inside(r->source, line);
      inside(r->port, line);
    }
    filter.add(line);
    auth.add(line);
  }
  (void)topN(filter.sources, 5);
  (void)snapshotLabels("port", topN(filter.ports, 5));
  (void)topN(auth.ips, 5);
  return 0;
}
