// The edge tracker on pre-classified records: the per-record cost of Observe on a realistic
// stream, on a flood of new addresses and on evictions of addresses chosen to share a slot of
// the source index, the memory a window holds (also under a flood of long texts), and how long
// Flush keeps the tracker's lock.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/resident.h"
#include "collectors/k8s/edge/edge.h"
#include "collectors/k8s/edge/logs.h"

using namespace stelvarin;
using namespace stelvarin::collectors::k8s;

namespace {

size_t heapInUse() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

std::string publicAddress(std::mt19937_64& rng) {
  for (;;) {
    uint32_t a = static_cast<uint32_t>(rng());
    std::string s = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                    std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
    if (trackable(s)) return s;
  }
}

ClassSet only(Class c) {
  ClassSet s;
  s.Add(c);
  return s;
}

struct StreamItem {
  uint32_t source;
  int16_t status;
  uint8_t classes;
};

struct Address {
  std::string client;
  uint8_t agent;
  uint8_t host;
};

// 100,000 public addresses, each with its own user agent (one of 50, 80-150 bytes) and host
// (one of 5), requested with Zipf (s = 1) popularity; 10 % answered 404, 5 % classified. The
// records are filled into one reused record, as the parser fills it line by line.
struct ZipfWorld {
  std::vector<std::string> agents, hosts;
  std::vector<Address> addresses;
  std::vector<StreamItem> stream;

