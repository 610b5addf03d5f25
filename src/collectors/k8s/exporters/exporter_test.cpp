/*
 * Checks the exporter reads end to end: real HTTP exchanges with fake exporters that answer from
 * scripted replies. A typical case queues a reply, reads it through an exporterScraper and
 * compares the samples or the error text, wording included, so a changed message breaks a test
 * here. Large bodies are generated while they are sent, and compressed ones are shared between
 * replies, so that memory stays low enough to measure. The last cases go through readExporters,
 * which spreads reads over threads and must keep the results in position.
 */
#include "collectors/k8s/exporters/exporter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/fake_exporters.h"
#include "tests/support/fake_service.h"
#include "tests/support/gzip_bomb.h"
#include "tests/support/heap_peak.h"

namespace stelvarin::collectors::k8s {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeService;
using testing::PodIP;
using testing::StartExporters;

// Names outside this set are parsed and dropped, so filler and comment lines use up the body cap
// but not the limit on wanted samples.
const wantedSet kUp = {{"up", true}};

// A body of exactly size bytes, made while it is sent: head first, then lines of the same
// length; line number `marked` (counted after the head) is "up 1" padded with spaces.
FakeReply generated(uint64_t size, std::string head, uint64_t marked = UINT64_MAX) {
  static const std::string kFiller = "filler_metric{a=\"bbbbbbbbbbbb\"} 1\n";  // 35 bytes
  // "up 1" takes 4 bytes and the newline 1, so size - 5 spaces make this line as long as the
  // filler. Equal lengths let a plain division find the line an offset falls in.
  static const std::string kMarked = "up 1" + std::string(kFiller.size() - 5, ' ') + "\n";
  return FakeReply::Stream(
      size, [head = std::move(head), marked](uint64_t off, char* out, size_t n) {
        // Each byte follows from its offset alone, so the body may be asked for in pieces of
        // whatever size and is not held in memory. The last line is cut wherever size ends.
        for (size_t k = 0; k < n; ++k) {
          uint64_t p = off + k;
          if (p < head.size()) {
            out[k] = head[p];
            continue;
          }
          p -= head.size();
          // With the default UINT64_MAX no line number matches, and the body after the head is
          // filler only.
          const std::string& line = p / kFiller.size() == marked ? kMarked : kFiller;
          out[k] = line[p % kFiller.size()];
        }
      });
}

std::string repeat(const std::string& line, size_t n) {
  std::string out;
  out.reserve(line.size() * n);
  for (size_t i = 0; i < n; ++i) out += line;
  return out;
}

class ExporterTest : public ::testing::Test {
 protected:
  // 30 s instead of the scraper's own 4 s, so that a slow machine does not turn a test of
  // something else into a deadline failure.
  exporterOptions options(base::Duration timeout = 30s) {
    exporterOptions ex;
    ex.Timeout = timeout;
    return ex;
  }
};

// Without brackets the colons of an IPv6 address could not be told from the one before the port.
TEST(ExporterURL, BracketsIPv6Addresses) {
  EXPECT_EQ(exporterURL("10.1.2.3", 9187), "http://10.1.2.3:9187/metrics");
  EXPECT_EQ(exporterURL("fd00::12", 9127), "http://[fd00::12]:9127/metrics");
}

TEST_F(ExporterTest, ReadsTheWantedSamplesWithoutHeadersOfItsOwn) {
  auto fake = StartExporters({PodIP(1, 1)}, 9187);
  // Stops here when no fake could be started, since fake[0] below needs one.
  ASSERT_FALSE(fake.at.empty());
  fake[0].SetReply("/metrics", FakeReply::Of(200, "# TYPE up gauge\nup{job=\"a\"} 1\nother 2\n")
                                   .Type("text/plain; version=0.0.4"));
  exporterScraper c(options());
  auto got = c.scrapeExporter(base::Context::Background(), PodIP(1, 1), fake.port, kUp);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], (promSample{"up", {{"job", "a"}}, 1}));

  auto reqs = fake[0].RequestsTo("/metrics");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "GET");
  // The pod gets a bare GET: no format is negotiated and no credentials are sent to it.
  EXPECT_FALSE(reqs[0].Header("Accept"));
  EXPECT_FALSE(reqs[0].Header("Authorization"));
  EXPECT_TRUE(reqs[0].Body.empty());
}

