/*
 * Drives the report sender end to end against an in-process fake service and checks what reaches
 * the wire, which errors come back and what is logged. The fixture builds a transmitter on a
 * hand-moved clock; a test then queues replies, calls send and reads back the recorded requests,
 * waits and log records. A queued reply is used up by one request, a set reply keeps answering,
 * and with neither the service answers 200. Failure counts live in the transmitter and carry over
 * between sends of one test, so tests that fail repeatedly must move the clock past the back-off.
 * The Wire tests at the end call the payload encoder directly, without a service.
 */
#include "transmit/transmitter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "base/time.h"
#include "tests/support/fake_service.h"
#include "tests/support/json_keys.h"
#include "tests/support/manual_clock.h"
#include "transmit/wire.h"

namespace stelvarin::transmit {
namespace {

using namespace std::chrono_literals;
using stelvarin::testing::FakeReply;
using stelvarin::testing::FakeService;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Replies are queued and requests counted under this path, so it has to equal the path the
// transmitter posts to; with another value the queued failures would never be served.
const std::string kData = "/agent/data";

// The timestamp is fixed so that a test can compare the encoded time with an exact expected
// string.
metrics::Metric reading(std::string name, double value, metrics::Labels labels = {}) {
  metrics::Metric m;
  m.Timestamp = base::FromUnixSeconds(1781000000);
  m.Type = metrics::kGauge;
  m.Name = std::move(name);
  m.Value = value;
  m.Labels = std::move(labels);
  return m;
}

using stelvarin::testing::JsonKeys;

// The constructor prepares the clock before SetUp builds the transmitter on it. Tests that need
// another address, host name or version call make again, which replaces tx_.
class TransmitterTest : public ::testing::Test {
 protected:
  // The waits are recorded and take no time: each moves the clock on by its length.
  TransmitterTest() {
    clock_.advance(1000h);
    clock_.advanceOnSleep();
    // Waits are kept in the order they happen, so a test can compare the whole sequence and not
    // just its total.
    clock_.onSleep([this](const base::Context&, base::Duration d) { waits_.push_back(d); });
  }
  void SetUp() override { make(svc_->URL()); }

  // The new transmitter shares the client, clock and log sink with the one it replaces, but its
  // failure count, last status, latency and revision start afresh. Recorded waits and log records
  // are not cleared.
  void make(const std::string& url, std::string hostname = "web-1", std::string version = "1.2.3") {
    auto cfg = std::make_shared<TransmitterConfig>();
    cfg->TenantID = "tenant-1";
    cfg->APIKey = base::Secret("key-1");
    cfg->ServerURL = url;
    TransmitterOptions opts;
    // Naming a client keeps the tests off the process's shared one.
    opts.Client = client_;
    // Tests go on moving clock_ after this line and rely on the transmitter seeing the change.
    opts.Clock = clock_;
    auto tx = NewHTTPTransmitter(cfg, std::move(hostname), std::move(version),
                                 log::Logger(sink_, log::Level::kDebug), std::move(opts));
    // A failed ASSERT returns from make alone, and tx_ then keeps its former value.
    ASSERT_TRUE(tx) << tx.error().Text();
    tx_ = *tx;
  }

  // The default is one reading because a send with neither readings nor snapshots posts nothing.
  base::Status send(const std::vector<metrics::Metric>& readings = {reading("cpu_usage", 12.5)},
                    const std::vector<metrics::Snapshot>& snapshots = {}) {
    return tx_->Send(base::Context::Background(), readings, snapshots);
  }

  // A send that fails with one request (401) and leaves the back-off behind.
  void failOnce() {
    // 401 ends a send at its first request with no waits, so each call adds exactly one failure
    // and one request.
    svc_->Enqueue(kData, FakeReply::Of(401));
    // One hour exceeds the longest back-off of 300 s. Without it the fourth call in a row would
    // start at count 3 and be refused, and its queued 401 would be left for some later send.
    clock_.advance(1h);
    ASSERT_FALSE(send());
  }

