/*
 * Feeds hand-made access records to edgeTracker and checks the events and counters that Flush
 * hands out, what the tracker learns from them, and how that survives in the state file. Observe
 * judges a record against the not-found answers learned for its ingress, so the order of calls
 * inside a test matters: what comes first teaches, what follows is judged. Flush also empties what
 * it reports, so a second call shows only what came after the first. Times are fixed or come from
 * a manual clock, and state files live in a temporary directory per case.
 */
#include "collectors/k8s/edge/edge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "base/digest.h"
#include "base/file.h"
#include "base/strings.h"
#include "collectors/k8s/edge/logs.h"
#include "log/logger.h"
#include "spool/event.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::k8s {
namespace {

using namespace std::chrono_literals;

const base::Time kT0 = base::FromUnixSeconds(1797000000);  // 2026-12-11T14:40:00Z

// Fills both forms of the instant from one value so they agree. The offset changes only how the
// time is printed, not the instant.
base::ParsedTime at(base::Time t, int offset = 0) {
  base::ParsedTime p;
  p.time = t;
  p.offset_seconds = offset;
  p.unix_seconds = base::UnixSeconds(t);
  return p;
}

ClassSet classes(std::initializer_list<Class> cs) {
  ClassSet s;
  for (Class c : cs) s.Add(c);
  return s;
}
// Marks a request for a secret file. With this class a successful answer can be judged an
// exposure; with an empty set it is not.
const ClassSet kSecret = classes({Class::SecretFile});

// A full JSON record of ingress shop/web.
accessRecord fullRec(int status, int64_t bytes, std::string type, std::string path = "/.env",
                     std::string client = "203.0.113.9") {
  accessRecord r;
  r.Time = at(kT0);
  r.Client = std::move(client);
  r.Method = "GET";
  r.Host = "shop.example.com";
  r.Path = std::move(path);
  r.Status = status;
  r.Bytes = bytes;
  r.ResponseType = std::move(type);
  r.Namespace = "shop";
  r.Ingress = "web";
  r.Upstream = "shop-web-80";
  // Shows up in the exposure event as format "json"; a record without it is reported as "default".
  r.Full = true;
  return r;
}

// A default-format record keyed by upstream.
accessRecord defaultRec(int status, int64_t bytes, std::string path = "/.env") {
  // Host, response type, namespace and ingress stay empty, so the record is keyed by "shop-web-80"
  // and can only be judged by its size.
  accessRecord r;
  r.Time = at(kT0);
  r.Client = "203.0.113.9";
  r.Method = "GET";
  r.Path = std::move(path);
  r.Status = status;
  r.Bytes = bytes;
  r.Upstream = "shop-web-80";
  return r;
}

// Checks that events can be stored and come back equal from their encoded form. An ASSERT here
// ends only this helper, not the test that called it.
void expectWritable(const std::vector<spool::Event>& events) {
  testing::TempDir dir;
  ASSERT_TRUE(spool::WriteEvents(dir.path(), "check", events));
  for (const auto& e : events) {
    auto back = spool::ParseEvent(spool::EncodeEvent(e));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, e);
  }
}

// Removes one field at a time to walk the fallbacks: namespace and ingress, then upstream, then an
// empty key. Each result is compared before the next call reuses buf.
TEST(EdgeHelpers, IngressKey) {
  std::string buf;
  auto r = fullRec(200, 1, "");
  EXPECT_EQ(logIngressKey(r, buf), "shop/web");
  r.Ingress.clear();
  EXPECT_EQ(logIngressKey(r, buf), "shop-web-80");
  r.Upstream.clear();
  EXPECT_EQ(logIngressKey(r, buf), "");
}

