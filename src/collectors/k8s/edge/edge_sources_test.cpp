#include <gtest/gtest.h>
#include <xxhash.h>

#include <list>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "base/strings.h"
#include "collectors/k8s/edge/edge.h"
#include "log/logger.h"
#include "spool/event.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::k8s {
namespace {

using namespace std::chrono_literals;

const base::Time kStart = base::FromUnixSeconds(1797000000);
const base::Time kEnd = kStart + 60s;

accessRecord rec(std::string client, std::string path = "/", int status = 200) {
  accessRecord r;
  r.Time.time = kStart;
  r.Client = std::move(client);
  r.Method = "GET";
  r.Path = std::move(path);
  r.Status = status;
  r.Upstream = "up";
  return r;
}

ClassSet cls(std::initializer_list<Class> cs) {
  ClassSet s;
  for (Class c : cs) s.Add(c);
  return s;
}

TEST(EdgeSources, Trackable) {
  struct Case {
    const char* addr;
    bool want;
  };
  const Case cases[] = {
      {"203.0.113.9", true},
      {"8.8.8.8", true},
      {"2001:db8::1", true},
      {"100.63.255.255", true},
      {"100.128.0.1", true},
      {"172.32.0.1", true},
      {"10.1.2.3", false},
      {"127.0.0.1", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"169.254.1.1", false},
      {"224.0.0.1", false},
      {"239.1.1.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::1", false},
      {"fc00::1", false},
      {"fd12::1", false},
      {"fe80::1", false},
      {"ff02::1", false},
      {"ff0e::1", false},
      {"::ffff:192.168.1.1", false},
      {"::ffff:203.0.113.9", true},
      {"", false},
      {"not-an-ip", false},
      {"fe80::1%eth0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trackable(c.addr), c.want) << c.addr;
}

TEST(EdgeSources, JoinCut) {
  std::vector<std::string> hosts;
  for (int i = 0; i < 20; ++i)
    hosts.push_back(std::string(18, 'a') + (i < 10 ? "0" : "1") + std::to_string(i % 10));
  std::string j = joinCut(hosts);
  EXPECT_EQ(j.size(), 293u);
  EXPECT_EQ(base::Split(j, ",").size(), 14u);
  EXPECT_EQ(joinCut({std::string(301, 'x'), "a"}), "");
  EXPECT_EQ(joinCut({std::string(300, 'x'), "a"}), std::string(300, 'x'));
  EXPECT_EQ(joinCut({}), "");
}

TEST(EdgeSources, CountsAndProbeEvent) {
  edgeTracker t(kEdgeMaxSources, testing::ManualClock(kStart));
  // Unclassified only: counted, never reported.
  t.Observe({}, rec("198.51.100.1"));
  // Private and shared addresses are not counted per source.
  for (const char* a : {"10.1.2.3", "127.0.0.1", "100.64.0.1", "::ffff:192.168.1.1"}) {
    t.Observe(cls({Class::SecretFile}), rec(a, "/.env", 404));
  }
  EXPECT_EQ(t.sourceCount(), 1u);
  // One probing source with hosts, statuses, agents.
  for (int i = 0; i < 5; ++i) {
    auto r = rec("203.0.113.9", "/.env", 404);
    r.Host = "shop.example.com";
    r.UserAgent = "curl/8.0";
    t.Observe(cls({Class::SecretFile}), r);
    auto ok = rec("203.0.113.9", "/", 200);
    ok.Host = "shop.example.com";
    ok.UserAgent = i == 0 ? "Mozilla/5.0" : "curl/8.0";
    ok.Full = true;
    t.Observe({}, ok);
  }
  auto f = t.Flush(kEnd);
  EXPECT_EQ(f.stats.lines, 15);
  EXPECT_EQ(f.stats.flagged, 1);
  EXPECT_EQ(f.stats.dropped, 0);
  ASSERT_EQ(f.probes.size(), 1u);
  const auto& e = f.probes[0];
  EXPECT_EQ(e.Type, "web.probe");
  EXPECT_EQ(e.Title, "203.0.113.9 probed 1 site (secret files)");
  EXPECT_EQ(e.OccurredAt, "2026-12-11T14:41:00Z");
  EXPECT_EQ(e.DedupeKey, "probe:203.0.113.9:1797000000");
  EXPECT_EQ(e.Labels, (std::map<std::string, std::string>{
                          {"signature_version", "2026-10-23.1"},
                          {"source_ip", "203.0.113.9"},
                          {"requests", "10"},
                          {"not_found", "5"},
                          {"hosts", "shop.example.com"},
                          {"hosts_count", "1"},
                          {"classes", "secret_file"},
                          {"paths", "/.env"},
                          {"paths_total", "1"},
                          {"statuses", "200:5,404:5"},
                          {"crawler_claims", ""},
                          {"ua_count", "2"},
                          {"ua_sample", "curl/8.0"},
                          {"format", "default"},
                          {"window_start", "1797000000"},
                      }));
  // The next window: a new start, a new dedupe key.
  auto r = rec("203.0.113.9", "/wp-admin");
  r.Full = true;
  t.Observe(cls({Class::AdminProbe, Class::ExploitPath}), r);
  auto f2 = t.Flush(kEnd + 60s);
  ASSERT_EQ(f2.probes.size(), 1u);
  EXPECT_EQ(f2.probes[0].Labels.at("window_start"), "1797000060");
  EXPECT_EQ(f2.probes[0].DedupeKey, "probe:203.0.113.9:1797000060");
  EXPECT_EQ(f2.probes[0].Title, "203.0.113.9 probed the cluster (admin pages, exploit paths)");
  EXPECT_EQ(f2.probes[0].Labels.at("format"), "json");
  EXPECT_EQ(f2.probes[0].Labels.at("classes"), "admin_probe,exploit_path");
  testing::TempDir dir;
  EXPECT_TRUE(spool::WriteEvents(dir.path(), "x", f.probes));
  EXPECT_TRUE(spool::WriteEvents(dir.path(), "y", f2.probes));
}

TEST(EdgeSources, CrawlerClaimOnlyHasNoPaths) {
  edgeTracker t;
  auto r = rec("203.0.113.20", "/index.html");
  r.UserAgent = "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";
  auto claims = CrawlerClaims(r.UserAgent);
  ASSERT_FALSE(claims.empty());
  t.Observe(cls({Class::CrawlerClaim}), r);
  t.Observe(cls({Class::CrawlerClaim}), r);
  auto f = t.Flush(kEnd);
  ASSERT_EQ(f.probes.size(), 1u);
  EXPECT_EQ(f.probes[0].Labels.at("paths"), "");
  EXPECT_EQ(f.probes[0].Labels.at("paths_total"), "0");
  EXPECT_EQ(f.probes[0].Labels.at("crawler_claims"), std::string(claims[0]));
  EXPECT_EQ(f.probes[0].Labels.at("ua_count"), "1");
  EXPECT_EQ(f.probes[0].Title, "203.0.113.20 probed the cluster (crawler names)");
}

TEST(EdgeSources, StatusOrderAndAgentCuts) {
  edgeTracker t;
  for (int i = 0; i < 5; ++i) t.Observe(cls({Class::SecretFile}), rec("8.8.8.8", "/.env", 404));
  for (int i = 0; i < 5; ++i) t.Observe({}, rec("8.8.8.8", "/", 200));
  t.Observe({}, rec("8.8.8.8", "/", 500));
  // A long first agent is cut to 300 characters; a later agent equal to the cut is another one.
  auto long_ua = rec("8.8.8.8");
  long_ua.UserAgent = std::string(100, 'a') + std::string(250, 'b');
  t.Observe({}, long_ua);
  auto cut_ua = rec("8.8.8.8");
  cut_ua.UserAgent = std::string(100, 'a') + std::string(200, 'b');
  t.Observe({}, cut_ua);
  auto f = t.Flush(kEnd);
  ASSERT_EQ(f.probes.size(), 1u);
  EXPECT_EQ(f.probes[0].Labels.at("statuses"), "200:7,404:5,500:1");
  EXPECT_EQ(f.probes[0].Labels.at("ua_sample"), cut_ua.UserAgent);
  EXPECT_EQ(f.probes[0].Labels.at("ua_count"), "2");
}

// The request and not-found counts come out the same wherever the 404s fall among the statuses.
TEST(EdgeSources, RequestAndNotFoundCounts) {
  struct Case {
    std::vector<int> statuses;
    const char* requests;
    const char* not_found;
    const char* shown;
  };
  const Case cases[] = {
      {{404}, "1", "1", "404:1"},
      {{200, 200, 200}, "3", "0", "200:3"},
      {{200, 404, 404}, "3", "2", "404:2,200:1"},
      {{200, 500, 404, 500}, "4", "1", "500:2,200:1,404:1"},
      {{301, 500, 200, 404, 404, 404, 301}, "7", "3", "404:3,301:2,200:1,500:1"},
  };
  for (const auto& c : cases) {
    edgeTracker t;
    // The first record flags the source, so every later one is counted on a flagged source.
    t.Observe(cls({Class::AdminProbe}), rec("8.8.4.4", "/admin", c.statuses[0]));
    for (size_t i = 1; i < c.statuses.size(); ++i)
      t.Observe({}, rec("8.8.4.4", "/", c.statuses[i]));
    auto f = t.Flush(kEnd);
    ASSERT_EQ(f.probes.size(), 1u);
    const auto& l = f.probes[0].Labels;
    EXPECT_EQ(l.at("requests"), c.requests) << c.shown;
    EXPECT_EQ(l.at("not_found"), c.not_found) << c.shown;
    EXPECT_EQ(l.at("statuses"), c.shown);
  }
}

// ua_count counts distinct user agents, at most 20, whatever the order they come in.
TEST(EdgeSources, AgentCount) {
  const std::string long_a = std::string(320, 'a');
  struct testCase {
    std::vector<std::string> agents;
    std::string want;
  };
  std::vector<testCase> cases = {
      {{"A"}, "1"},
      {{"A", "A", "A"}, "1"},
      {{"", "A", ""}, "1"},
      {{"A", "B"}, "2"},
      {{"A", "B", "A", "B"}, "2"},
      {{"A", "B", "C", "A", "C"}, "3"},
      {{long_a, long_a}, "1"},  // a first agent longer than the sample
      {{long_a, "B", long_a}, "2"},
  };
  testCase many{{}, "20"}, first_then_many{{"A"}, "20"};
  for (int i = 0; i < 25; ++i) many.agents.push_back("agent " + std::to_string(i));
  for (int i = 0; i < 25; ++i) {
    first_then_many.agents.push_back("other " + std::to_string(i));
    first_then_many.agents.emplace_back("A");
  }
  cases.push_back(many);
  cases.push_back(first_then_many);
  for (const auto& c : cases) {
    edgeTracker t;
    for (const auto& a : c.agents) {
      auto r = rec("198.51.100.20", "/.env", 404);
      r.UserAgent = a;
      t.Observe(cls({Class::SecretFile}), r);
    }
    auto f = t.Flush(kEnd);
    ASSERT_EQ(f.probes.size(), 1u);
    EXPECT_EQ(f.probes[0].Labels.at("ua_count"), c.want) << c.agents.size() << " agents";
  }
}

// An evicted source's storage is reused for the next address, which starts from nothing.
TEST(EdgeSources, ReusedSourceStartsEmpty) {
  edgeTracker t(1);
  auto a = rec("198.51.100.1", "/", 404);
  a.Host = "a-rather-long-host-name.example.com";
  a.UserAgent = "agent of a";
  t.Observe({}, a);
  a.Status = 500;
  a.Host = "second-host-of-a.example.com";
  t.Observe({}, a);
  auto b = rec("198.51.100.2", "/wp-admin", 200);
  b.Full = true;
  b.UserAgent = "agent of b";
  t.Observe(cls({Class::AdminProbe}), b);  // evicts a
  EXPECT_EQ(t.sourceCount(), 1u);
  auto f = t.Flush(kEnd);
  ASSERT_EQ(f.probes.size(), 1u);
  const auto& l = f.probes[0].Labels;
  EXPECT_EQ(l.at("source_ip"), "198.51.100.2");
  EXPECT_EQ(l.at("requests"), "1");
  EXPECT_EQ(l.at("not_found"), "0");
  EXPECT_EQ(l.at("hosts"), "");
  EXPECT_EQ(l.at("hosts_count"), "0");
  EXPECT_EQ(l.at("statuses"), "200:1");
  EXPECT_EQ(l.at("ua_count"), "1");
  EXPECT_EQ(l.at("ua_sample"), "agent of b");
  EXPECT_EQ(l.at("format"), "json");
  EXPECT_EQ(f.probes[0].Title, "198.51.100.2 probed the cluster (admin pages)");

  // The next window: a reused source with a host of its own shows only that one.
  auto c = rec("198.51.100.3");
  c.Host = "host-of-c-that-is-long.example.com";
  t.Observe({}, c);
  auto d = rec("198.51.100.4", "/.git/config", 404);
  d.Host = "d.example";
  t.Observe(cls({Class::SecretFile}), d);  // evicts c
  auto f2 = t.Flush(kEnd + 60s);
  ASSERT_EQ(f2.probes.size(), 1u);
  EXPECT_EQ(f2.probes[0].Labels.at("hosts"), "d.example");
  EXPECT_EQ(f2.probes[0].Labels.at("hosts_count"), "1");
  EXPECT_EQ(f2.probes[0].Labels.at("ua_count"), "0");
  EXPECT_EQ(f2.probes[0].Labels.at("format"), "default");
}

TEST(EdgeSources, EvictionOnlyOfUnflagged) {
  edgeTracker t(3);
  for (const char* a : {"1.0.0.1", "1.0.0.2", "1.0.0.3"})
    t.Observe(cls({Class::AdminProbe}), rec(a));
  // Every source flagged: a new client is not counted.
  t.Observe(cls({Class::AdminProbe}), rec("1.0.0.4"));
  EXPECT_EQ(t.sourceCount(), 3u);
  auto f = t.Flush(kEnd);
  EXPECT_EQ(f.stats.flagged, 3);
  for (const auto& p : f.probes) EXPECT_NE(p.Labels.at("source_ip"), "1.0.0.4");
  // One unflagged source among flagged ones is dropped for the new client; the least recent
  // unflagged one goes first.
  t.Observe({}, rec("2.0.0.1"));
  t.Observe({}, rec("2.0.0.2"));
  t.Observe({}, rec("2.0.0.1"));  // 2.0.0.2 is now the least recent
  t.Observe(cls({Class::AdminProbe}), rec("2.0.0.3"));
  t.Observe(cls({Class::AdminProbe}), rec("2.0.0.4"));  // evicts 2.0.0.2
  t.Observe(cls({Class::AdminProbe}), rec("2.0.0.1"));  // still there, now flagged
  auto f2 = t.Flush(kEnd);
  std::vector<std::string> ips;
  for (const auto& p : f2.probes) ips.push_back(p.Labels.at("source_ip"));
  EXPECT_EQ(ips, (std::vector<std::string>{"2.0.0.1", "2.0.0.3", "2.0.0.4"}));
  EXPECT_EQ(f2.probes[0].Labels.at("requests"), "3");
}

// A stream of many addresses through a small table against a plain model of the rules: the
// least recently counted unflagged source is evicted, flagged ones stay, a full table of flagged
// sources counts no newcomer.
TEST(EdgeSources, EvictionMatchesAModel) {
  constexpr size_t kMax = 40;
  edgeTracker t(kMax, testing::ManualClock(kStart));
  std::list<std::string> unflagged;  // least recent first
  std::map<std::string, int64_t> requests;
  std::set<std::string> flagged;
  std::mt19937 rng(5);
  for (int n = 0; n < 20000; ++n) {
    std::string ip = std::to_string(70 + rng() % 3) + ".51.100." + std::to_string(rng() % 120);
    const bool probe = rng() % 50 == 0;
    if (!requests.contains(ip)) {
      if (requests.size() >= kMax) {
        if (unflagged.empty()) {
          t.Observe(probe ? cls({Class::AdminProbe}) : ClassSet{}, rec(ip));
          continue;
        }
        requests.erase(unflagged.front());
        unflagged.pop_front();
      }
      requests[ip] = 0;
      unflagged.push_back(ip);
    } else if (!flagged.contains(ip)) {
      unflagged.remove(ip);
      unflagged.push_back(ip);
    }
    ++requests[ip];
    if (probe && !flagged.contains(ip)) {
      flagged.insert(ip);
      unflagged.remove(ip);
    }
    t.Observe(probe ? cls({Class::AdminProbe}) : ClassSet{}, rec(ip));
    ASSERT_EQ(t.sourceCount(), requests.size());
  }
  auto f = t.Flush(kEnd);
  std::map<std::string, int64_t> got;
  for (const auto& p : f.probes)
    got[p.Labels.at("source_ip")] = std::stoll(p.Labels.at("requests"));
  std::map<std::string, int64_t> want;
  for (const auto& ip : flagged) want[ip] = requests.at(ip);
  EXPECT_EQ(got, want);
}

TEST(EdgeSources, HundredProbesAtMost) {
  edgeTracker t;
  for (int i = 0; i < 101; ++i) {
    std::string ip = "9.9.9." + std::to_string(i);
    t.Observe(cls({Class::SecretFile}), rec(ip, "/.env"));
    if (i != 57 && i != 99) t.Observe({}, rec(ip));  // 9.9.9.57 and 9.9.9.99 have one request
  }
  auto f = t.Flush(kEnd);
  EXPECT_EQ(f.stats.flagged, 101);
  EXPECT_EQ(f.stats.dropped, 1);
  ASSERT_EQ(f.probes.size(), 100u);
  EXPECT_EQ(f.probes[0].Labels.at("source_ip"), "9.9.9.0");
  EXPECT_EQ(f.probes[1].Labels.at("source_ip"), "9.9.9.1");
  EXPECT_EQ(f.probes[2].Labels.at("source_ip"), "9.9.9.10");   // byte order
  EXPECT_EQ(f.probes[99].Labels.at("source_ip"), "9.9.9.57");  // one request; 57 < 99
  for (const auto& p : f.probes) EXPECT_NE(p.Labels.at("source_ip"), "9.9.9.99");
  // The window is reset.
  EXPECT_EQ(t.sourceCount(), 0u);
  EXPECT_EQ(t.Flush(kEnd).stats.lines, 0);
}

TEST(EdgeSources, LongHostsAndPathsGiveTheSameLabels) {
  auto run = [](const std::vector<std::string>& hosts, const std::vector<std::string>& paths) {
    edgeTracker t(kEdgeMaxSources, testing::ManualClock(kStart));
    for (size_t i = 0; i < hosts.size(); ++i) {
      auto r = rec("203.0.113.5", paths[i]);
      r.Host = hosts[i];
      t.Observe(cls({Class::SecretFile}), r);
    }
    auto f = t.Flush(kEnd);
    auto labels = f.probes.at(0).Labels;
    return labels;
  };
  // An 8 KB host and 16 KB paths, each differing only past byte 301, count as distinct and are
  // left out of the labels as a whole one would be.
  std::vector<std::string> long_hosts = {"a.example", std::string(8192, 'h') + "1",
                                         std::string(8192, 'h') + "2", "b.example"};
  std::vector<std::string> long_paths = {"/.env", "/" + std::string(16384, 'p') + "1",
                                         "/" + std::string(16384, 'p') + "2", "/.git/config"};
  auto got = run(long_hosts, long_paths);
  EXPECT_EQ(got.at("hosts"), "a.example");
  EXPECT_EQ(got.at("hosts_count"), "4");
  EXPECT_EQ(got.at("paths"), "/.env");
  EXPECT_EQ(got.at("paths_total"), "4");
  EXPECT_EQ(got.at("classes"), "secret_file");
  // The same with hosts and paths just over the label limit.
  std::vector<std::string> short_hosts = {"a.example", std::string(301, 'h'), std::string(302, 'h'),
                                          "b.example"};
  std::vector<std::string> short_paths = {"/.env", "/" + std::string(300, 'p'),
                                          "/" + std::string(301, 'p'), "/.git/config"};
  EXPECT_EQ(run(short_hosts, short_paths), got);
}

TEST(EdgeSources, CapsPerSource) {
  edgeTracker t;
  for (int i = 0; i < 1100; ++i) {
    auto r = rec("203.0.113.77", "/p" + std::to_string(i), 200 + i % 300);
    r.Host = "h" + std::to_string(i % 30) + ".example";
    r.UserAgent = "agent " + std::to_string(i % 40);
    t.Observe(cls({Class::ExploitPath}), r);
  }
  auto f = t.Flush(kEnd);
  const auto& l = f.probes.at(0).Labels;
  EXPECT_EQ(l.at("hosts_count"), "20");
  EXPECT_EQ(l.at("paths_total"), "1000");
  EXPECT_EQ(l.at("ua_count"), "20");
  EXPECT_EQ(l.at("requests"), "1100");
  EXPECT_EQ(f.probes[0].Title, "203.0.113.77 probed 20 sites (exploit paths)");
  EXPECT_LE(l.at("statuses").size(), 300u);
  EXPECT_LE(l.at("paths").size(), 300u);
}

// Addresses of one /64 whose home slot in the index of a tracker for max_sources is the same
// under the hash without a seed: the search an attacker runs offline, kept small.
std::vector<std::string> sameSlotAddresses(size_t max_sources, size_t n) {
  const size_t mask = sourceIndex(max_sources).mask();
  std::vector<std::string> out;
  char buf[48];
  for (uint32_t i = 0; out.size() < n; ++i) {
    std::snprintf(buf, sizeof buf, "2001:db8:0:1::%x:%x", 1 + i / 0xffff, 1 + i % 0xffff);
    const std::string_view s(buf);
    if (((XXH3_64bits(s.data(), s.size()) >> 32) & mask) == 0) out.emplace_back(s);
  }
  return out;
}

// Addresses that share a slot of the index under the hash without a seed land apart in the
// tracker's, and each eviction costs about as much as one of random addresses: the work is
// counted in probe steps, every slot a lookup, insertion or deletion looks at.
TEST(EdgeSources, SameSlotAddressesCostNoMoreThanRandomOnes) {
  constexpr size_t kMax = 256;
  std::vector<std::string> random;
  std::mt19937_64 rng(9);
  char buf[48];
  for (int i = 0; i < 2000; ++i) {
    std::snprintf(buf, sizeof buf, "2001:db8:0:1::%x:%x", 1 + static_cast<unsigned>(rng() % 0xffff),
                  1 + static_cast<unsigned>(rng() % 0xffff));
    random.emplace_back(buf);
  }
  struct Case {
    const char* name;
    std::vector<std::string> addrs;
  };
  const Case cases[] = {
      {"random addresses", random},
      {"same home slot without a seed", sameSlotAddresses(kMax, 2000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edgeTracker t(kMax, testing::ManualClock(kStart));
    for (const auto& a : c.addrs) t.Observe({}, rec(a));  // all but the first 256 evict
    EXPECT_EQ(t.sourceCount(), kMax);
    // At most half the slots are in use: a lookup, an insertion and a deletion look at a few
    // slots each; a run of 256 colliding entries would cost hundreds per record.
    const double per_record = static_cast<double>(t.probeSteps()) / 2000;
    EXPECT_LT(per_record, 32) << t.probeSteps() << " probe steps";
    // The last addresses are still found.
    t.Observe(cls({Class::AdminProbe}), rec(c.addrs.back()));
    auto f = t.Flush(kEnd);
    ASSERT_EQ(f.probes.size(), 1u);
    EXPECT_EQ(f.probes[0].Labels.at("requests"), "2");
  }
}

// Deleting from a run of entries that share a home slot looks at the rest of the run once,
// whatever the hash: the entries behind the deleted one are shifted back, not placed again.
TEST(EdgeSources, IndexDeletionCostsItsRun) {
  constexpr size_t kMax = 64;
  sourceIndex idx(kMax);
  const uint64_t slots = idx.mask() + 1;
  std::vector<edgeSource> pool(kMax);
  // Home slot slots - 3 for every entry, so the run wraps past the end of the table.
  auto hashOf = [&](size_t i) { return ((i * slots + slots - 3) << 32) | i; };
  for (size_t i = 0; i < kMax; ++i) {
    pool[i].ip = "entry " + std::to_string(i);
    idx.insert(hashOf(i), static_cast<uint32_t>(i));
  }
  for (size_t i = 0; i < kMax; ++i) {
    const uint64_t before = idx.probes();
    idx.erase(hashOf(i), static_cast<uint32_t>(i));
    // Finding the entry (the front of the run) and scanning the rest: the run's length, + 2.
    EXPECT_LE(idx.probes() - before, kMax - i + 2) << "erasing " << i;
    for (size_t k = i + 1; k < kMax; ++k) {
      ASSERT_EQ(idx.find(pool[k].ip, hashOf(k), pool), k) << "after erasing " << i;
    }
    EXPECT_EQ(idx.find(pool[i].ip, hashOf(i), pool), UINT32_MAX);
  }
  EXPECT_EQ(idx.size(), 0u);
}

// Random insertions and deletions over a few home slots near the end of the table, checked
// against a plain set: every live entry is found, no deleted one is.
TEST(EdgeSources, IndexMatchesAModel) {
  constexpr size_t kMax = 32;
  sourceIndex idx(kMax);
  const uint64_t slots = idx.mask() + 1;
  std::vector<edgeSource> pool(kMax);
  std::vector<uint64_t> hashes(kMax);
  std::set<size_t> live;
  std::mt19937 rng(21);
  for (size_t i = 0; i < kMax; ++i) {
    pool[i].ip = "e" + std::to_string(i);
    // Home slots among the last four and the first one, tags all different.
    const uint64_t home = (slots - 4 + rng() % 5) % slots;
    hashes[i] = ((i * slots + home) << 32) | i;
  }
  for (int step = 0; step < 20000; ++step) {
    const size_t i = rng() % kMax;
    if (live.contains(i)) {
      idx.erase(hashes[i], static_cast<uint32_t>(i));
      live.erase(i);
    } else {
      idx.insert(hashes[i], static_cast<uint32_t>(i));
      live.insert(i);
    }
    ASSERT_EQ(idx.size(), live.size());
    for (size_t k = 0; k < kMax; ++k) {
      ASSERT_EQ(idx.find(pool[k].ip, hashes[k], pool), live.contains(k) ? k : UINT32_MAX)
          << "step " << step << ", entry " << k;
    }
  }
}

// A flood of texts stops being stored at the window's byte limit: every source keeps its
// counts, the texts kept stay within the limit, and the warning comes once per window.
TEST(EdgeSources, WindowTextLimit) {
  constexpr size_t kLimit = 16384;
  auto sink = std::make_shared<log::MemorySink>();
  edgeTracker t(kEdgeMaxSources, testing::ManualClock(kStart));
  t.SetLogger(log::Logger(sink, log::Level::kDebug));
  t.SetTextLimit(kLimit);
  const std::string kMsg = "edge window text limit reached";
  // Sources of 20 requests, each with its own host, path and user agent of about 100 bytes:
  // about 4 KB of texts per source.
  size_t all_texts = 0;
  size_t kept = 0;
  auto flood = [&](int sources) {
    all_texts = 0;
    for (int s = 0; s < sources; ++s) {
      for (int i = 0; i < 20; ++i) {
        auto r =
            rec("198.51.100." + std::to_string(s), "/" + std::to_string(i) + std::string(98, 'p'));
        r.Host = std::to_string(i) + std::string(99, 'h');
        r.UserAgent = std::to_string(i) + std::string(99, 'u');
        t.Observe(cls({Class::ExploitPath}), r);
        all_texts += r.Host.size() + r.Path.size() + (i == 0 ? r.UserAgent.size() : 0);
      }
    }
    kept = t.windowTextBytes();
    return t.Flush(kEnd);
  };
  struct Case {
    const char* name;
    int sources;
    size_t warnings;  // in total, after the window
  };
  const Case cases[] = {
      {"a window within the limit", 2, 0},
      {"a flood past it", 40, 1},
      {"the next flood", 40, 2},
      {"a window within the limit again", 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = flood(c.sources);
    ASSERT_EQ(f.probes.size(), static_cast<size_t>(c.sources));
    for (const auto& p : f.probes) {
      const auto& l = p.Labels;
      EXPECT_EQ(l.at("requests"), "20");
      EXPECT_EQ(l.at("hosts_count"), "20");
      EXPECT_EQ(l.at("paths_total"), "20");
      EXPECT_EQ(l.at("ua_count"), "20");
      EXPECT_EQ(p.Title, l.at("source_ip") + " probed 20 sites (exploit paths)");
    }
    // Probes come in address order here: the first source came first, 198.51.100.9 late.
    const auto& first = f.probes.front().Labels;
    EXPECT_EQ(first.at("source_ip"), "198.51.100.0");
    EXPECT_EQ(first.at("hosts"), "0" + std::string(99, 'h') + ",1" + std::string(99, 'h'));
    EXPECT_EQ(first.at("ua_sample"), "0" + std::string(99, 'u'));
    if (c.sources == 2) {
      EXPECT_EQ(kept, all_texts);
    } else {
      EXPECT_LE(kept, kLimit);
      EXPECT_GT(kept, kLimit - 4096);
      const auto& late = f.probes.back().Labels;
      EXPECT_EQ(late.at("source_ip"), "198.51.100.9");
      EXPECT_EQ(late.at("hosts"), "");
      EXPECT_EQ(late.at("paths"), "");
      EXPECT_EQ(late.at("ua_sample"), "");
    }
    auto warned = sink->WithMsg(kMsg);
    ASSERT_EQ(warned.size(), c.warnings);
    for (const auto& w : warned) {
      EXPECT_EQ(w["level"], "WARN");
      EXPECT_EQ(w["limit"], kLimit);
    }
  }
  EXPECT_EQ(kEdgeMaxWindowTextBytes, size_t{16} << 20);
}

// The texts of an evicted source no longer count against the window's limit.
TEST(EdgeSources, EvictedSourcesGiveTheirTextsBack) {
  auto sink = std::make_shared<log::MemorySink>();
  edgeTracker t(2, testing::ManualClock(kStart));
  t.SetLogger(log::Logger(sink, log::Level::kDebug));
  t.SetTextLimit(2048);
  for (int i = 0; i < 100; ++i) {
    auto r = rec("198.51.100." + std::to_string(i));
    r.Host = std::string(300, 'h');
    r.UserAgent = std::string(300, 'u');
    t.Observe({}, r);  // unflagged: each evicts the one before the last
  }
  auto r = rec("203.0.113.1", "/.env");
  r.Host = "shop.example.com";
  r.UserAgent = "curl/8.0";
  t.Observe(cls({Class::SecretFile}), r);
  auto f = t.Flush(kEnd);
  ASSERT_EQ(f.probes.size(), 1u);
  EXPECT_EQ(f.probes[0].Labels.at("hosts"), "shop.example.com");
  EXPECT_EQ(f.probes[0].Labels.at("paths"), "/.env");
  EXPECT_EQ(f.probes[0].Labels.at("ua_sample"), "curl/8.0");
  EXPECT_TRUE(sink->WithMsg("edge window text limit reached").empty());
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
