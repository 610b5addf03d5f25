// The firewall's busiest inputs: 16 MiB of packet filter log lines (RFC 5424 and RFC 3164
// framing, pass and block, IPv4 and IPv6) read by the tailer and counted by the filter tally,
// and 16 MiB of mixed intrusion-detection events counted by their tally. The filter path counts
// its heap allocations (bench/alloc_counter.h) once the tally has seen every interface,
// address and port of the input: there should be none per line.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "base/file.h"
#include "bench/alloc_counter.h"
#include "collectors/opnsense/logs.h"
#include "collectors/opnsense/tailer.h"

namespace stelvarin::collectors::opnsense {
namespace {

// 16,777,216 bytes, an upper bound: LogFile stops before the line that would pass it.
constexpr size_t kTarget = 16 << 20;

// Makes one random record and wraps it in the chosen framing. The framing uses no random draw, so
// from the same seed the nth line carries the same record in both formats. Interfaces, addresses
// and ports come from small fixed sets, which lets a single pass over the file show the tally
// every key.
std::string filterLine(std::mt19937& rng, bool rfc5424) {
  static const char* ifaces[] = {"igb0",      "igb1", "igb2",   "vlan0.100",
                                 "vlan0.200", "wg0",  "ovpns1", "lo0"};
  // One line in four is IPv6, two in three are blocked and one in five is UDP, each drawn
  // independently.
  const bool v6 = rng() % 4 == 0;
  const bool block = rng() % 3 != 0;
  const bool udp = rng() % 5 == 0;
  const std::string iface = ifaces[rng() % 8];
  const std::string action = block ? "block" : "pass";
  const std::string dir = rng() % 5 == 0 ? "out" : "in";
  const std::string proto = udp ? "udp" : "tcp";
  // Eight base ports, each shifted by 0 to 49 thousands: 443 with a draw of 7 gives 7443. The
  // largest, 8080 + 49000 = 57080, is still a valid port.
  const std::string port =
      std::to_string(std::array{22, 23, 80, 443, 445, 3389, 8080, 53}[rng() % 8] +
                     static_cast<int>(rng() % 50) * 1000);
  std::string record;
  if (v6) {
    char src[64];
    std::snprintf(src, sizeof src, "2001:db8:%x::%x", static_cast<unsigned>(rng() % 16),
                  static_cast<unsigned>(rng() % 500));
    // The IPv6 layout puts the protocol's name before its number; the IPv4 layout below has them
    // the other way round.
    record = "77,,,1000000104," + iface + ",match," + action + "," + dir + ",6,0x00,0x00000,64," +
             proto + "," + (udp ? "17" : "6") + ",40," + src + ",2001:db8::1,51234," + port + ",20";
  } else {
    char src[32];
    std::snprintf(src, sizeof src, "198.51.%u.%u", static_cast<unsigned>(rng() % 8),
                  static_cast<unsigned>(rng() % 250));
    // The tail depends on the protocol: UDP ends after one more field, while TCP goes on with
    // flags, sequence number, window and options.
    record = "5,,,1000000103," + iface + ",match," + action + "," + dir + ",4,0x0,,64,0,0,DF," +
             (udp ? "17," : "6,") + proto + ",60," + src + ",192.0.2.1,51234," + port +
             (udp ? ",40" : ",0,S,1234,,64240,,mss");
  }
  // Each framing ends its line with a newline, because LogFile joins the lines without a
  // separator.
  if (rfc5424) return "<134>1 2025-03-14T10:00:00+05:45 fw1 filterlog 4242 - - " + record + "\n";
  return "<134>Mar 14 10:00:00 fw1 filterlog[4242]: " + record + "\n";
}

// Returns one event as a JSON object on its own line. Of the ten values of kind, 0 to 3 give an
// alert, 4 to 7 a flow, 8 a DNS query and 9 a statistics record, so about 40 % of the lines are
// alerts.
std::string eveLine(std::mt19937& rng) {
  const unsigned kind = rng() % 10;
  char src[32];
  std::snprintf(src, sizeof src, "192.0.%u.%u", static_cast<unsigned>(rng() % 4),
                static_cast<unsigned>(rng() % 250));
  if (kind < 4) {
    // 300 signatures, 2010000 to 2010299. The number is also part of the signature text, so one id
    // always comes with the same text.
    const unsigned sig = 2010000 + rng() % 300;
    return std::string(
               R"({"timestamp":"2025-03-14T10:00:01.104821+0545","flow_id":1146202237382915,)"
               R"("in_iface":"igb0","event_type":"alert","src_ip":")") +
           src +
           R"(","src_port":51234,"dest_ip":"198.51.100.1","dest_port":443,"proto":"TCP",)"
           R"("direction":"to_server","alert":{"action":")" +
           (rng() % 2 ? "blocked" : "allowed") + R"(","gid":1,"signature_id":)" +
           std::to_string(sig) + R"(,"rev":3,"signature":"ET SCAN Suspicious inbound )" +
           std::to_string(sig) + R"(","category":"Potentially Bad Traffic","severity":)" +
           std::to_string(1 + rng() % 3) +
           R"(,"metadata":{"created_at":["2010_07_30"],"updated_at":["2019_07_26"]}},)"
           R"("app_proto":"tls","flow":{"pkts_toserver":3,"pkts_toclient":1,"bytes_toserver":180,)"
           R"("bytes_toclient":60,"start":"2025-03-14T10:00:01.104821+0545"}})"
           "\n";
  }
  if (kind < 8) {
    return std::string(R"({"timestamp":"2025-03-14T10:00:04.250000+0545","flow_id":998877,)"
                       R"("event_type":"flow","src_ip":")") +
           src +
           R"(","src_port":53000,"dest_ip":"192.0.2.53","dest_port":53,"proto":"UDP",)"
           R"("app_proto":"dns","flow":{"pkts_toserver":1,"pkts_toclient":1,)"
           R"("bytes_toserver":74,"bytes_toclient":90,"start":"2025-03-14T10:00:04.2+0545",)"
           R"("end":"2025-03-14T10:00:04.25+0545","age":0,"state":"established",)"
           R"("reason":"timeout","alerted":false}})"
           "\n";
  }
  if (kind < 9) {
    return std::string(R"({"timestamp":"2025-03-14T10:00:05.000000+0545","event_type":"dns",)"
                       R"("src_ip":")") +
           src +
           R"(","dns":{"type":"query","id":4711,"rrname":"example.test","rrtype":"A"}})"
           "\n";
  }
  // kernel_packets is a raw 32-bit draw of up to 4294967295, more than a signed 32-bit integer can
  // hold.
  return R"({"timestamp":"2025-03-14T10:00:05.000000+0545","event_type":"stats","stats":)"
         R"({"uptime":3600,"capture":{"kernel_packets":)" +
         std::to_string(rng()) +
         R"(,"kernel_drops":3,"errors":0},"decoder":{"pkts":1000,"bytes":640000,"ipv4":990,)"
         R"("ipv6":10,"ethernet":1000,"tcp":700,"udp":300}}})"
         "\n";
}