TEST(EdgeHelpers, HashAndHTMLAndRunes) {
  // SHA-256("mirobalt-hash1:203.0.113.9"), first 8 bytes.
  EXPECT_EQ(hashAddress("203.0.113.9"),
            base::Sha256Hex("mirobalt-hash1:203.0.113.9").substr(0, 16));
  // Eight bytes in hex make 16 characters, however short the input is.
  EXPECT_EQ(hashAddress("x").size(), 16u);
  // Case, outer spaces and parameters after the semicolon don't count, but the media type itself
  // must match in full.
  EXPECT_TRUE(isHTML("  Text/HTML; charset=utf-8 "));
  EXPECT_FALSE(isHTML("application/xhtml+xml"));
  EXPECT_FALSE(isHTML(""));
  EXPECT_EQ(truncateRunes("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(truncateRunes("abc", 5), "abc");
  // Each invalid byte counts as one character. The literal is split because the "a" is a hex digit
  // and would otherwise be read as part of the \xfe escape.
  EXPECT_EQ(truncateRunes("\xff\xfe"
                          "a",
                          2),
            "\xff\xfe");
}

TEST(NotFoundShape, AddAndMode) {
  notFoundShape s;
  EXPECT_EQ(s.mode().count, 0);
  EXPECT_EQ(s.mode().type, "");
  // Ties go to the smaller size and the smaller type.
  s.add(700, "text/html");
  // Sizes 500 and 700 now have one count each, and so do both types. Size and type are chosen
  // separately, so the mode pairs 500 with text/html although no single answer had both.
  s.add(500, "text/plain");
  auto m = s.mode();
  EXPECT_EQ(m.size, 500);
  EXPECT_EQ(m.count, 1);
  EXPECT_EQ(m.type, "text/html");
  // 32 sizes; the 33rd evicts a lowest count, never the size with more.
  notFoundShape full;
  // Size 0 gets two counts and the other 31 sizes one each, so size 0 can't be the one evicted.
  // The empty type is not stored, which leaves 31 types and room for one more.
  full.add(0, "");
  full.add(0, "");
  for (int i = 1; i < 32; ++i) full.add(i, "t" + std::to_string(i));
  ASSERT_EQ(full.Sizes.size(), 32u);
  full.add(1000, "t-new");
  EXPECT_EQ(full.Sizes.size(), 32u);
  EXPECT_TRUE(full.Sizes.contains(1000));
  EXPECT_EQ(full.Sizes.at(0), 2);
  EXPECT_EQ(full.Types.size(), 32u);
  EXPECT_TRUE(full.Types.contains("t-new"));
  // Types behave differently from sizes once 32 are held: a new type is dropped instead of
  // evicting one, while a known type such as "t1" still counts up.
  full.add(1000, "t-ignored");
  full.add(1000, "t1");
  EXPECT_EQ(full.Types.size(), 32u);
  EXPECT_FALSE(full.Types.contains("t-ignored"));
  EXPECT_EQ(full.Types.at("t1"), 2);
  // 1001 halves everything: 1001 -> 500, 1 -> 0, and zeros stay but never win.
  notFoundShape h;
  h.add(7, "x");
  for (int i = 0; i < 1000; ++i) h.add(9, "");
  // A count of exactly 1000 is left alone; only going past it halves the shape.
  EXPECT_EQ(h.Sizes.at(9), 1000);
  h.add(9, "");
  EXPECT_EQ(h.Sizes.at(9), 500);
  EXPECT_EQ(h.Sizes.at(7), 0);
  EXPECT_EQ(h.Types.at("x"), 0);
  // "x" is still in the map, but its count fell from 1 to 0, and a zero count can't be the mode.
  EXPECT_EQ(h.mode().type, "");
  EXPECT_EQ(h.mode().size, 9);
}

// Each case teaches its records first, then observes one probe as a secret file. An empty wanted
// verdict means that no exposure event may come out.
TEST(EdgeTracker, Verdicts) {
  struct Case {
    const char* name;
    std::vector<accessRecord> learned;  // observed first
    accessRecord probe;
    std::string want;
  };
  // Three answers are enough to judge by size; the case with two gives no verdict. With a mode of
  // 1500 the margin is 150: 1640 and 1650 count as the not-found page, and 1700 differs by 200 and
  // becomes "possible".
  std::vector<accessRecord> three404s = {defaultRec(404, 1500), defaultRec(404, 1500),
                                         defaultRec(404, 1500)};
  // Here the mode is 900 bytes of text/html. JSON of the same 900 bytes is "likely" because the
  // type differs, HTML of 910 lies within the margin of 90, and HTML of 5000 is only "possible".
  std::vector<accessRecord> html404s = {fullRec(404, 900, "text/html"),
                                        fullRec(404, 900, "text/html"),
                                        fullRec(404, 900, "text/html")};
  std::vector<Case> cases = {
      {"typed, nothing learned", {}, fullRec(200, 300, "application/octet-stream"), "likely"},
      {"html, nothing learned", {}, fullRec(200, 300, "text/html"), ""},
      {"default, nothing learned", {}, defaultRec(200, 300), ""},
      {"within 10%", three404s, defaultRec(200, 1640), ""},
      {"exactly 10%", three404s, defaultRec(200, 1650), ""},
      {"beyond 10%", three404s, defaultRec(200, 1700), "possible"},
      {"two 404s only", {defaultRec(404, 1500), defaultRec(404, 1500)}, defaultRec(200, 9000), ""},
      {"json at html mode size", html404s, fullRec(200, 900, "application/json"), "likely"},
      {"same type, near", html404s, fullRec(200, 910, "TEXT/HTML"), ""},
      {"html far", html404s, fullRec(200, 5000, "text/html"), "possible"},
  };
  // The not-found shape of html404s with a typed mode, for the typed-and-near case.
  cases.push_back({"typed same type near",
                   {fullRec(404, 900, "application/json"), fullRec(404, 900, "application/json"),
                    fullRec(404, 900, "application/json")},
                   fullRec(200, 905, "Application/JSON"),
                   ""});
  for (const auto& c : cases) {
    // A fresh tracker for each case, since the shapes learned in one would change the verdicts of
    // the next.
    edgeTracker t;
    for (const auto& r : c.learned) t.Observe({}, r);
    t.Observe(kSecret, c.probe);
    auto f = t.Flush(kT0);
    if (c.want.empty()) {
      EXPECT_TRUE(f.exposures.empty()) << c.name;
    } else {
      // Must be an ASSERT: the next line reads element 0, which an empty list doesn't have.
      ASSERT_EQ(f.exposures.size(), 1u) << c.name;
      EXPECT_EQ(f.exposures[0].Labels.at("verdict"), c.want) << c.name;
    }
  }
}

// HTML with nothing learned gets no verdict, so the tracker counts it as a not-found answer.
// Judged exposures must stay out of the shape, or a leaked file would come to look like the normal
// error page.
TEST(EdgeTracker, ExposureTeachesOnlyWhenNotJudged) {
  edgeTracker t;
  t.Observe(kSecret, fullRec(200, 1200, "text/html"));               // not an exposure: teaches
  t.Observe(kSecret, fullRec(200, 10, "application/octet-stream"));  // exposure: does not
  auto s = t.state();
  ASSERT_TRUE(s.Shapes.contains("shop/web"));
  EXPECT_EQ(s.Shapes.at("shop/web").Sizes, (std::map<int64_t, int64_t>{{1200, 1}}));
  // A record without key learns nothing.
  auto r = defaultRec(404, 5);
  // With namespace, ingress and upstream all empty there is no key to learn under, so the number
  // of shapes stays at one.
  r.Upstream.clear();
  t.Observe({}, r);
  EXPECT_EQ(t.state().Shapes.size(), 1u);
  // Admin and exploit successes teach; a plain 200 does not.
  t.Observe(classes({Class::AdminProbe}), fullRec(200, 1200, "text/html"));
  t.Observe({}, fullRec(200, 77, "text/html"));
  // The admin probe raised 1200 from one to two, and the plain 200 of 77 bytes left no entry.
  EXPECT_EQ(t.state().Shapes.at("shop/web").Sizes, (std::map<int64_t, int64_t>{{1200, 2}}));
}

TEST(EdgeTracker, ExposureEvent) {
  edgeTracker t;
  auto r = fullRec(200, 42, "application/octet-stream");
  // Longer than the dedupe key may be. The prefix "exposure:" takes 9 characters, so 191 of the
  // 300 remain and the key is 200 long.
  r.RequestID = std::string(300, 'a');
  t.Observe(kSecret, r);
  auto r2 = fullRec(200, 42, "");
  r2.Full = false;
  r2.Host.clear();
  r2.Namespace.clear();
  r2.Ingress.clear();
  r2.Client = "2001:db8::7";
  // Has both a fraction and an offset of +05:45, to show that the event's time is written in UTC
  // with whole seconds.
  r2.Time = at(kT0 + 123456789ns, 20700);
  t.Observe(kSecret, r2);
  // Not typed and nothing learned: no verdict. Learn three 404s of 10 bytes first.
  for (int i = 0; i < 3; ++i) t.Observe({}, defaultRec(404, 10));
  auto r3 = r2;
  r3.Bytes = 5000;
  t.Observe(kSecret, r3);
  auto f = t.Flush(kT0);
  // Three secret-file records were observed, but r2 came before anything was learned for
  // shop-web-80 and gave no event.
  ASSERT_EQ(f.exposures.size(), 2u);
  const auto& e = f.exposures[0];
  EXPECT_EQ(e.Type, "web.exposure");
  EXPECT_EQ(e.Severity, "info");
  EXPECT_EQ(e.DedupeKey, "exposure:" + std::string(191, 'a'));
  EXPECT_EQ(e.Title,
            "shop.example.com sent /.env (application/octet-stream, 42 bytes) to 203.0.113.9");
  EXPECT_EQ(e.OccurredAt, "2026-12-11T14:40:00Z");
  EXPECT_EQ(e.Labels,
            (std::map<std::string, std::string>{{"source_ip", "203.0.113.9"},
                                                {"host", "shop.example.com"},
                                                {"path", "/.env"},
                                                {"status", "200"},
                                                {"response_type", "application/octet-stream"},
                                                {"bytes", "42"},
                                                {"not_found_type", ""},
                                                {"not_found_bytes", ""},
                                                {"verdict", "likely"},
                                                {"format", "json"}}));
  const auto& p = f.exposures[1];
  // Without a request ID the key is made from the client and the time in nanoseconds, so the
  // fraction that OccurredAt drops still tells events apart.
  EXPECT_EQ(p.DedupeKey, "exposure:2001:db8::7:" + std::to_string(base::UnixNanos(r3.Time.time)));
  EXPECT_EQ(p.Title, "shop-web-80 sent /.env (unknown type, 5000 bytes) to 2001:db8::7");
  EXPECT_EQ(p.OccurredAt, "2026-12-11T14:40:00Z");
  EXPECT_EQ(p.Labels.at("not_found_bytes"), "10");
  EXPECT_EQ(p.Labels.at("verdict"), "possible");
  EXPECT_EQ(p.Labels.at("format"), "default");
  // The record has no host, so the label and the title both fall back to shop-web-80.
  EXPECT_EQ(p.Labels.at("host"), "shop-web-80");
  expectWritable(f.exposures);
}

TEST(EdgeTracker, ExposureTitleAlwaysFits) {
  struct Case {
    std::string host, type, path, client;
  };
  std::string multibyte;
  // Alternates characters of three and two bytes, 500 characters in 1250 bytes, so a cut counted
  // in bytes would show up as a wrong length or a broken character.
  for (int i = 0; i < 500; ++i) multibyte += (i % 2 ? "\u00e9" : "\u4e16");
  // The last case is just too long: host 1, " sent " 6, path 179, " (t, 1 bytes)" 13, " to " 4 and
  // client 7 make 210 characters. In the second case the path is only "/.env", so shortening the
  // path alone can't bring the title down to 200.
  std::vector<Case> cases = {
      {"shop.example.com", "application/zip", "/" + multibyte, "203.0.113.9"},
      {std::string(150, 'h'), std::string(100, 't'), "/.env", "2001:db8:1:2:3:4:5:6"},
      {std::string(150, 'h'), std::string(100, 't'), "/" + multibyte, "2001:db8:1:2:3:4:5:6"},
      {"h", "t", "/" + std::string(178, 'p'), "1.2.3.4"},
  };
  for (const auto& c : cases) {
    edgeTracker t;
    auto r = fullRec(200, 1, c.type, c.path, c.client);
    r.Host = c.host;
    t.Observe(kSecret, r);
    auto f = t.Flush(kT0);
    ASSERT_EQ(f.exposures.size(), 1u);
    const std::string& title = f.exposures[0].Title;
    EXPECT_LE(base::RuneCount(title), 200u) << title;
    // The host is held to 80 characters and must open the title unchanged after that.
    std::string head = truncateRunes(c.host, 80) + " sent ";
    EXPECT_EQ(title.substr(0, head.size()), head);
    // Only long paths must show the ellipsis. A short path may appear whole even when other parts
    // of the title are cut.
    if (base::RuneCount(c.path) > 150) {
      EXPECT_NE(title.find("\u2026"), std::string::npos) << title;
    }
    // The label has its own, larger limit than the title, and the 501-character paths go beyond
    // both.
    EXPECT_LE(base::RuneCount(f.exposures[0].Labels.at("path")), 300u);
    expectWritable(f.exposures);
  }
  // The 500-character path: head, path cut with an ellipsis, tail, exactly 200 characters.
  edgeTracker t;
  t.Observe(kSecret, fullRec(200, 1, "application/zip", "/" + multibyte));
  auto title = t.Flush(kT0).exposures.at(0).Title;
  // The head takes 22 characters and the tail 42, which leaves 136 for the path: 135 of its own
  // and the ellipsis. A lower count would mean that more was cut than needed.
  EXPECT_EQ(base::RuneCount(title), 200u);
  EXPECT_NE(title.find("\u2026 (application/zip, 1 bytes) to 203.0.113.9"), std::string::npos);
}

TEST(EdgeTracker, UrgentThrottleAndReentry) {
  // The throttle reads this clock, so the test moves time by hand and needs no sleeping.
  testing::ManualClock clock(kT0);
  edgeTracker t(kEdgeMaxSources, clock);
  int calls = 0;
  accessRecord r = fullRec(200, 1, "application/octet-stream");
  // The callback may call back into the tracker: it runs after the lock is released.
  t.SetUrgent([&] {
    ++calls;
    (void)t.ServerActionBlind(kT0, r);
  });
  t.Observe(kSecret, r);
  EXPECT_EQ(calls, 1);
  // The first call came at 0 s. At 10 s the tracker stays quiet, and at 30 s it may ask again.
  clock.advance(10s);
  t.Observe(kSecret, r);
  EXPECT_EQ(calls, 1);
  clock.advance(20s);
  t.Observe(kSecret, r);
  EXPECT_EQ(calls, 2);
  // Non-exposures never ask.
  clock.advance(60s);
  // Sixty seconds have passed, so the throttle would allow a call. Only the missing class keeps it
  // from happening.
  t.Observe({}, r);
  EXPECT_EQ(calls, 2);
}

TEST(EdgeTracker, ExposureCapPerWindow) {
  testing::ManualClock clock(kT0);
  edgeTracker t(kEdgeMaxSources, clock);
  int calls = 0;
  t.SetUrgent([&] { ++calls; });
  for (int i = 0; i < 1500; ++i) {
    auto r = fullRec(200, 1, "application/octet-stream");
    r.RequestID = "id" + std::to_string(i);
    t.Observe(kSecret, r);
    // The cap of 1000 was reached long before, so the next record, the first after the throttle
    // has run out, is one that gets dropped. It must still make the second call; the first came
    // from record 0.
    if (i == 1200) clock.advance(31s);  // a dropped exposure still asks for the report
  }
  auto f = t.Flush(kT0);
  EXPECT_EQ(f.exposures.size(), 1000u);
  EXPECT_EQ(f.stats.exposuresDropped, 500);
  // The earliest 1000 are kept, id0 to id999, and later ones are only counted.
  EXPECT_EQ(f.exposures.back().DedupeKey, "exposure:id999");
  EXPECT_EQ(calls, 2);
  // Exposed, so not learned as not-found answers.
  EXPECT_FALSE(t.state().Shapes.contains("shop/web"));
  // The drop counter belongs to one window and starts again at zero after each Flush.
  EXPECT_EQ(t.Flush(kT0).stats.exposuresDropped, 0);
}

TEST(EdgeTracker, ServerActionLearning) {
  edgeTracker t;
  // Builds a successful POST that carries a next action, the kind of record that adds a client
  // address to the learning.
  auto action = [](std::string client, base::Time when) {
    auto r = fullRec(200, 1, "text/x-component", "/", std::move(client));
    r.Method = "POST";
    r.NextAction = "abc123";
    r.Time = at(when);
    return r;
  };
  // Nothing yet: blind while learning.
  auto first = fullRec(200, 1, "text/html", "/");
  // The question itself needs no earlier record: an ingress the tracker doesn't know is reported
  // as still learning.
  EXPECT_EQ(t.ServerActionBlind(kT0, first).reason, "learning");
  t.Observe({}, first);  // first seen at kT0
  // Fills the address map to its limit of 64, with times one second apart so that exactly one
  // entry is the oldest.
  for (int i = 0; i < 64; ++i)
    t.Observe({}, action("198.51.100." + std::to_string(i), kT0 + std::chrono::seconds(i)));
  // The 65th client replaces the one with the oldest time.
  t.Observe({}, action("192.0.2.1", kT0 + 100s));
  auto s = t.state();
  const auto& addrs = s.Learning.at("shop/web").Addresses;
  EXPECT_EQ(addrs.size(), 64u);
  EXPECT_FALSE(addrs.contains(hashAddress("198.51.100.0")));
  EXPECT_TRUE(addrs.contains(hashAddress("198.51.100.1")));
  EXPECT_TRUE(addrs.contains(hashAddress("192.0.2.1")));
  // Non-POST, empty next action or a failure teach nothing.
  auto get = action("192.0.2.2", kT0);
  get.Method = "GET";
  auto failed = action("192.0.2.3", kT0);
  failed.Status = 500;
  t.Observe({}, get);
  t.Observe({}, failed);
  EXPECT_EQ(t.state().Learning.at("shop/web").Addresses.size(), 64u);
  EXPECT_EQ(t.state().Learning.at("shop/web").FirstSeen.time, kT0);
  // Only an hour has passed, yet the reason is not "learning": enough recent clients settle the
  // question before the seven days are over.
  auto blinds = t.BlindIngresses(kT0 + 1h);
  ASSERT_EQ(blinds.size(), 1u);
  EXPECT_EQ(blinds[0], (blindIngress{"shop/web", "serves_actions"}));
  // Flush prunes addresses older than 7 days.
  t.Flush(kT0 + std::chrono::hours(24 * 7) + 50s);
  // The cutoff is kT0 + 50s. Clients 50 to 63 make 14, the one at 100 s makes 15, and the entry
  // that is exactly seven days old is kept.
  EXPECT_EQ(t.state().Learning.at("shop/web").Addresses.size(), 15u);
}

TEST(EdgeTracker, BlindTable) {
  const auto day = std::chrono::hours(24);
  // Gives all clients the same time, so a case is either wholly inside the seven days or wholly
  // outside.
  auto learning = [&](base::Time first, int clients, base::Time when) {
    actionLearning l;
    l.FirstSeen = at(first);
    for (int i = 0; i < clients; ++i) l.Addresses["h" + std::to_string(i)] = at(when);
    return l;
  };
  struct Case {
    const char* name;
    std::optional<actionLearning> l;
    bool blind;
    std::string reason;
  };
  const base::Time now = kT0;
  // Two rules meet here. Ten recent clients mean "serves_actions" at whatever age the ingress has,
  // and three don't. Otherwise an ingress is blind only while younger than seven days, so exactly
  // seven days is no longer "learning". Clients seen more than seven days ago don't count, while
  // times in the future do.
  std::vector<Case> cases = {
      {"new", std::nullopt, true, "learning"},
      {"6 days", learning(now - 6 * day, 0, now), true, "learning"},
      {"8 days, 3 clients", learning(now - 8 * day, 3, now - day), false, ""},
      {"8 days, 10 clients", learning(now - 8 * day, 10, now - day), true, "serves_actions"},
      {"10 clients aged out", learning(now - 30 * day, 10, now - 8 * day), false, ""},
      {"10 clients in the future", learning(now - 30 * day, 10, now + day), true, "serves_actions"},
      {"10 clients, 6 days", learning(now - 6 * day, 10, now), true, "serves_actions"},
      {"exactly 7 days", learning(now - 7 * day, 0, now), false, ""},
  };
  for (const auto& c : cases) {
    // A null pointer stands for an ingress with nothing learned, which differs from an entry with
    // no clients.
    auto b = blind(c.l ? &*c.l : nullptr, now);
    EXPECT_EQ(b.blind, c.blind) << c.name;
    EXPECT_EQ(b.reason, c.reason) << c.name;
  }
}

TEST(EdgeTracker, ObserveDuringFlushKeepsRecordsWhole) {
  edgeTracker t;
  constexpr int kThreads = 4, kPerThread = 5000;
  // Four threads send 5000 records each, so 20000 lines must be counted in the end, whichever
  // Flush catches them.
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      for (int i = 0; i < kPerThread; ++i) {
        auto r = fullRec(i % 10 == 0 ? 404 : 200, 100, "text/html", "/.git/config",
                         "198.18." + std::to_string(th) + "." + std::to_string(i % 200));
        r.Client = "8.8." + std::to_string(th) + "." + std::to_string(i % 200);
        t.Observe(i % 3 == 0 ? kSecret : ClassSet{}, r);
      }
    });
  }
  // Written by the flusher thread alone until it is joined, and by this thread afterwards, so it
  // needs no lock.
  int64_t lines = 0, requests = 0;
  std::thread flusher([&] {
    while (!done.load()) {
      auto f = t.Flush(kT0);
      lines += f.stats.lines;
      for (const auto& p : f.probes) requests += std::stoll(p.Labels.at("requests"));
    }
  });
  // The order matters: the writers finish first, then the flag stops the flusher, and only after
  // its join may the totals be read here.
  for (auto& th : threads) th.join();
  done = true;
  flusher.join();
  // Records that arrived after the flusher's last round are still in the tracker, and this picks
  // them up.
  auto f = t.Flush(kT0);
  lines += f.stats.lines;
  // A record lost between two flushes, or counted in both, would make the sum differ from 20000.
  EXPECT_EQ(lines, kThreads * kPerThread);
}