  // Members are destroyed in reverse order: tx_ goes first, while its clock, client and service
  // still exist, and clock_ goes before waits_, which its sleep callback appends to.
  std::unique_ptr<FakeService> svc_ = FakeService::Start();
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  http::Client client_;
  std::vector<base::Duration> waits_;
  // Its steady time starts 1000 h after its epoch.
  stelvarin::testing::ManualClock clock_;
  std::shared_ptr<HTTPTransmitter> tx_;
};

TEST_F(TransmitterTest, PostsThePayloadWithItsMembersAndHeaders) {
  tx_->SetAgentUID("uid-42");
  tx_->SetSelfUpdateState([] { return "enabled"; });
  // Each read of the clock moves it on by 25 ms, so the two reads around a post lie 25 ms apart
  // and the measured latency is exactly 25.
  clock_.advanceOnRead(25ms);
  metrics::Snapshot snap{"device_identity", base::Json{{"a", 1}}};
  ASSERT_TRUE(send(
      {reading("cpu_usage", 12.5, {{"host", "other"}, {"core", "0"}}), reading("uptime", 3600),
       reading("system_info", 1, {{"os", "linux"}, {"platform", "debian"}, {"distro", "debian"}}),
       reading("system_info", 1, {{"os", "linux"}, {"kernel_version", "6.1"}})},
      {snap}));
  auto recs = svc_->RequestsTo(kData);
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Authorization"), "Bearer key-1");
  EXPECT_EQ(r.Header("User-Agent"), "Stelvarin-Agent/1.2.3");
  EXPECT_EQ(r.Header("Content-Encoding"), std::nullopt);

  base::Json p = r.Json();
  // The lists are compared in order, so moving a member fails this as surely as dropping one.
  // There is no agent_latency yet, since no post has succeeded before this one.
  EXPECT_EQ(JsonKeys(p),
            (std::vector<std::string>{"version", "os", "arch", "hostname", "agent_uid", "tenant_id",
                                      "metrics", "os_info", "snapshots", "self_update"}));
  EXPECT_EQ(p["version"], "1.2.3");
  EXPECT_EQ(p["os"], BuildOS());
  EXPECT_EQ(p["arch"], BuildArch());
  EXPECT_EQ(p["hostname"], "web-1");
  EXPECT_EQ(p["agent_uid"], "uid-42");
  EXPECT_EQ(p["tenant_id"], "tenant-1");
  EXPECT_EQ(p["self_update"], "enabled");
  ASSERT_EQ(p["metrics"].size(), 4u);
  const auto& m0 = p["metrics"][0];
  EXPECT_EQ(JsonKeys(m0),
            (std::vector<std::string>{"host_id", "metric_name", "value", "timestamp", "labels"}));
  EXPECT_EQ(m0["host_id"], "web-1");
  EXPECT_EQ(m0["metric_name"], "cpu_usage");
  EXPECT_EQ(m0["value"], 12.5);
  EXPECT_EQ(m0["timestamp"], base::FormatRFC3339(base::FromUnixSeconds(1781000000)));
  // A label named "host" stays an ordinary label; host_id comes from the transmitter's own host
  // name.
  EXPECT_EQ(m0["labels"], (base::Json{{"core", "0"}, {"host", "other"}}));
  EXPECT_TRUE(p["metrics"][1]["labels"].is_null());
  EXPECT_EQ(p["metrics"][1]["value"], 3600);
  // The last system_info reading wins; distro members only when present.
  EXPECT_EQ(p["os_info"], (base::Json{{"os", "linux"},
                                      {"platform", ""},
                                      {"family", ""},
                                      {"version", ""},
                                      {"arch", ""},
                                      {"kernel_version", "6.1"}}));
  EXPECT_EQ(p["snapshots"], base::Json::parse(R"([{"type":"device_identity","payload":{"a":1}}])"));

  // The next payload carries the measured latency.
  EXPECT_EQ(tx_->LastLatencyMs(), 25);
  EXPECT_EQ(tx_->LastStatus(), 200);
  // This send has no system_info reading and no snapshots, so both members must be absent, not
  // null or empty. The latency it carries is that of the post before it.
  ASSERT_TRUE(send());
  auto next = svc_->RequestsTo(kData)[1].Json();
  EXPECT_EQ(next["agent_latency"], 25);
  EXPECT_FALSE(next.contains("os_info"));
  EXPECT_FALSE(next.contains("snapshots"));
}

// Nothing to report counts as success, and no request goes out on any path.
TEST_F(TransmitterTest, EmptySendPostsNothing) {
  EXPECT_TRUE(send({}, {}));
  EXPECT_EQ(svc_->Count(), 0u);
}

TEST_F(TransmitterTest, DefaultsAndMissingConfiguration) {
  // An empty host name becomes "unknown" and an empty version "dev". The replacement must also
  // reach host_id in each reading, not just the top-level member.
  make(svc_->URL(), "", "");
  ASSERT_TRUE(send());
  auto p = svc_->RequestsTo(kData)[0].Json();
  EXPECT_EQ(p["version"], "dev");
  EXPECT_EQ(p["hostname"], "unknown");
  EXPECT_EQ(p["metrics"][0]["host_id"], "unknown");
  // Optional members are left out while they have no value: no agent UID was set, the latency is
  // still -1, and there is no state function.
  EXPECT_FALSE(p.contains("agent_uid"));
  EXPECT_FALSE(p.contains("agent_latency"));
  EXPECT_FALSE(p.contains("self_update"));

  auto tx = NewHTTPTransmitter(nullptr, "h", "v");
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().Text(), "configuration cannot be nil");
}

// The state function is asked anew for each payload, and an empty word leaves the member out.
// Swapping the function between sends works here because setting and sending happen on one thread.
TEST_F(TransmitterTest, SelfUpdateOnlyWhenTheStateFunctionGivesAWord) {
  tx_->SetSelfUpdateState([] { return ""; });
  ASSERT_TRUE(send());
  tx_->SetSelfUpdateState([] { return "disabled"; });
  ASSERT_TRUE(send());
  auto recs = svc_->RequestsTo(kData);
  EXPECT_FALSE(recs[0].Json().contains("self_update"));
  EXPECT_EQ(recs[1].Json()["self_update"], "disabled");
}

// Three attempts mean two waits: none follows the last attempt. 302 is in the list because a
// redirect is treated as a failed attempt and not followed, which the zero count for "/elsewhere"
// shows.
TEST_F(TransmitterTest, RetryableStatusesAreTriedThreeTimesTwoSecondsApart) {
  for (int status : {500, 503, 408, 425, 302}) {
    SCOPED_TRACE(status);
    svc_->ClearRequests();
    waits_.clear();
    // A standing reply is needed because each send makes three requests; a single queued one would
    // let the second attempt succeed.
    svc_->SetReply(kData, FakeReply::Of(status).Header("Location", "/elsewhere"));
    clock_.advance(1h);  // out of any back-off
    auto st = send();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "operation failed after 3 attempts: server returned status " +
                                     std::to_string(status));
    EXPECT_EQ(svc_->Count(kData), 3u);
    EXPECT_EQ(svc_->Count("/elsewhere"), 0u);
    EXPECT_EQ(waits_, (std::vector<base::Duration>{2s, 2s}));
    EXPECT_EQ(tx_->LastStatus(), status);
    EXPECT_FALSE(base::Is(st.error(), kPayloadRejected));
  }
  auto warns = sink_->WithMsg("failed to send metrics");
  ASSERT_FALSE(warns.empty());
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_EQ(warns[0]["count"], 1);
}