TEST_F(ExporterTest, ReadsAnIPv6Address) {
  // Port 0 lets the system pick a free port, which is read back with Port() below.
  auto fake = FakeService::StartOn("::1", 0);
  if (!fake) GTEST_SKIP() << "no IPv6 loopback address (::1) on this machine";
  fake->SetReply("/metrics", FakeReply::Of(200, "up 1\n"));
  exporterScraper c(options());
  auto got = c.scrapeExporter(base::Context::Background(), "::1", fake->Port(), kUp);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 1u);
}

// Several replies carry a good "up 1" and must still give an error only. The texts show where a
// read failed: "GET ..." alone when no answer arrived, "exporter ..." in front once one did.
TEST_F(ExporterTest, FailuresComeWithoutSamples) {
  auto fakes = StartExporters({PodIP(2, 1), PodIP(2, 2)}, 9187);
  ASSERT_EQ(fakes.at.size(), 2u);
  FakeService& fake = fakes[0];
  FakeService& elsewhere = fakes[1];
  const std::string ip = PodIP(2, 1);
  const std::string url = exporterURL(ip, fakes.port);
  exporterScraper c(options(30s));
  exporterScraper hurried(options(2s));
  auto scrape = [&](const std::string& at, int port, bool shortDeadline = false) {
    return (shortDeadline ? hurried : c).scrapeExporter(base::Context::Background(), at, port, kUp);
  };

  struct Row {
    const char* name;
    FakeReply reply;
    std::string want;     // the whole error text, or its start when prefix is set
    bool prefix = false;  // also: read with a 2 s deadline
  };
  // The label row is exact: the name v and 524,287 x's make 524,288 bytes, 32 of them fill
  // 16,777,216, and the last sample adds its one-byte name with an empty value.
  std::vector<Row> rows;
  rows.push_back(
      {"server error", FakeReply::Of(500, "up 1\n"), "exporter " + url + ": status 500"});
  // The target is a live second fake that would answer the request; its count is checked after the
  // loop to prove that nobody asked.
  rows.push_back({"redirect",
                  FakeReply::Of(301, "up 1\n").Header("Location", elsewhere.URL() + "/metrics"),
                  "exporter " + url + ": status 301"});
  // One sample more than the limit of 20,000.
  rows.push_back({"too many samples", FakeReply::Of(200, repeat("up 1\n", 20001)),
                  "exporter " + url + ": more than 20000 wanted samples"});
  rows.push_back({"over-long line", FakeReply::Of(200, "up 1\n" + std::string(1 << 20, 'x')),
                  "exporter " + url + ": line longer than 1048576 bytes"});
  // 33 samples keeping 16 MiB and one byte of label names and values.
  rows.push_back(
      {"labels past 16 MiB",
       FakeReply::Of(
           200, repeat("up{v=\"" + std::string(524287, 'x') + "\"} 1\n", 32) + "up{v=\"\"} 1\n"),
       "exporter " + url + ": exporter answer keeps more than 16777216 bytes of labels"});
  // The answer starts after 3 s and the deadline is 2 s, so not even a status arrives.
  rows.push_back({"no answer before the deadline", FakeReply::Of(200, "up 1\n").After(3s),
                  "GET \"" + url + "\": ", true});
  // The status arrives at once but five pieces 600 ms apart need more than 2 s. No single gap is
  // that long, so only a deadline over the whole exchange ends this read.
  rows.push_back({"body past the deadline",
                  FakeReply::Drip({"up 1\n", "up 2\n", "up 3\n", "up 4\n", "up 5\n"}, 600ms),
                  "exporter " + url + ": GET \"" + url + "\": ", true});
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    fake.Enqueue("/metrics", r.reply);
    auto got = scrape(ip, fakes.port, r.prefix);
    ASSERT_FALSE(got);
    // The end of a transport error's text is left open; only the part built from the URL is
    // compared.
    if (r.prefix) {
      EXPECT_TRUE(got.error().Text().starts_with(r.want)) << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), r.want);
    }
  }
  EXPECT_EQ(elsewhere.Count(), 0u) << "the redirect was followed";

  // With no address there is no URL to name, so the error is a fixed text.
  auto none = scrape("", fakes.port);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no pod IP");

  const int refused = testing::RefusedPort();
  auto down = scrape("127.0.0.1", refused);
  ASSERT_FALSE(down);
  EXPECT_TRUE(
      down.error().Text().starts_with("GET \"" + exporterURL("127.0.0.1", refused) + "\": "))
      << down.error().Text();

  // Promises 1000 bytes and sends 5. The one sample is complete, yet a cut body must fail instead
  // of passing for a short answer.
  auto cut = testing::RawServer::Respond(
      "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nContent-Type: text/plain\r\n\r\nup 1\n");
  ASSERT_TRUE(cut);
  auto broken = scrape("127.0.0.1", cut->Port());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("exporter " +
                                                exporterURL("127.0.0.1", cut->Port()) + ": GET "))
      << broken.error().Text();
}