// --- state file ------------------------------------------------------------------------------

// Followers read the own host names from a published list: a replaced list holds from the next
// line on, and a list never stored keeps every host as logged.
TEST(EdgeFollowers, OwnHostListReplaced) {
  // One log line as a follower receives it: a timestamp, a space, the JSON record and a newline.
  // Status and bytes are quoted strings here, not numbers.
  auto line = [](const std::string& ip, const std::string& host) {
    return "2026-10-23T06:00:00.123456789Z {\"ip\":\"" + ip + "\",\"method\":\"GET\",\"host\":\"" +
           host + "\",\"path\":\"/.env\",\"status\":\"404\",\"bytes\":\"12\"}\n";
  };
  // Flushes the tracker, so each call returns only the sources seen since the one before.
  auto hostsBySource = [](edgeTracker& t) {
    std::map<std::string, std::string> out;
    for (const auto& p : t.Flush(kT0).probes) out[p.Labels.at("source_ip")] = p.Labels.at("hosts");
    return out;
  };
  auto tracker = std::make_shared<edgeTracker>();
  auto own = std::make_shared<ownHostList>();
  auto l =
      logFollowers::newLogFollowers(nullptr, "ingress-nginx", tracker, own, log::Logger::Discard());
  follower f;
  l->handle(f, line("198.51.100.1", "anything.example.net"));
  EXPECT_EQ(hostsBySource(*tracker),
            (std::map<std::string, std::string>{{"198.51.100.1", "anything.example.net"}}));

  // From here on only listed hosts are reported. The port is ignored when comparing but kept in
  // the output, and a host not on the list leaves its source in the report with an empty host.
  own->store(std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"shop.example.com"}));
  l->handle(f, line("198.51.100.2", "shop.example.com:443"));
  l->handle(f, line("198.51.100.3", "other.example.net"));
  // The new list replaces the old one and is not merged with it: shop.example.com was kept for .2
  // but is blank for .4.
  own->store(std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"other.example.net"}));
  l->handle(f, line("198.51.100.4", "shop.example.com"));
  l->handle(f, line("198.51.100.5", "other.example.net"));
  EXPECT_EQ(hostsBySource(*tracker), (std::map<std::string, std::string>{
                                         {"198.51.100.2", "shop.example.com:443"},
                                         {"198.51.100.3", ""},
                                         {"198.51.100.4", ""},
                                         {"198.51.100.5", "other.example.net"},
                                     }));
  // Reading the stats uses up the format: the first call tells that the lines were not in the full
  // format, and the second has seen no lines since and gives no value.
  EXPECT_EQ(l->Stats(kT0).fullFormat, std::optional<bool>(false));
  EXPECT_EQ(l->Stats(kT0).fullFormat, std::nullopt);
}