// Failures are counted per send, not per attempt. Two 500s followed by a 200 make one successful
// send, so the count stays 0 and there is no recovery to log.
TEST_F(TransmitterTest, RecoversWithinTheRetriesAndLogsTheRecovery) {
  svc_->EnqueueN(kData, FakeReply::Of(500), 2);
  ASSERT_TRUE(send());
  EXPECT_EQ(svc_->Count(kData), 3u);
  EXPECT_EQ(tx_->FailureCount(), 0);
  EXPECT_TRUE(sink_->WithMsg("transmission recovered").empty());
  auto sent = sink_->WithMsg("sent metrics");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["level"], "DEBUG");
  EXPECT_EQ(sent[0]["count"], 1);
  EXPECT_EQ(sent[0]["snapshots"], 0);
}

// These statuses end the send after one request. 401 is kept apart from the others: it does not
// carry kPayloadRejected, so the caller can tell bad credentials from a report whose content was
// refused.
TEST_F(TransmitterTest, FinalRefusals) {
  struct Case {
    int status;
    std::string text;
    bool rejected;
  } cases[] = {
      {401, "authentication denied: wrong tenant_id or api_key", false},
      {400, "server rejected payload: status 400: payload rejected", true},
      {404, "server rejected payload: status 404: payload rejected", true},
      {413, "server rejected payload: status 413: payload rejected", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    svc_->ClearRequests();
    waits_.clear();
    svc_->Enqueue(kData, FakeReply::Of(c.status));
    // Each case leaves one more failure behind, so the fourth starts at count 3 and would be
    // refused by the 30 s back-off if the clock stood still.
    clock_.advance(1h);
    auto st = send();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.text);
    EXPECT_EQ(base::Is(st.error(), kPayloadRejected), c.rejected);
    EXPECT_EQ(svc_->Count(kData), 1u);
    EXPECT_TRUE(waits_.empty());
    EXPECT_EQ(tx_->LastStatus(), c.status);
  }
}

TEST_F(TransmitterTest, TransportFailuresAreRetriedAndClearTheStatus) {
  ASSERT_TRUE(send());
  EXPECT_EQ(tx_->LastStatus(), 200);
  std::string url = "http://127.0.0.1:" + std::to_string(testing::RefusedPort());
  // The new transmitter starts at failure count 0, so the 1 checked below is this send alone: its
  // three attempts count once.
  make(url);
  auto st = send();
  ASSERT_FALSE(st);
  // Just the prefix is compared; the cause that follows the URL is left open.
  EXPECT_THAT(st.error().Text(), StartsWith("operation failed after 3 attempts: request failed: "
                                            "POST \"" +
                                            url + "/agent/data\": "));
  EXPECT_EQ(waits_, (std::vector<base::Duration>{2s, 2s}));
  EXPECT_EQ(tx_->LastStatus(), 0);
  EXPECT_EQ(tx_->FailureCount(), 1);
}

TEST_F(TransmitterTest, CutOffSuccessfulReplyIsStillASuccess) {
  // The header announces 500 bytes but 26 follow, so the body cannot be read to its end. The 200
  // has already settled the outcome: the readings were accepted, and resending them would report
  // them twice. The incomplete body is dropped, so the revision stays empty.
  auto raw = testing::RawServer::Respond(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n"
      "{\"data\":{\"config_rev\":\"r9\"");
  make(raw->URL());
  ASSERT_TRUE(send());
  EXPECT_EQ(tx_->LastStatus(), 200);
  EXPECT_EQ(tx_->ConfigRev(), "");
  EXPECT_GE(tx_->LastLatencyMs(), 0);
}