TEST_F(ExporterTest, TheCallersContextEndsTheRead) {
  auto fake = StartExporters({PodIP(3, 1)}, 9187);
  ASSERT_FALSE(fake.at.empty());
  fake[0].SetReply("/metrics", FakeReply::Drip({"up 1\n", "up 2\n", "up 3\n"}, 2s));
  exporterScraper c(options());
  // 300 ms against the scraper's own 30 s: whichever ends first must stop the read.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto got = c.scrapeExporter(ctx, PodIP(3, 1), fake.port, kUp);
  ASSERT_FALSE(got);
  // Below the 2 s between pieces, so the read was interrupted while waiting and did not just
  // notice the ended context at the next piece.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  cancel();
}

TEST_F(ExporterTest, BodiesUpTo64MiBAreAcceptedAndLargerOnesRefused) {
  constexpr uint64_t kCap = uint64_t{64} << 20;
  auto fake = StartExporters({PodIP(4, 1)}, 9187);
  ASSERT_FALSE(fake.at.empty());
  const std::string ip = PodIP(4, 1);
  const std::string url = exporterURL(ip, fake.port);
  // Three bodies of about 64 MiB are made byte by byte, hence the long deadline.
  exporterScraper c(options(120s));

  fake[0].Enqueue("/metrics", generated(kCap, "up 1\n"));
  auto exact = c.scrapeExporter(base::Context::Background(), ip, fake.port, kUp);
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->size(), 1u);

  // One byte over the cap, with the same content otherwise, pins the limit as inclusive.
  fake[0].Enqueue("/metrics", generated(kCap + 1, "up 1\n"));
  auto over = c.scrapeExporter(base::Context::Background(), ip, fake.port, kUp);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "exporter " + url + ": response larger than 64 MiB");

  // 20,000 samples first, the 20,001st shortly before the cap: the parse error wins.
  const std::string head = repeat("up 1\n", 20000);
  const uint64_t marked = (kCap - 4096 - head.size()) / 35;
  // The body runs 1 MiB past the cap, so both limits are broken and the error shows which one was
  // met first.
  fake[0].Enqueue("/metrics", generated(kCap + (1 << 20), head, marked));
  auto both = c.scrapeExporter(base::Context::Background(), ip, fake.port, kUp);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Text(), "exporter " + url + ": more than 20000 wanted samples");
}