TEST(EdgeState, RoundTripKeepsOffsetsAndFractions) {
  testing::TempDir dir;
  edgeState s;
  // Includes a negative size and a zero count, which must both survive, and sizes whose text order
  // differs from their number order.
  s.Shapes["shop/web"].Sizes = {{1500, 3}, {-1, 0}, {20, 7}};
  s.Shapes["shop/web"].Types = {{"text/html", 3}};
  s.Shapes["upstream-only"].Sizes = {{0, 1}};
  auto& l = s.Learning["shop/web"];
  // 5 h 45 min is 20700 seconds, so 14:40:00.5 UTC must be written as 20:25:00.5+05:45.
  l.FirstSeen = at(kT0 + 500ms, 5 * 3600 + 45 * 60);
  l.Addresses[hashAddress("1.2.3.4")] = at(kT0 + 123456789ns, 0);
  l.Addresses[hashAddress("5.6.7.8")] = at(kT0, -3 * 3600);
  s.Learning["other/x"].FirstSeen = at(kT0, 0);
  std::string text = encodeEdgeState(s);
  EXPECT_NE(text.find("\"first_seen\":\"2026-12-11T20:25:00.5+05:45\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"2026-12-11T14:40:00.123456789Z\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"2026-12-11T11:40:00-03:00\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"sizes\":{\"-1\":0,\"1500\":3,\"20\":7}"), std::string::npos) << text;
  // Empty maps are left out.
  EXPECT_NE(text.find("\"upstream-only\":{\"sizes\":{\"0\":1}}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"other/x\":{\"first_seen\":\"2026-12-11T14:40:00Z\"}"), std::string::npos)
      << text;
  // The output is compact; none of the names used here holds a space, so one could only come from
  // formatting.
  EXPECT_EQ(text.find(' '), std::string::npos);

  edgeTracker t;
  // Passes a copy, since s is still needed for the comparisons below.
  t.prime(s);
  ASSERT_TRUE(t.Save(dir.path()));
  // Save builds its text from the tracker's own maps and encodeEdgeState from the struct, so this
  // ties the two ways together.
  EXPECT_EQ(testing::ReadFileOrEmpty(edgeStatePath(dir.path())), text);
  auto sink = std::make_shared<log::MemorySink>();
  auto loaded = loadEdgeTracker(dir.path(), 10, log::Logger(sink, log::Level::kDebug));
  // A good load logs nothing, even at debug level.
  EXPECT_TRUE(sink->Lines().empty());
  auto back = loaded->state();
  EXPECT_EQ(back.Shapes, s.Shapes);
  ASSERT_EQ(back.Learning.size(), 2u);
  EXPECT_EQ(back.Learning.at("shop/web").FirstSeen.time, l.FirstSeen.time);
  EXPECT_EQ(back.Learning.at("shop/web").FirstSeen.offset_seconds, 20700);
  EXPECT_EQ(back.Learning.at("shop/web").Addresses.at(hashAddress("5.6.7.8")).offset_seconds,
            -10800);
  // Writing the loaded state again gives the same bytes, so repeated restarts don't change the
  // file.
  EXPECT_EQ(encodeEdgeState(back), text);
}