TEST_F(TransmitterTest, CancelledContextEndsTheSendAndCountsAsAFailure) {
  // 503 is retryable, so the sender waits before its second attempt. The cancel falls into that
  // wait, and the send ends after one request instead of three.
  svc_->SetReply(kData, FakeReply::Of(503));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // This test needs its own transmitter, because its clock must cancel the context on sleep where
  // the fixture's clock records the wait.
  tx_.reset();
  TransmitterOptions opts;
  opts.Client = client_;
  // The first wait cancels the send's context.
  stelvarin::testing::ManualClock clock;
  clock.advanceOnSleep();
  clock.onSleep([c = cancel](const base::Context&, base::Duration) { c(); });
  opts.Clock = clock;
  auto cfg =
      std::make_shared<TransmitterConfig>(TransmitterConfig{"t", base::Secret("k"), svc_->URL()});
  auto tx = NewHTTPTransmitter(cfg, "h", "v", log::Logger::Discard(), opts);
  ASSERT_TRUE(tx);
  auto st = (*tx)->Send(ctx, {reading("x", 1)}, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled));
  EXPECT_EQ(svc_->Count(kData), 1u);
  EXPECT_EQ((*tx)->FailureCount(), 1);
}

// One first request and three waits give four requests and four warnings; the fourth 429 ends the
// send without a further wait. That error is final: were it handed to the ordinary retries, more
// than four requests would be counted.
TEST_F(TransmitterTest, RateLimitWaitsTheAskedTimeThenGivesUpAfterThreeWaits) {
  svc_->SetReply(kData, FakeReply::Of(429, "")
                            .Header("Retry-After", "2")
                            .Header("X-RateLimit-Interval", "60")
                            .Header("X-RateLimit-Host", "web-1"));
  auto st = send();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "rate limited: exceeded 3 retries");
  EXPECT_EQ(svc_->Count(kData), 4u);
  EXPECT_EQ(waits_, (std::vector<base::Duration>{2s, 2s, 2s}));
  auto warn = sink_->WithMsg("rate limited by server");
  ASSERT_EQ(warn.size(), 4u);
  EXPECT_EQ(warn[0]["retry_after"], "2");
  EXPECT_EQ(warn[0]["plan_interval"], "60");
  EXPECT_EQ(warn[0]["host"], "web-1");
}

// The service asks for 1000 s and the sender waits 300 s, then posts the same report again within
// the same send.
TEST_F(TransmitterTest, RateLimitWaitIsCappedAtFiveMinutes) {
  svc_->Enqueue(kData, FakeReply::Of(429, "").Header("Retry-After", "1000"));
  ASSERT_TRUE(send());
  EXPECT_EQ(waits_, std::vector<base::Duration>{300s});
  EXPECT_EQ(svc_->Count(kData), 2u);
}

// Without a usable wait time, a 429 takes the ordinary path of three attempts 2 s apart. The error
// quotes the header as received, or an empty string when there was none.
TEST_F(TransmitterTest, UnusableRetryAfterIsAnOrdinaryRetryableFailure) {
  for (std::string value : {"0", "-5", "1.5", "Wed, 21 Oct 2015 07:28:00 GMT", ""}) {
    SCOPED_TRACE(value);
    svc_->ClearRequests();
    waits_.clear();
    auto reply = FakeReply::Of(429, "");
    // The empty entry stands for a reply without the header.
    if (!value.empty()) reply.Header("Retry-After", value);
    svc_->SetReply(kData, reply);
    clock_.advance(1h);
    auto st = send();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "operation failed after 3 attempts: rate limited: status 429, Retry-After \"" +
                  value + "\"");
    EXPECT_EQ(svc_->Count(kData), 3u);
    EXPECT_EQ(waits_, (std::vector<base::Duration>{2s, 2s}));
  }
}

TEST_F(TransmitterTest, BacksOffAfterThreeFailuresWithADoublingWait) {
  // The clock is not moved after the third failure, so the waits below are measured from that
  // exact moment.
  for (int i = 0; i < 3; ++i) failOnce();
  // Refusals at count n come within the wait; the first send after it goes out (and fails).
  const std::pair<int, int> waits[] = {{3, 30},  {4, 60},  {5, 120}, {6, 240},
                                       {7, 300}, {8, 300}, {9, 300}};
  // The wait is 30 s at three failures and doubles with each further one up to 300 s: count 6
  // gives 240, and count 7 would give 480 but is held at 300.
  for (auto [n, wait_s] : waits) {
    SCOPED_TRACE(n);
    ASSERT_EQ(tx_->FailureCount(), n);
    size_t before = svc_->Count();
    // One second short of the wait the send is refused without a request. The refusal must neither
    // raise the count nor restart the wait, or the send one second later would be refused as well.
    // That later send also shows that a wait elapsed exactly is enough.
    clock_.advance(std::chrono::seconds(wait_s) - 1s);
    auto st = send();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), kBackingOff));
    EXPECT_EQ(st.error().Text(),
              "backing off after consecutive transmission failures (" + std::to_string(n) + ")");
    EXPECT_EQ(svc_->Count(), before);
    EXPECT_EQ(tx_->FailureCount(), n);
    clock_.advance(1s);
    // The 401 raises the count by one without moving the clock, which sets up the next row of the
    // table.
    svc_->Enqueue(kData, FakeReply::Of(401));
    ASSERT_FALSE(send());
    EXPECT_EQ(svc_->Count(), before + 1);
  }
  // A success ends the back-off.
  clock_.advance(1h);
  // The second send follows with no clock movement, so it would be refused if the first success
  // had not reset the count.
  ASSERT_TRUE(send());
  ASSERT_TRUE(send());
  EXPECT_EQ(tx_->FailureCount(), 0);
}

