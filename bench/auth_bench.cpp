// Scanning authentication lines: 1,000,000 lines inside the window, six per brute-force attempt
// (invalid user, two pam_unix lines, failed password, connection closed, disconnect), with time
// parsing, counting and the brute-force bookkeeping of every failure. Run with 1,000 attacking
// addresses and with 100,000, which keeps the failure log at its 10,000-address cap.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <iterator>
#include <string>

#include "collectors/security/auth_scan.h"
#include "collectors/security/bruteforce.h"

namespace stelvarin::collectors::security {
namespace {

constexpr int kLines = 1000000;
constexpr int kPerAttempt = 6;
const base::Time kNow = base::FromUnixSeconds(1797361200);

std::string syslogStamp(base::Time t) {
  std::time_t s = static_cast<std::time_t>(base::UnixSeconds(t));
  std::tm tm{};
  ::localtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%b %e %H:%M:%S", &tm);
  return buf;
}

std::string journalStampText(base::Time t, int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%06d", static_cast<long long>(base::UnixSeconds(t)),
                (i * 7919) % 1000000);
  return buf;
}

// The lines of the attempts, spread evenly over the last 59 minutes.
std::string makeLog(int addresses, bool journal) {
  std::string out;
  out.reserve(static_cast<size_t>(kLines) * 130);
  const int attempts = kLines / kPerAttempt;
  const base::Time first = kNow - std::chrono::minutes(59);
  for (int a = 0; a < attempts; ++a) {
    base::Time t = first + std::chrono::milliseconds(int64_t{59} * 60 * 1000 * a / attempts);
    std::string ip = "203." + std::to_string((a % addresses) / 65536) + "." +
                     std::to_string((a % addresses) / 256 % 256) + "." +
                     std::to_string(a % addresses % 256);
    std::string user = "user" + std::to_string(a % 5000);
    std::string pid = std::to_string(10000 + a % 50000);
    std::string head =
        (journal ? journalStampText(t, a) : syslogStamp(t)) + " vm sshd[" + pid + "]: ";
    fmt::format_to(std::back_inserter(out),
                   "{0}Invalid user {1} from {2} port 40022\n"
                   "{0}pam_unix(sshd:auth): check pass; user unknown\n"
                   "{0}pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh "
                   "ruser= rhost={2}\n"
                   "{0}Failed password for invalid user {1} from {2} port 40022 ssh2\n"
                   "{0}Connection closed by invalid user {1} {2} port 40022 [preauth]\n"
                   "{0}Disconnected from invalid user {1} {2} port 40022 [preauth]\n",
                   head, user, ip);
  }
  return out;
}

void BM_ScanAuthLines(benchmark::State& state) {
  const int addresses = static_cast<int>(state.range(0));
  const bool journal = state.range(1) != 0;
  const std::string log = makeLog(addresses, journal);
  int64_t failed = 0;
  for (auto _ : state) {
    authStats stats;
    authScanner scanner(journal ? StampFormat::kJournal : StampFormat::kSyslog,
                        kNow - std::chrono::hours(1), kNow, stats);
    LineSplitter lines(kMaxAuthLine, [&](std::string_view l) { scanner.Line(l); });
    // Fed in pieces of the size the collector reads.
    for (size_t off = 0; off < log.size(); off += 65536) {
      lines.Feed(std::string_view(log).substr(off, 65536));
    }
    lines.Finish();
    bruteForceState bf(kNow - std::chrono::hours(2));
    bf.recordFailures(stats);
    failed = stats.failed;
    benchmark::DoNotOptimize(bf);
  }
  state.counters["failed"] = static_cast<double>(failed);
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_ScanAuthLines)
    ->ArgNames({"addresses", "journal"})
    ->Args({1000, 0})
    ->Args({100000, 0})
    ->Args({1000, 1})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

// The worst a local user can write through syslog: 4 MiB of 8 KiB lines that repeat the
// patterns' literals without ever completing a match, so every line goes through the pre-filter
// and both failure patterns. The cost must stay linear in the input.
void BM_ScanHostileLines(benchmark::State& state) {
  std::string log;
  const std::string head = syslogStamp(kNow - std::chrono::minutes(1)) + " vm sshd[1]: ";
  while (log.size() < (size_t{4} << 20)) {
    std::string line = head;
    while (line.size() < 8192) line += "Failed password for invalid user Invalid user x from y ";
    log += line + "\n";
  }
  for (auto _ : state) {
    authStats stats;
    authScanner scanner(StampFormat::kSyslog, kNow - std::chrono::hours(1), kNow, stats);
    LineSplitter lines(kMaxAuthLine, [&](std::string_view l) { scanner.Line(l); });
    lines.Feed(log);
    lines.Finish();
    benchmark::DoNotOptimize(stats);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(log.size()));
}
BENCHMARK(BM_ScanHostileLines)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace stelvarin::collectors::security

BENCHMARK_MAIN();