TEST(EdgeState, EmptyTrackerAndModes) {
  testing::TempDir dir;
  auto sink = std::make_shared<log::MemorySink>();
  log::Logger logger(sink, log::Level::kDebug);
  // No file: silent, empty.
  auto t = loadEdgeTracker(dir.path(), 10, logger);
  EXPECT_TRUE(t->state().Shapes.empty());
  EXPECT_TRUE(sink->Lines().empty());
  // An empty spool directory: nothing read.
  EXPECT_TRUE(loadEdgeTracker("", 10, logger)->state().Learning.empty());
  std::string spool = dir.Path("spool");
  // The spool directory does not exist yet, so Save has to create it along with "edge".
  ASSERT_TRUE(t->Save(spool));
  EXPECT_EQ(testing::ReadFileOrEmpty(edgeStatePath(spool)), "{\"v\":1}");
  // The word struct is needed because stat also names the function called below.
  struct stat st {};
  ASSERT_EQ(::stat((spool + "/edge").c_str(), &st), 0);
  // The mask covers the set-user-ID, set-group-ID and sticky bits too, so an extra bit would fail
  // the check as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(edgeStatePath(spool).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // No temporary file may stay behind after a successful save.
  for (const auto& e : std::filesystem::directory_iterator(spool + "/edge")) {
    EXPECT_EQ(e.path().filename(), "state.json");
  }
}