TEST_F(TransmitterTest, EveryFifthFailureClosesIdleConnections) {
  for (int i = 0; i < 4; ++i) failOnce();
  EXPECT_TRUE(sink_->WithMsg("cleared idle connections after persistent failures").empty());
  failOnce();
  auto cleared = sink_->WithMsg("cleared idle connections after persistent failures");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0]["consecutive_failures"], 5);
  failOnce();
  clock_.advance(1h);
  ASSERT_TRUE(send());

  // Requests 0 to 4 share one connection. The fifth failure drops it, so request 5 opens a new
  // one, which request 6 reuses.
  auto recs = svc_->RequestsTo(kData);
  ASSERT_EQ(recs.size(), 7u);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(recs[i].Connection, recs[0].Connection);
  EXPECT_NE(recs[5].Connection, recs[4].Connection);
  EXPECT_EQ(recs[6].Connection, recs[5].Connection);

  auto recovered = sink_->WithMsg("transmission recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0]["previous_consecutive_failures"], 6);

  // Close drops the kept connection too.
  ASSERT_TRUE(tx_->Close());
  // Close drops the idle connection but leaves the transmitter usable: this send succeeds on a new
  // connection.
  ASSERT_TRUE(send());
  EXPECT_NE(svc_->RequestsTo(kData)[7].Connection, recs[6].Connection);
}

// A reading whose label pads the plain body to exactly `size` bytes.
std::vector<metrics::Metric> bodyOfSize(size_t size, size_t base_size) {
  // The measured body already holds a one-character label, hence the + 1. With a base of 400 and a
  // size of 1024 the label gets 625 characters: 400 - 1 + 625 = 1024. The size must not be below
  // base_size - 1, or the unsigned subtraction wraps to a huge length.
  return {reading("pad", 1, {{"p", std::string(size - base_size + 1, 'x')}})};
}

TEST_F(TransmitterTest, CompressesBodiesOfAtLeast1024BytesOnceAllowed) {
  // Two sends settle the members that change after the first success.
  ASSERT_TRUE(send({reading("pad", 1, {{"p", "x"}})}));
  ASSERT_TRUE(send({reading("pad", 1, {{"p", "x"}})}));
  // The clock stands still during these posts, so agent_latency keeps the same digits and later
  // bodies differ from this one in the padding alone.
  size_t base_size = svc_->RequestsTo(kData)[1].RawBody.size();
  ASSERT_LT(base_size, 1000u);

  ASSERT_TRUE(send(bodyOfSize(2000, base_size)));
  EXPECT_EQ(svc_->RequestsTo(kData)[2].Header("Content-Encoding"), std::nullopt);

  tx_->AllowGzip();
  EXPECT_TRUE(tx_->GzipEnabled());
  // 1023 and 1024 bytes lie on either side of the limit, which applies to the plain size before
  // compression.
  ASSERT_TRUE(send(bodyOfSize(1023, base_size)));
  ASSERT_TRUE(send(bodyOfSize(1024, base_size)));
  auto recs = svc_->RequestsTo(kData);
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[3].RawBody.size(), 1023u);
  EXPECT_EQ(recs[3].Header("Content-Encoding"), std::nullopt);
  EXPECT_EQ(recs[4].Header("Content-Encoding"), "gzip");
  EXPECT_TRUE(recs[4].DecodeError.empty());
  // 0x1f is the first byte of the gzip format. RawBody holds the bytes as sent, Body the decoded
  // ones.
  EXPECT_EQ(static_cast<unsigned char>(recs[4].RawBody[0]), 0x1f);
  EXPECT_EQ(recs[4].Body.size(), 1024u);
  EXPECT_EQ(recs[4].Json()["metrics"][0]["metric_name"], "pad");
}