// Writes a generated log to a temporary directory that it owns and removes at the end. lines and
// size describe exactly what was generated, and the benchmarks derive their rates from them.
struct LogFile {
  std::string dir, path;
  int64_t lines = 0;
  size_t size = 0;
  template <class Gen>
  explicit LogFile(Gen gen) {
    char tmpl[] = "/tmp/opnsense-logs-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/log";
    // The fixed seed gives every run of the program the same input.
    std::mt19937 rng(42);
    std::string data;
    data.reserve(kTarget + 4096);
    // Up to 16 MiB: all of it is read in one cycle.
    while (true) {
      std::string line = gen(rng);
      // A line that does not fit is dropped whole, so the file never ends in the middle of a
      // record.
      if (data.size() + line.size() > kTarget) break;
      data += line;
      ++lines;
    }
    size = data.size();
    (void)base::WriteFileAtomic(path, data, {.mode = 0644});
  }
  ~LogFile() { std::filesystem::remove_all(dir); }
};

// A tailer that reads the whole file in its second cycle: it primes on a missing path, then
// the path changes to the file, which is read from its start.
template <class Handler>
int64_t readAll(const LogFile& f, Handler&& handler) {
  // The path callback tells the two cycles apart by their time, so t0 and t1 must differ.
  const base::Time t0 = base::FromUnixSeconds(1), t1 = base::FromUnixSeconds(2);
  tailer t([&](base::Time at) { return at == t0 ? f.dir + "/missing" : f.path; });
  (void)t.each(t0, [](std::string_view) {});
  auto r = t.each(t1, handler);
  // A failed read gives -1, which a caller testing for anything but zero catches together with
  // skipped lines.
  return r ? r->skipped : -1;
}

void filterBench(benchmark::State& state, bool rfc5424) {
  LogFile f([rfc5424](std::mt19937& rng) { return filterLine(rng, rfc5424); });
  // Lives outside the loop so that the entries made by the warm-up read stay in place; with a new
  // tally per iteration, inserting them would be counted as allocations.
  filterTally tally;
  readAll(f, [&](std::string_view l) { tally.add(l); });  // every key seen once
  int64_t allocs = 0;
  for (auto _ : state) {
    // The count covers the whole of readAll, including the set-up of its tailer, so
    // allocs_per_cycle can be above zero even when no line allocates. Dividing by the number of
    // lines makes that fixed share negligible.
    bench::heap::ResetAllocations();
    const int64_t skipped = readAll(f, [&](std::string_view l) { tally.add(l); });
    allocs = bench::heap::Allocations();
    if (skipped != 0) state.SkipWithError("lines were skipped");
  }
  // The tally is kept through the warm-up and all iterations, so one check after the loop is
  // enough.
  if (tally.unparsed != 0) state.SkipWithError("lines were not parsed");
  state.SetItemsProcessed(state.iterations() * f.lines);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
  state.counters["lines"] = static_cast<double>(f.lines);
  state.counters["allocs_per_cycle"] = static_cast<double>(allocs);
  state.counters["allocs_per_line"] = static_cast<double>(allocs) / static_cast<double>(f.lines);
}

void BM_FilterLogRFC5424(benchmark::State& state) { filterBench(state, true); }
void BM_FilterLogRFC3164(benchmark::State& state) { filterBench(state, false); }
BENCHMARK(BM_FilterLogRFC5424)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterLogRFC3164)->Unit(benchmark::kMillisecond);

void BM_IDSCycle(benchmark::State& state) {
  LogFile f(eveLine);
  int64_t alerts = 0;
  for (auto _ : state) {
    // Unlike in filterBench, the tally starts empty each time, so the cost of filling it is part
    // of the measurement.
    idsTally tally;
    readAll(f, [&](std::string_view l) { tally.add(l); });
    alerts = tally.alerts;
    if (tally.unparsed != 0) state.SkipWithError("lines were not parsed");
    benchmark::DoNotOptimize(tally);
  }
  state.SetItemsProcessed(state.iterations() * f.lines);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
  state.counters["lines"] = static_cast<double>(f.lines);
  state.counters["alerts"] = static_cast<double>(alerts);
}
BENCHMARK(BM_IDSCycle)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace stelvarin::collectors::opnsense

BENCHMARK_MAIN();