TEST(EdgeState, BadFilesWarnOnceAndStartEmpty) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  std::vector<Case> cases = {
      {"v2", "{\"v\":2,\"shapes\":{\"a\":{\"sizes\":{\"1\":5}}}}", "unsupported version 2"},
      {"no v", "{}", "unsupported version 0"},
      {"broken", "{\"v\":1,", ""},
      {"wrong type", "{\"v\":1,\"shapes\":{\"a\":{\"sizes\":{\"1\":\"x\"}}}}", ""},
      {"bad size key", "{\"v\":1,\"shapes\":{\"a\":{\"sizes\":{\"x1\":1}}}}", "invalid size"},
      {"bad time", "{\"v\":1,\"server_actions\":{\"a\":{\"first_seen\":\"yesterday\"}}}", ""},
      {"not an object", "[1]", ""},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    // Goes to the same place that Save would use, so only the content decides whether the load
    // fails.
    dir.WriteFile("edge/state.json", c.text);
    auto sink = std::make_shared<log::MemorySink>();
    auto t = loadEdgeTracker(dir.path(), 10, log::Logger(sink, log::Level::kDebug));
    auto recs = sink->Records();
    // One record, not two: read and decode errors share a single warning. It must be an ASSERT
    // because the following lines index recs[0].
    ASSERT_EQ(recs.size(), 1u) << c.name;
    EXPECT_EQ(recs[0]["msg"], "kubernetes: ingress log state unreadable; learning starts over");
    EXPECT_EQ(recs[0]["path"], edgeStatePath(dir.path()));
    // Looks for a part of the message, since the error may carry more text around it.
    EXPECT_NE(recs[0]["error"].get<std::string>().find(c.error), std::string::npos) << c.name;
    // The version 2 file holds a shape that would decode well, and it still must not be used.
    EXPECT_TRUE(t->state().Shapes.empty()) << c.name;
  }
}