  ZipfWorld() {
    std::mt19937_64 rng(42);
    for (int i = 0; i < 50; ++i) {
      size_t len = 80 + static_cast<size_t>(i * 70 / 49);
      std::string ua = "Mozilla/5.0 (X11; Linux x86_64; rv:" + std::to_string(100 + i) +
                       ".0) Gecko/20100101 Firefox/" + std::to_string(100 + i) + ".0 ";
      while (ua.size() < len) ua += 'x';
      agents.push_back(ua.substr(0, len));
    }
    for (int i = 0; i < 5; ++i) hosts.push_back("site" + std::to_string(i) + ".example.com");
    constexpr size_t kAddresses = 100000;
    addresses.resize(kAddresses);
    for (auto& a : addresses) {
      a.client = publicAddress(rng);
      a.agent = static_cast<uint8_t>(rng() % agents.size());
      a.host = static_cast<uint8_t>(rng() % hosts.size());
    }
    std::vector<double> cdf(kAddresses);
    double sum = 0;
    for (size_t i = 0; i < kAddresses; ++i) {
      sum += 1.0 / static_cast<double>(i + 1);
      cdf[i] = sum;
    }
    std::uniform_real_distribution<double> u(0, sum);
    const ClassSet kProbes[] = {only(Class::SecretFile), only(Class::AdminProbe),
                                only(Class::ExploitPath), only(Class::CrawlerClaim)};
    stream.resize(1 << 20);
    for (auto& item : stream) {
      item.source =
          static_cast<uint32_t>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
      item.status = rng() % 10 == 0 ? 404 : 200;
      item.classes = rng() % 20 == 0 ? kProbes[rng() % 4].bits : 0;
    }
  }
};

void BM_ObserveZipf(benchmark::State& state) {
  static ZipfWorld world;
  edgeTracker t;
  accessRecord r;
  r.Time.time = base::Now();
  r.Method = "GET";
  r.Path = "/shop/products/item-1234";
  r.Bytes = 5123;
  r.ResponseType = "text/html";
  r.Namespace = "shop";
  r.Ingress = "web";
  r.Upstream = "shop-web-80";
  r.Full = true;
  size_t i = 0;
  int64_t n = 0;
  for (auto _ : state) {
    // A parser has just written the record's texts, so they are in the cache; the address
    // table here is 4 MB, so the row of a record a few ahead is loaded early to match.
    size_t ahead = i + 8;
    if (ahead >= world.stream.size()) ahead -= world.stream.size();
    const char* row = reinterpret_cast<const char*>(&world.addresses[world.stream[ahead].source]);
    __builtin_prefetch(row);
    __builtin_prefetch(row + sizeof(Address) - 1);
    const StreamItem& item = world.stream[i];
    const Address& a = world.addresses[item.source];
    r.Client = a.client;
    r.UserAgent = world.agents[a.agent];
    r.Host = world.hosts[a.host];
    r.Status = item.status;
    t.Observe(ClassSet{item.classes}, r);
    if (++i == world.stream.size()) i = 0;
    // A window per 2^20 records, as a busy minute would give.
    if (++n % (1 << 20) == 0) t.Flush(base::Now());
  }
  state.counters["sources"] = static_cast<double>(t.sourceCount());
}
BENCHMARK(BM_ObserveZipf);

// One million addresses, each seen once: the source table stays full and every record evicts.
void BM_ObserveFlood(benchmark::State& state) {
  std::mt19937_64 rng(7);
  std::vector<std::string> addrs;
  addrs.reserve(1000000);
  for (int i = 0; i < 1000000; ++i) addrs.push_back(publicAddress(rng));
  accessRecord r;
  r.Time.time = base::Now();
  r.Method = "GET";
  r.Path = "/";
  r.Status = 200;
  r.UserAgent = "Mozilla/5.0 (compatible; flood/1.0)";
  r.Upstream = "shop-web-80";
  double mib = 0;
  for (auto _ : state) {
    size_t before = heapInUse();
    auto t = std::make_unique<edgeTracker>();
    for (const auto& a : addrs) {
      r.Client = a;
      t->Observe({}, r);
    }
    mib = static_cast<double>(heapInUse() - before) / (1 << 20);
    benchmark::DoNotOptimize(t->sourceCount());
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(addrs.size()));
  state.counters["tracker_MiB"] = mib;
}
BENCHMARK(BM_ObserveFlood)->Unit(benchmark::kMillisecond)->Iterations(3);

// Addresses of one /64 whose home slot in a full-size source index is the same under the
// hash without a seed, found as an attacker would find them offline: IPv6 texts of four
// fixed-width groups, searched on several threads.
std::vector<std::string> sameSlotAddresses(size_t n) {
  const size_t mask = sourceIndex(kEdgeMaxSources).mask();
  const unsigned threads = std::max(1u, std::min(6u, std::thread::hardware_concurrency()));
  std::vector<std::vector<std::string>> found(threads);
  std::atomic<size_t> total{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string s = "2001:db8:0:1:0000:0000:0000:0000";
      auto put = [&](size_t at, uint32_t g) {
        for (int k = 3; k >= 0; --k, g >>= 4) s[at + static_cast<size_t>(k)] = kHex[g & 15];
      };
      put(13, 0x1000 + t);
      for (uint32_t b = 0x1000; b <= 0xffff && total.load() < n; ++b) {
        put(18, b);
        for (uint32_t c = 0x1000; c <= 0xffff && total.load() < n; ++c) {
          put(23, c);
          for (uint32_t d = 0x1000; d <= 0xffff; ++d) {
            put(28, d);
            if (((XXH3_64bits(s.data(), s.size()) >> 32) & mask) == 0) {
              found[t].push_back(s);
              total.fetch_add(1);
            }
          }
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  std::vector<std::string> out;
  for (auto& f : found) out.insert(out.end(), f.begin(), f.end());
  out.resize(std::min(out.size(), n));
  return out;
}

// Random addresses of the same /64 and text length.
std::vector<std::string> randomAddresses(size_t n) {
  std::mt19937_64 rng(13);
  std::vector<std::string> out;
  char buf[48];
  while (out.size() < n) {
    auto g = [&] { return static_cast<unsigned>(0x1000 + rng() % 0xf000); };
    std::snprintf(buf, sizeof buf, "2001:db8:0:1:%04x:%04x:%04x:%04x", g(), g(), g(), g());
    out.emplace_back(buf);
  }
  return out;
}

// 1,000 evictions per iteration from a full table of unflagged sources: addresses sharing one
// home slot (1) against random ones (0). The addresses are cycled so that each is absent when
// it comes again and evicts the least recently counted source.
void BM_ObserveCollidingEvictions(benchmark::State& state) {
  constexpr size_t kEvictions = 1000;
  struct world {
    std::vector<std::string> addrs;
    std::unique_ptr<edgeTracker> tracker = std::make_unique<edgeTracker>();
    size_t next = 0;
    accessRecord r;
    void observe() {
      r.Client = addrs[next];
      tracker->Observe({}, r);
      if (++next == addrs.size()) next = 0;
    }
  };
  static world worlds[2];
  world& w = worlds[state.range(0)];
  if (w.addrs.empty()) {
    w.addrs = state.range(0) != 0 ? sameSlotAddresses(kEdgeMaxSources + kEvictions)
                                  : randomAddresses(kEdgeMaxSources + kEvictions);
    w.r.Time.time = base::Now();
    w.r.Method = "GET";
    w.r.Path = "/";
    w.r.Status = 200;
    w.r.UserAgent = "Mozilla/5.0 (compatible; probe/1.0)";
    w.r.Upstream = "shop-web-80";
    for (size_t i = 0; i < kEdgeMaxSources; ++i) w.observe();
  }
  if (w.addrs.size() < kEdgeMaxSources + kEvictions) {
    state.SkipWithError("too few same-slot addresses found");
    return;
  }
  for (auto _ : state) {
    for (size_t i = 0; i < kEvictions; ++i) w.observe();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kEvictions));
  state.counters["sources"] = static_cast<double>(w.tracker->sourceCount());
}
BENCHMARK(BM_ObserveCollidingEvictions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 20,000 flagged sources, each sending 20 requests with a distinct 1 KiB host, 2 KiB path and
// 1 KiB user agent: the growth of the process's peak resident memory while the window fills.
void BM_FloodAtTextLimit(benchmark::State& state) {
  std::mt19937_64 rng(17);
  std::vector<std::string> clients;
  for (size_t i = 0; i < kEdgeMaxSources; ++i) clients.push_back(publicAddress(rng));
  accessRecord r;
  r.Time.time = base::Now();
  r.Method = "GET";
  r.Status = 404;
  r.Upstream = "shop-web-80";
  r.Host = std::string(1024, 'h');
  r.Path = "/" + std::string(2048, 'p');
  r.UserAgent = std::string(1024, 'u');
  // Distinct texts: a request number written over the first bytes of each.
  auto stamp = [](std::string& s, size_t at, uint32_t n) {
    for (int k = 7; k >= 0; --k, n >>= 4)
      s[at + static_cast<size_t>(k)] = "0123456789abcdef"[n & 15];
  };
  double growth_mib = 0;
  size_t sources = 0;
  for (auto _ : state) {
    stelvarin::bench::ResetResidentPeak();
    const long before = stelvarin::bench::StatusKiB("VmRSS:");
    auto t = std::make_unique<edgeTracker>();
    uint32_t n = 0;
    for (const auto& c : clients) {
      r.Client = c;
      for (int j = 0; j < 20; ++j, ++n) {
        stamp(r.Host, 0, n);
        stamp(r.Path, 1, n);
        stamp(r.UserAgent, 0, n);
        t->Observe(only(Class::ExploitPath), r);
      }
    }
    const long peak = stelvarin::bench::StatusKiB("VmHWM:");
    growth_mib = static_cast<double>(peak - before) / 1024;
    sources = t->sourceCount();
    state.PauseTiming();
    t.reset();
    // The freed window goes back to the system, so that the next repetition grows from the
    // same resident size instead of filling pages that are resident already.
    malloc_trim(0);
    state.ResumeTiming();
  }
  state.counters["rss_growth_MiB"] = growth_mib;
  state.counters["sources"] = static_cast<double>(sources);
}
BENCHMARK(BM_FloodAtTextLimit)->Unit(benchmark::kMillisecond)->Iterations(1);

// Fills a tracker with n flagged sources, each at every cap it keeps: 20 hosts of 8 KB, 20
// paths of 16 KB, 1000 path hashes, 500 statuses, 20 user agents and every crawler claim.
std::unique_ptr<edgeTracker> fullSources(size_t n, bool at_caps) {
  auto t = std::make_unique<edgeTracker>();
  std::vector<std::string> long_hosts, long_paths, agents;
  for (int i = 0; i < 20; ++i) {
    long_hosts.push_back(std::string(8192, 'h') + std::to_string(i));
    long_paths.push_back("/" + std::string(16384, 'p') + std::to_string(i));
  }
  std::string all_claims = "Mozilla/5.0 (compatible;";
  for (const auto& c : builtinCrawlers().crawlerClaims) {
    all_claims.append(" ").append(c).append("/1.0;");
  }
  agents.push_back(all_claims);
  for (int i = 1; i < 20; ++i)
    agents.push_back("agent-" + std::to_string(i) + std::string(300, 'a'));
  ClassSet probe;
  probe.Add(Class::ExploitPath);
  ClassSet claim = probe;
  claim.Add(Class::CrawlerClaim);
  std::mt19937_64 rng(3);
  accessRecord r;
  r.Time.time = base::Now();
  r.Method = "GET";
  r.Upstream = "up";
  for (size_t s = 0; s < n; ++s) {
    r.Client = publicAddress(rng);
    const int records = at_caps ? 1000 : 1;
    for (int i = 0; i < records; ++i) {
      r.Host = i < 20 ? long_hosts[i] : std::string();
      r.Path = i < 20 ? long_paths[i] : "/p" + std::to_string(i);
      r.Status = 100 + i % 500;
      r.UserAgent = agents[i < 20 ? i : 0];
      t->Observe(i == 0 ? claim : probe, r);
    }
  }
  return t;
}

void BM_FlaggedSourcesAtCaps(benchmark::State& state) {
  const size_t n = 20000;
  double per_source = 0;
  for (auto _ : state) {
    size_t before = heapInUse();
    auto t = fullSources(n, true);
    per_source = static_cast<double>(heapInUse() - before) / static_cast<double>(n);
    benchmark::DoNotOptimize(t->sourceCount());
  }
  state.counters["bytes_per_source"] = per_source;
  state.counters["KiB_per_source"] = per_source / 1024;
}
BENCHMARK(BM_FlaggedSourcesAtCaps)->Unit(benchmark::kSecond)->Iterations(1);

// Flush of 20,000 flagged sources at their caps. "flush_ms" is the whole call; "lock_wait_ms"
// is the longest an Observe on another thread waited meanwhile, i.e. the lock's hold time.
void BM_FlushFlagged(benchmark::State& state) {
  double flush_ms = 0, wait_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto t = fullSources(20000, state.range(0) != 0);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> longest{0};
    accessRecord r;
    r.Client = "10.0.0.1";
    r.Path.push_back('/');  // not = "/", on which GCC 12 warns falsely (-Wrestrict) here
    r.Status = 200;
    std::thread observer([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto a = std::chrono::steady_clock::now();
        t->Observe({}, r);
        auto d = (std::chrono::steady_clock::now() - a).count();
        if (d > longest.load()) longest = d;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    longest = 0;
    state.ResumeTiming();
    auto a = std::chrono::steady_clock::now();
    auto f = t->Flush(base::Now());
    auto d = std::chrono::steady_clock::now() - a;
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    observer.join();
    flush_ms = std::chrono::duration<double, std::milli>(d).count();
    wait_ms = static_cast<double>(longest.load()) / 1e6;
    benchmark::DoNotOptimize(f.probes.size());
    t.reset();
    state.ResumeTiming();
  }
  state.counters["flush_ms"] = flush_ms;
  state.counters["lock_wait_ms"] = wait_ms;
}
BENCHMARK(BM_FlushFlagged)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// The whole path of one log line in a follower: parse, request-id ring, classify and Observe,
// with 20,000 live sources. With several threads, each is one follower on the same tracker.
struct HandleWorld {
  std::vector<std::string> lines;
  std::shared_ptr<edgeTracker> tracker = std::make_shared<edgeTracker>();
  std::shared_ptr<logFollowers> followers;
  HandleWorld() {
    std::mt19937_64 rng(11);
    std::vector<std::string> clients;
    for (int i = 0; i < 20000; ++i) clients.push_back(publicAddress(rng));
    for (int i = 0; i < (1 << 16); ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                    static_cast<unsigned long long>(rng()));
      lines.push_back("2026-10-23T06:00:00.123456789Z " + clients[i % clients.size()] +
                      " - - [23/Oct/2026:08:00:00 +0200] \"GET /shop/products/item-" +
                      std::to_string(i % 5000) + "?ref=home HTTP/1.1\" " +
                      (i % 10 == 0 ? "404" : "200") +
                      " 5123 \"https://shop.example.com/\" \"Mozilla/5.0 (Windows NT 10.0; Win64; "
                      "x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 "
                      "Safari/537.36\" 512 0.003 [default-shop-80] [] 10.0.0.5:8080 5123 0.003 " +
                      (i % 10 == 0 ? "404 " : "200 ") + id + "\n");
    }
    auto own = std::make_shared<ownHostList>();
    own->store(std::make_shared<const std::vector<std::string>>(
        std::vector<std::string>{"shop.example.com"}));
    followers = logFollowers::newLogFollowers(nullptr, "ingress-nginx", tracker, own,
                                              log::Logger::Discard());
  }
};

void BM_HandleLine(benchmark::State& state) {
  static HandleWorld world;
  follower f;
  size_t i = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    world.followers->handle(f, world.lines[i & (world.lines.size() - 1)]);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleLine)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