TEST_F(TransmitterTest, RefusedCompressedBodyIsResentPlainAndCompressionStaysOff) {
  tx_->AllowGzip();
  svc_->Enqueue(kData, FakeReply::Of(400));
  // The base of 300 is not measured here. The label alone has 2701 characters, so the body is well
  // above the compression limit whatever the rest adds.
  auto big = bodyOfSize(3000, 300);
  // The 400 may be due to the compression and not the content, so the same report goes out again
  // plain within this send, which therefore succeeds.
  ASSERT_TRUE(send(big));
  auto recs = svc_->RequestsTo(kData);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Header("Content-Encoding"), "gzip");
  EXPECT_EQ(recs[1].Header("Content-Encoding"), std::nullopt);
  EXPECT_EQ(recs[1].Body, recs[0].Body);
  EXPECT_FALSE(tx_->GzipEnabled());
  auto warn = sink_->WithMsg("a compressed report was refused; sending uncompressed from now on");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["error"], "server rejected payload: status 400: payload rejected");

  // Neither the settings nor a reply turn it on again.
  tx_->AllowGzip();
  svc_->Enqueue(kData, FakeReply::Of(200, R"({"data":{"accepts_gzip":true}})"));
  // Two sends are needed: the first receives the permission in its reply, and the second would be
  // the one to act on it.
  ASSERT_TRUE(send(big));
  ASSERT_TRUE(send(big));
  EXPECT_FALSE(tx_->GzipEnabled());
  recs = svc_->RequestsTo(kData);
  EXPECT_EQ(recs[2].Header("Content-Encoding"), std::nullopt);
  EXPECT_EQ(recs[3].Header("Content-Encoding"), std::nullopt);
  EXPECT_EQ(
      sink_->WithMsg("a compressed report was refused; sending uncompressed from now on").size(),
      1u);
}

TEST_F(TransmitterTest, PlainBodyRejectedAfterACompressedOneEndsTheSend) {
  tx_->AllowGzip();
  // The second 400 answers the plain body, so the content itself is refused and the send ends with
  // kPayloadRejected, without a third request.
  svc_->EnqueueN(kData, FakeReply::Of(400), 2);
  auto st = send(bodyOfSize(3000, 300));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "server rejected payload: status 400: payload rejected");
  EXPECT_TRUE(base::Is(st.error(), kPayloadRejected));
  EXPECT_EQ(svc_->Count(kData), 2u);
}

TEST_F(TransmitterTest, LaterAttemptsOfASendGoPlainAfterARefusal) {
  tx_->AllowGzip();
  // The compressed body gets 400, its plain resend 500, and the retry after that 200. The retry
  // must start plain; going back to the compressed body would repeat a form already refused.
  svc_->Enqueue(kData, FakeReply::Of(400));
  svc_->Enqueue(kData, FakeReply::Of(500));
  ASSERT_TRUE(send(bodyOfSize(3000, 300)));
  auto recs = svc_->RequestsTo(kData);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].Header("Content-Encoding"), std::nullopt);
}

TEST_F(TransmitterTest, ReplySettingsRevisionAndGzipPermission) {
  svc_->Enqueue(kData, FakeReply::Of(200, R"({"success":true,"data":{"config_rev":"rev-2"}})"));
  ASSERT_TRUE(send());
  EXPECT_EQ(tx_->ConfigRev(), "rev-2");
  EXPECT_FALSE(tx_->GzipEnabled());
  // An empty revision does not erase the known one, so "rev-2" must survive this reply.
  svc_->Enqueue(kData, FakeReply::Of(200, R"({"data":{"config_rev":"","accepts_gzip":true}})"));
  ASSERT_TRUE(send());
  EXPECT_EQ(tx_->ConfigRev(), "rev-2");
  EXPECT_TRUE(tx_->GzipEnabled());
  // A false here does not withdraw the permission; in these tests compression is turned off by a
  // refused compressed body.
  svc_->Enqueue(kData, FakeReply::Of(200, R"({"data":{"accepts_gzip":false}})"));
  ASSERT_TRUE(send());
  EXPECT_TRUE(tx_->GzipEnabled());
  // Replies that do not decode change nothing and do not fail the send.
  // Nor do replies nested too deep or with data after a NUL byte, whatever they hold.
  const std::string deep = R"({"data":{"config_rev":"rev-9","x":)" + std::string(300, '[') +
                           std::string(300, ']') + "}}";
  // The NUL is appended as a character because a string built from a literal would end at it and
  // lose the rest.
  const std::string nul = std::string(R"({"data":{"config_rev":"rev-9"}})") + '\0' + "garbage";
  for (const std::string& body :
       {std::string("not json"), std::string(R"({"data":{"config_rev":5}})"),
        std::string(R"([1,2])"), std::string(), deep, nul}) {
    svc_->Enqueue(kData, FakeReply::Of(200, body));
    ASSERT_TRUE(send()) << body;
    EXPECT_EQ(tx_->ConfigRev(), "rev-2");
  }
  // Six bodies bring five warnings, so one of them is passed over without a log line.
  EXPECT_EQ(sink_->WithMsg("could not parse server response").size(), 5u);
}