// The learned state is read only from where Save writes it: a file that another user could
// have put or swapped in is ignored with the warning, and learning starts over.
TEST(EdgeState, AStateSaveWouldNotWriteIsNotUsed) {
  // The content is correct in each row, so a refusal can only come from how the file or its
  // directory is set up.
  const std::string valid = "{\"v\":1,\"shapes\":{\"a\":{\"sizes\":{\"1\":5}}}}";
  struct Row {
    const char* name;
    std::function<void(const testing::TempDir&)> plant;
    std::string error;  // after the spool directory
  };
  const std::vector<Row> rows = {
      {"file behind a link",
       [&](const testing::TempDir& d) {
         // The real file lies elsewhere, and the expected error names the link, not its target.
         const std::string real = d.WriteFile("elsewhere/state.json", valid);
         ::mkdir(d.Path("edge").c_str(), 0700);
         ASSERT_EQ(::symlink(real.c_str(), d.Path("edge/state.json").c_str()), 0);
       },
       "/edge/state.json is a symbolic link"},
      {"directory behind a link",
       [&](const testing::TempDir& d) {
         d.WriteFile("elsewhere/state.json", valid);
         ASSERT_EQ(::symlink(d.Path("elsewhere").c_str(), d.Path("edge").c_str()), 0);
       },
       "/edge is a symbolic link"},
      {"directory others may write",
       [&](const testing::TempDir& d) {
         d.WriteFile("edge/state.json", valid);
         // Set with chmod because the mode given when a directory is created is reduced by the
         // umask.
         ASSERT_EQ(::chmod(d.Path("edge").c_str(), 0777), 0);
       },
       "/edge is group/world writable (0777)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testing::TempDir dir;
    r.plant(dir);
    auto sink = std::make_shared<log::MemorySink>();
    auto t = loadEdgeTracker(dir.path(), 10, log::Logger(sink, log::Level::kDebug));
    auto recs = sink->Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["msg"], "kubernetes: ingress log state unreadable; learning starts over");
    EXPECT_EQ(recs[0]["path"], edgeStatePath(dir.path()));
    // Compared in full, so the error must name the part of the path that was refused: the file in
    // the first row, the directory in the other two.
    EXPECT_EQ(recs[0]["error"], dir.path() + r.error);
    EXPECT_TRUE(t->state().Shapes.empty());
  }
}

