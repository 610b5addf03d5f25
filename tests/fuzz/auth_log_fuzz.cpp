// Any bytes as authentication log text: split into lines, scanned as syslog (read by time and as
// a followed file) and as journal short-unix lines, each line also read as a journal JSON record
// and as a repeated message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collectors/security/auth_events.h"
#include "collectors/security/auth_scan.h"

using namespace stelvarin::collectors::security;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto now = stelvarin::base::FromUnixSeconds(1797361700);
  authStats syslog_stats, journal_stats, followed_stats;
  authScanner syslog(StampFormat::kSyslog, now - std::chrono::hours(24 * 400), now, syslog_stats);
  // A followed file: stamps after now count at now.
  authScanner followed(StampFormat::kSyslog, now - std::chrono::hours(1), now, followed_stats,
                       Window::kStampsAfterNowAreNow);
  authScanner journal(StampFormat::kJournal, now - std::chrono::hours(24 * 400), now,
                      journal_stats);
  // A small cap, so that over-long lines are reached too.
  LineSplitter lines(4096, [&](std::string_view line) {
    syslog.Line(line);
    followed.Line(line);
    journal.Line(line);
    if (auto converted = journalJSONLine(line)) journal.Line(*converted);
    for (auto format : {StampFormat::kSyslog, StampFormat::kJournal}) {
      if (auto parts = splitLogLine(line, format)) {
        (void)matchFailure(parts->message);
        (void)parseAuthMessage(parts->program, parts->message);
        if (auto r = unrepeat(parts->message)) (void)matchFailure(r->message);
      }
    }
  });
  // Two pieces, so that a line across a boundary is exercised.
  lines.Feed(text.substr(0, size / 2));
  lines.Feed(text.substr(size / 2));
  lines.Finish();
  (void)topNIPs(syslog_stats.failures.totals(), 5);
  auto grouped = groupAuthEvents(syslog_stats.events, [](const authEvent&) { return 0; });
  (void)grouped;
  return 0;
}
