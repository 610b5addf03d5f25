// Any bytes as an ingress controller's log stream, read by a follower into an edge tracker: the
// first byte sets the size of the pieces the stream arrives in (1 to 16,321 bytes, in steps of
// 64), the second byte's bits choose the reader's settings (own host names known, a tracker of 4
// sources instead of 256, a window text limit of 512 bytes), the rest is the stream. Every line
// is framed, parsed, dropped as sent again or classified and counted. The window then ends: it
// counts no more lines than the stream holds, keeps its texts within the limit, and its learned
// state writes and reads back to itself.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "collectors/k8s/edge/edge.h"
#include "collectors/k8s/edge/logs.h"
#include "collectors/k8s/exporters/promtext.h"
#include "log/logger.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/piece_source.h"
#include "tests/support/manual_clock.h"

namespace k8s = stelvarin::collectors::k8s;
namespace base = stelvarin::base;

namespace {

int64_t linesIn(std::string_view stream) {
  int64_t n = 0;
  for (char c : stream) n += c == '\n' ? 1 : 0;
  return n + (!stream.empty() && stream.back() != '\n' ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + size_t{data[0]} * 64;
  const uint8_t settings = data[1];
  const std::string_view stream = stelvarin::fuzz::Text(data + 2, size - 2);

  const base::Time now = base::FromUnixSeconds(1797000000);  // 2026-12-11
  const stelvarin::testing::ManualClock clock(now);
  auto tracker = std::make_shared<k8s::edgeTracker>((settings & 2) != 0 ? 4 : 256, clock);
  constexpr size_t kSmallTextLimit = 512;
  if ((settings & 4) != 0) tracker->SetTextLimit(kSmallTextLimit);
  static const auto own = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"shop.example.com", "*.apps.example.org", "[::1]"});
  static const auto none = std::make_shared<const std::vector<std::string>>();
  auto hosts = (settings & 1) != 0 ? own : none;
  auto logs = k8s::logFollowers::newLogFollowers(
      nullptr, "ingress-nginx", tracker, [hosts] { return hosts; },
      stelvarin::log::Logger::Discard(), clock);

  k8s::follower f;
  f.pod = "ingress-nginx-controller-0";
  f.container = "controller";
  stelvarin::fuzz::PieceSource src(stream, piece);
  logs->read(f, src);

  (void)tracker->BlindIngresses(now);
  const size_t text_bytes = tracker->windowTextBytes();
  auto window = tracker->Flush(now + std::chrono::minutes(1));
  if (window.stats.lines < 0 || window.stats.unparsed < 0 ||
      window.stats.lines + window.stats.unparsed > linesIn(stream)) {
    std::abort();
  }
  if (window.probes.size() > k8s::kEdgeMaxProbes ||
      window.exposures.size() > k8s::kEdgeMaxExposures) {
    std::abort();
  }
  if (text_bytes > ((settings & 4) != 0 ? kSmallTextLimit : k8s::kEdgeMaxWindowTextBytes)) {
    std::abort();
  }
  const std::string state = k8s::encodeEdgeState(tracker->state());
  auto again = k8s::decodeEdgeState(state);
  if (!again || k8s::encodeEdgeState(*again) != state) std::abort();
  return 0;
}