TEST(EdgeState, DecodingRules) {
  // Case-insensitive member names, nulls skipped, loaded data not trimmed.
  std::string sizes;
  // Forty sizes are more than the 32 that add would keep, which shows that decoding itself applies
  // no limit.
  for (int i = 0; i < 40; ++i) sizes += (i ? "," : "") + ("\"" + std::to_string(i) + "\":1");
  auto s = decodeEdgeState("{\"V\":1,\"Shapes\":{\"a\":{\"Sizes\":{" + sizes +
                           "}},\"b\":null},\"server_actions\":null}");
  ASSERT_TRUE(s) << s.error().Text();
  // "b" is null and leaves no entry at all, so only "a" is counted.
  EXPECT_EQ(s->Shapes.size(), 1u);
  EXPECT_EQ(s->Shapes.at("a").Sizes.size(), 40u);
  EXPECT_TRUE(s->Learning.empty());
  // One sign is allowed, and "+5" and "-5" become the two sizes 5 and -5. The next line shows that
  // a second sign is refused.
  EXPECT_TRUE(decodeEdgeState("{\"v\":1,\"shapes\":{\"a\":{\"sizes\":{\"+5\":1,\"-5\":2}}}}"));
  EXPECT_FALSE(decodeEdgeState("{\"v\":1,\"shapes\":{\"a\":{\"sizes\":{\"+-5\":1}}}}"));
  EXPECT_FALSE(decodeEdgeState("{\"v\":1,\"shapes\":{\"a\":{\"sizes\":{\"1\":1.5}}}}"));
  // Twenty digits go beyond the int64_t maximum of 9223372036854775807, so the size is refused
  // rather than clipped.
  EXPECT_FALSE(
      decodeEdgeState("{\"v\":1,\"shapes\":{\"a\":{\"sizes\":{\"99999999999999999999\":1}}}}"));
}

TEST(EdgeState, UnwritableDirectoryLeavesNoTemporaryFile) {
  testing::TempDir dir;
  edgeTracker t;
  t.Observe({}, defaultRec(404, 3));
  // A plain file where the edge directory belongs.
  dir.WriteFile("spool/edge", "x");
  // "edge" is a file, so no directory can be made there and Save must report the failure.
  EXPECT_FALSE(t.Save(dir.Path("spool")));
  // A directory that cannot take the file: the state path is a directory.
  testing::TempDir dir2;
  // A directory sits at the final path, and a file can't be renamed over a directory, so this save
  // fails at a later step than the one above.
  ASSERT_TRUE(base::MkdirAll(dir2.path() + "/edge/state.json", 0700));
  auto st = t.Save(dir2.path());
  EXPECT_FALSE(st);
  // The failed save must clean up after itself: the only entry left is the directory the test
  // made.
  for (const auto& e : std::filesystem::directory_iterator(dir2.path() + "/edge")) {
    EXPECT_EQ(e.path().filename(), "state.json");
  }
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