// Bombs in every coding that inflate to a gibibyte of comment lines, from one exporter and
// from six read at once: the codings asked for end at the body cap, counted on inflated bytes,
// with the cap's error and so before the deadline; the others fail on their coding; and the
// gibibyte never sits in memory.
TEST_F(ExporterTest, BombsFailAtTheBodyCapOrTheirCodingWithoutTheMemory) {
  constexpr int kAtOnce = 6;
  std::vector<std::string> ips;
  for (int i = 0; i < kAtOnce; ++i) ips.push_back(PodIP(6, i + 1));
  auto fake = StartExporters(ips, 9187);
  ASSERT_EQ(fake.at.size(), ips.size());
  // The default deadline: six bombs inflating at once take a while under a thread sanitizer.
  exporterOptions ex = options();
  // A lower cap than the real 64 MiB, so that the test reads less; what a read keeps does not
  // grow with the cap.
  ex.MaxBody = int64_t{16} << 20;
  exporterScraper c(ex);
  for (std::string coding : {"gzip", "deflate", "br", "zstd"}) {
    SCOPED_TRACE(coding);
    // Shared, so that six replies can send one compressed copy. The inflated lines are 1024-byte
    // comments, which yield no samples and stay far below the line limit, leaving the body cap as
    // the limit to hit.
    auto bomb = std::make_shared<const std::string>(
        testing::Bomb(coding, "up 1\n", "#" + std::string(1022, ' ') + "\n", uint64_t{1} << 30));
    const bool asked = coding == "gzip" || coding == "deflate";
    auto check = [&](const exporterResult& got, const std::string& ip) {
      ASSERT_FALSE(got);
      const std::string url = exporterURL(ip, fake.port);
      if (asked) {
        EXPECT_EQ(got.error().Text(), "exporter " + url + ": response larger than 16 MiB");
      } else {
        EXPECT_EQ(got.error().Text(),
                  fmt::format("exporter {0}: GET \"{0}\": unsupported Content-Encoding \"{1}\"",
                              url, coding));
      }
    };
    for (size_t n : {size_t{1}, size_t{kAtOnce}}) {
      SCOPED_TRACE(n);
      for (size_t i = 0; i < n; ++i)
        fake[i].Enqueue("/metrics", testing::EncodedReply(bomb, coding));
      // Measured from here, after the bomb is built, so that building it does not count as growth
      // caused by the reads.
      testing::MemoryPeak peak;
      if (!peak.Available()) GTEST_SKIP() << testing::MemoryPeak::kUnavailable;
      auto results = readExporters(base::Context::Background(), n, [&](size_t i) {
        return c.scrapeExporter(base::Context::Background(), ips[i], fake.port, kUp);
      });
      // 64 MiB is less than the 96 MiB that six reads would need if each kept its body up to the
      // 16 MiB cap.
      EXPECT_LT(peak.GrowthKiB(), 64 * 1024) << peak.What();
      ASSERT_EQ(results.size(), n);
      for (size_t i = 0; i < n; ++i) check(results[i], ips[i]);
    }
  }
}

TEST_F(ExporterTest, ReadsRunSideBySideInTheirOwnThreads) {
  std::atomic<int> running{0}, most{0};
  auto results = readExporters(base::Context::Background(), 20, [&](size_t i) -> exporterResult {
    int now = ++running;
    int seen = most.load();
    // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends once
    // another thread has stored a value at least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Holds the slot long enough for reads to overlap.
    std::this_thread::sleep_for(20ms);
    --running;
    // Errors and values carry their index, so a result in the wrong position shows.
    if (i % 2 == 0) return base::Fail("read " + std::to_string(i));
    return std::vector<promSample>{{"up", {}, static_cast<double>(i)}};
  });
  ASSERT_EQ(results.size(), 20u);
  for (size_t i = 0; i < results.size(); ++i) {
    if (i % 2 == 0) {
      ASSERT_FALSE(results[i]);
      EXPECT_EQ(results[i].error().Text(), "read " + std::to_string(i));
    } else {
      ASSERT_TRUE(results[i]);
      EXPECT_EQ((*results[i])[0].Value, static_cast<double>(i));
    }
  }
  // 6 is kExporterReadSlots. The lower bound asks only for some overlap, because a busy machine
  // may not get all six running together.
  EXPECT_LE(most.load(), 6);
  EXPECT_GE(most.load(), 2);
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