TEST_F(TransmitterTest, OversizedReplyIsCutIgnoredAndTheSendSucceeds) {
  // Whole, this would be valid JSON with a revision. The revision stays empty because the reply is
  // cut before its end and no longer parses, while status and latency are still recorded.
  std::string body = R"({"data":{"config_rev":"big"},"pad":")" + std::string(70000, 'x') + "\"}";
  svc_->Enqueue(kData, FakeReply::Of(200, body));
  clock_.advanceOnRead(5ms);
  ASSERT_TRUE(send());
  EXPECT_EQ(tx_->ConfigRev(), "");
  EXPECT_EQ(tx_->LastLatencyMs(), 5);
  EXPECT_EQ(sink_->WithMsg("could not parse server response").size(), 1u);
}

TEST_F(TransmitterTest, UpdateOfferGoesToTheHandler) {
  std::vector<selfupdate::Offer> offers;
  svc_->Enqueue(kData, FakeReply::Of(200, R"({"data":{"agent_update":{"version":"2.0.0"}}})"));
  ASSERT_TRUE(send());  // no handler yet: ignored
  // The handler refers to a local vector that tx_ outlives, so nothing may be posted once the test
  // body has ended.
  tx_->SetUpdateHintHandler([&](const selfupdate::Offer& o) { offers.push_back(o); });
  svc_->Enqueue(kData, FakeReply::Of(200, R"({"data":{"agent_update":{"version":"2.0.0",
      "url":"https://dl.example/a.tgz","sha256":"abc","signature":"sig","certificate":"cert"}}})"));
  ASSERT_TRUE(send());
  // An offer with an empty version is not passed on, so one of the three replies reaches the
  // handler.
  svc_->Enqueue(kData, FakeReply::Of(200, R"({"data":{"agent_update":{"version":"","url":"u"}}})"));
  ASSERT_TRUE(send());
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].Version, "2.0.0");
  EXPECT_EQ(offers[0].URL, "https://dl.example/a.tgz");
  EXPECT_EQ(offers[0].SHA256, "abc");
  EXPECT_EQ(offers[0].Signature, "sig");
  EXPECT_EQ(offers[0].Certificate, "cert");
}

TEST_F(TransmitterTest, OnlyTheFirstSixteenSnapshotsAreSent) {
  std::vector<metrics::Snapshot> snaps;
  for (int i = 0; i < 17; ++i) snaps.push_back({"s" + std::to_string(i), base::Json{{"i", i}}});
  // Snapshots alone are enough for a post, and the metrics member is then an empty array. Of s0 to
  // s16 the last is dropped; the warning gives the count before the cut.
  ASSERT_TRUE(send({}, snaps));
  auto p = svc_->RequestsTo(kData)[0].Json();
  ASSERT_EQ(p["snapshots"].size(), 16u);
  EXPECT_EQ(p["snapshots"][15]["type"], "s15");
  EXPECT_EQ(p["metrics"], base::Json::array());
  auto warn = sink_->WithMsg("truncating snapshots to server limit");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["count"], 17);
  EXPECT_EQ(warn[0]["limit"], 16);
}

TEST_F(TransmitterTest, NonFiniteReadingsAreLeftOutWithOneWarningPerName) {
  auto batch = std::vector<metrics::Metric>{reading("temp", NAN), reading("ok", 1),
                                            reading("rate", INFINITY), reading("temp", -INFINITY)};
  // JSON has no form for NaN or infinity, so such readings are dropped and the rest of the report
  // still goes out. Six are dropped over the two sends, yet two warnings appear: the names already
  // warned about are remembered from one send to the next.
  ASSERT_TRUE(send(batch));
  ASSERT_TRUE(send(batch));
  auto p = svc_->RequestsTo(kData)[0].Json();
  ASSERT_EQ(p["metrics"].size(), 1u);
  EXPECT_EQ(p["metrics"][0]["metric_name"], "ok");
  auto warns = sink_->WithMsg("left out a reading whose value is not a finite number");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0]["metric"], "temp");
  EXPECT_EQ(warns[1]["metric"], "rate");
}

TEST(Wire, StringsAndNumbersEncodeAsValidJSON) {
  // Covers quotes, a backslash, control characters and a stray 0xff byte. The last must become
  // U+FFFD, since JSON text has to be valid UTF-8, while the valid two-byte character after it
  // stays as it is.
  metrics::Metric m = reading("n\"a\\me\n", 1e21, {{"k\x01", "bad \xff utf8 \xc3\xa9"}});
  std::string out;
  EncodePayload({.Version = "v",
                 .Hostname = "h",
                 .AgentUID = "",
                 .TenantID = "t",
                 .LatencyMs = 0,
                 .SelfUpdate = ""},
                {m, reading("small", 1e-7), reading("int", 1000000), reading("neg", -0.25)}, {},
                out);
  auto j = base::ParseJson(out);
  ASSERT_TRUE(j) << out;
  // 0 is a real measurement and is sent; -1 is the value that leaves the member out.
  EXPECT_EQ((*j)["agent_latency"], 0);
  const auto& ms = (*j)["metrics"];
  EXPECT_EQ(ms[0]["metric_name"], "n\"a\\me\n");
  EXPECT_EQ(ms[0]["value"], 1e21);
  EXPECT_EQ(ms[0]["labels"]["k\x01"], "bad \xEF\xBF\xBD utf8 \xc3\xa9");
  EXPECT_EQ(ms[1]["value"], 1e-7);
  // The raw text is searched because a parsed number would not show how it was written. The
  // trailing comma rules out longer forms such as 1000000.0.
  EXPECT_THAT(out, HasSubstr("\"value\":1000000,"));
  EXPECT_THAT(out, HasSubstr("\"value\":-0.25,"));
  // The same object form the agent uses elsewhere.
  EXPECT_EQ(ms[3], ToPayloadMetric(reading("neg", -0.25), "h"));
}

// Every special byte at every position of strings up to twice the width of the encoder's
// eight-byte scan: the text reads back as itself, invalid UTF-8 as U+FFFD.
TEST(Wire, SpecialBytesAtEveryPositionReadBack) {
  // The NUL needs the count constructor, since a "\0" literal would give an empty string. The lone
  // 0xc3 opens a two-byte character that the following letter, or the end of the text, leaves
  // unfinished.
  const std::vector<std::string> specials = {
      std::string(1, '\0'), "\x1f",         "\"",   "\\",  "\n", "\x7f",
      "\xc3\xa9",           "\xe2\x82\xac", "\xff", "\xc3"};
  for (size_t len = 0; len <= 17; ++len) {
    // pos runs up to len, so the special bytes also come last, where an unfinished character meets
    // the end of the string.
    for (size_t pos = 0; pos <= len; ++pos) {
      for (const auto& sp : specials) {
        std::string text = std::string(pos, 'a') + sp + std::string(len - pos, 'b');
        std::string out;
        EncodePayload({.Version = "v",
                       .Hostname = "h",
                       .AgentUID = "",
                       .TenantID = "t",
                       .LatencyMs = -1,
                       .SelfUpdate = ""},
                      {reading(text, 1, {{text, text}})}, {}, out);
        auto j = base::ParseJson(out);
        ASSERT_TRUE(j) << out;
        // nlohmann's own encoder with replacement gives the expected text.
        auto want = base::ParseJson(
            base::Json(text).dump(-1, ' ', false, base::Json::error_handler_t::replace));
        ASSERT_TRUE(want);
        EXPECT_EQ((*j)["metrics"][0]["metric_name"], *want) << len << " " << pos;
        // The key is taken from the first entry, not looked up by text, because a key with invalid
        // bytes reads back with U+FFFD in their place.
        EXPECT_EQ((*j)["metrics"][0]["labels"].begin().key(), want->get<std::string>());
      }
    }
  }
}

// Snapshot payloads are written byte for byte as the JSON library writes them, whatever the
// values hold.
TEST(Wire, SnapshotPayloadsAreWrittenAsTheJSONLibraryWritesThem) {
  // The values are those where two encoders could easily differ: an integer above the signed
  // 64-bit range, 1.0 and -0.0, NaN, which the library writes as null, and invalid or cut-off
  // UTF-8 in both keys and values.
  const std::vector<base::Json> payloads = {
      base::Json::object(),
      base::Json{{"list", base::Json::array()}, {"nested", {{"a", {1, 2, {{"b", nullptr}}}}}}},
      base::Json{{"count", 20},
                 {"neg", -7},
                 {"big", 18446744073709551615ULL},
                 {"yes", true},
                 {"no", false}},
      base::Json{{"float", 1.0},
                 {"tenth", 0.1},
                 {"huge", 1e300},
                 {"negzero", -0.0},
                 {"nan", std::nan("")}},
      base::Json{{"ctl", "\b\f\x01\x7f"},
                 {"quote", "a\"b\\c"},
                 {"utf8", "\xc3\xa9\xe2\x82\xac"},
                 {"bad", "x\xff\xc3y\xe2\x82"}},
      base::Json{{"k\"ey\n", 1}, {"\xc3\xa9", {{"\xff", "v"}}}},
      base::Json{{"mixed", {1, "two", 3.5, false, nullptr, base::Json::object()}}},
  };
  for (const auto& payload : payloads) {
    std::string out;
    EncodePayload({.Version = "v",
                   .Hostname = "h",
                   .AgentUID = "",
                   .TenantID = "t",
                   .LatencyMs = -1,
                   .SelfUpdate = ""},
                  {}, {{"t", payload}}, out);
    // The tail alone is compared, which works because snapshots come last when no self-update word
    // is given.
    const std::string want =
        R"(,"snapshots":[{"type":"t","payload":)" + base::Dump(payload) + "}]}";
    // Guards the subtraction below: with a shorter output it would wrap, and substr would throw
    // instead of reporting a failed check.
    ASSERT_GE(out.size(), want.size());
    EXPECT_EQ(out.substr(out.size() - want.size()), want) << base::Dump(payload);
  }
}

}  // namespace
}  // namespace stelvarin::transmit
