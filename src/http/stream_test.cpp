/*
 * Drives Client::DoStream over loopback connections and checks how a streamed response delivers
 * bytes, ends, and fails. A test usually starts a server, opens the stream, then feeds or breaks
 * the body while reading it through StreamedResponse. ChunkServer sends only what a test pushes,
 * so the test decides when the body moves, ends or is cut; BombServer offers a small gzip answer
 * that inflates enormously. Limits come from the context, the request or the transport, and the
 * tests tell them apart by the error that surfaces.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "http/client.h"
#include "tests/support/fake_service.h"
#include "tests/support/gzip_bomb.h"
#include "tests/support/resident.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A server whose one path "/s" answers with a chunked body the test feeds piece by piece. It
// notes when the client has gone away.
class ChunkServer {
 public:
  // A server passed in is borrowed and must outlive this object. The constructor returns only once
  // the server is running, so URL() can be used at once.
  explicit ChunkServer(httplib::Server* server = nullptr)
      : server_(server != nullptr ? server : &plain_) {
    // No compression: it would hold pieces back until enough data gathered.
    server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      // httplib picks the response encoding from this request header. The handler gets a const
      // request, hence the cast; Unhandled lets routing go on to "/s".
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_->Get("/s", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Stream", "yes");
      // Runs on a server thread and holds mu_ except while writing or waiting.
      res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mu_);
        while (true) {
          if (!pieces_.empty()) {
            std::string p = std::move(pieces_.front());
            pieces_.pop_front();
            // The write may block on a slow client, so the lock is released to keep Push(), End()
            // and Cut() from waiting on it. The piece has already left the queue by then.
            lock.unlock();
            bool ok = sink.write(p.data(), p.size());
            lock.lock();
            if (!ok) break;
            continue;
          }
          // Looked at only once the queue is empty, so pieces pushed before End() still go out
          // first. The same holds for Cut() below.
          if (end_) {
            sink.done();
            return true;
          }
          if (cut_ || stopping_) break;
          if (!sink.is_writable()) break;
          // Nothing signals cv_ when the client leaves, so the wait is bounded and the loop asks
          // is_writable() again about every 20 ms.
          cv_.wait_for(lock, 20ms);
        }
        // Reached with the lock held after a failed write, a cut, a stop or a lost client.
        // Returning false drops the connection without the final chunk, so the client sees a
        // broken body and not a normal end.
        gone_ = true;
        cv_.notify_all();
        return false;
      });
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  // stopping_ must be set before the join: a provider still looping for a connected client would
  // keep the listening thread from finishing.
  ~ChunkServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_->stop();
    thread_.join();
  }

  // https changes the scheme only; the server given to the constructor has to speak TLS for it to
  // work.
  std::string URL(bool https = false) const {
    return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/s";
  }
  void Push(std::string piece) {
    std::lock_guard lock(mu_);
    pieces_.push_back(std::move(piece));
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(mu_);
    end_ = true;
    cv_.notify_all();
  }
  void Cut() {
    std::lock_guard lock(mu_);
    cut_ = true;
    cv_.notify_all();
  }
  // Waits until the server saw the client's connection go away.
  bool WaitGone(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The predicate also covers a client that left before this call. The result is false when the
    // timeout passes first.
    return cv_.wait_for(lock, timeout, [&] { return gone_; });
  }

 private:
  httplib::Server plain_;
  httplib::Server* server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  // Guarded by mu_, like pieces_. The flags are never cleared, so after End() a later request gets
  // whatever is queued and then ends.
  bool end_ = false, cut_ = false, stopping_ = false, gone_ = false;
};

// Collects the body until the end or an error, returning the bytes read so far in both cases. *err
// is written only on an error. The 7-byte buffer makes longer bodies span several reads: the 12
// bytes of "second|third" need at least two.
std::string readAll(StreamedResponse& resp, base::Error* err = nullptr) {
  std::string out;
  char buf[7];
  while (true) {
    auto n = resp.Read(buf, sizeof buf);
    if (!n) {
      if (err != nullptr) *err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// The method stays at its default, which the error texts below show as GET.
Request get(const std::string& url) {
  Request req;
  req.URL = url;
  return req;
}

TEST(Stream, HeadersFirstThenTheBodyAsItArrivesThenTheEnd) {
  ChunkServer srv;
  Client client;
  // Nothing has been pushed yet, so this returns only if DoStream waits for the headers and not
  // for body bytes.
  auto resp = client.DoStream(base::Context::Background(), get(srv.URL()));
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ((*resp)->Status(), 200);
  // The server sent "X-Stream": header lookup ignores case.
  EXPECT_EQ((*resp)->Header("x-stream"), "yes");

  srv.Push("first piece|");
  char buf[64];
  auto n = (*resp)->Read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().Text();
  // Read hands over the 12 bytes that came and doesn't wait to fill the 64-byte buffer.
  EXPECT_EQ(std::string(buf, *n), "first piece|");

  srv.Push("second");
  srv.Push("|third");
  srv.End();
  EXPECT_EQ(readAll(**resp), "second|third");
  // The end stays the end.
  auto again = (*resp)->Read(buf, sizeof buf);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

TEST(Stream, CancellingTheContextEndsABlockedRead) {
  ChunkServer srv;
  Client client;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto resp = client.DoStream(ctx, get(srv.URL()));
  ASSERT_TRUE(resp) << resp.error().Text();
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);  // lets the read block first
    c();
  });
  auto t0 = std::chrono::steady_clock::now();
  char buf[16];
  auto n = (*resp)->Read(buf, sizeof buf);
  auto took = std::chrono::steady_clock::now() - t0;
  // Joined before the first fatal assertion, since returning with a joinable thread would
  // terminate the process.
  canceller.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::kCanceled)) << n.error().Text();
  EXPECT_THAT(n.error().Text(), StartsWith("GET \"" + srv.URL() + "\": "));
  // The cancel comes after about 100 ms, which leaves the blocked read roughly 800 ms to notice
  // it.
  EXPECT_LT(took, 900ms);
  // The connection went with it.
  EXPECT_TRUE(srv.WaitGone(5s));
}

TEST(Stream, ADeadlineEndsAnIdleStream) {
  ChunkServer srv;
  Client client;
  // One deadline covers both opening the stream and reading it. No piece is pushed, so only the
  // deadline can end the read.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto resp = client.DoStream(ctx, get(srv.URL()));
  ASSERT_TRUE(resp) << resp.error().Text();
  base::Error err;
  EXPECT_EQ(readAll(**resp, &err), "");
  EXPECT_TRUE(base::Is(err, base::kDeadlineExceeded)) << err.Text();
}

TEST(Stream, ACutConnectionIsAReadErrorAfterTheBytesThatCame) {
  ChunkServer srv;
  Client client;
  auto resp = client.DoStream(base::Context::Background(), get(srv.URL()));
  ASSERT_TRUE(resp) << resp.error().Text();
  srv.Push("partial");
  char buf[64];
  // Takes "partial" off the stream before the cut, so readAll below should meet the error with no
  // bytes ahead of it.
  auto n = (*resp)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  srv.Cut();
  base::Error err;
  EXPECT_EQ(readAll(**resp, &err), "");
  EXPECT_THAT(err.Text(), StartsWith("GET \"" + srv.URL() + "\": "));
  EXPECT_FALSE(base::Is(err, base::kCanceled));
}

TEST(Stream, ClosingFreesTheConnectionAndLaterReadsFail) {
  ChunkServer srv;
  Client client;
  auto resp = client.DoStream(base::Context::Background(), get(srv.URL()));
  ASSERT_TRUE(resp) << resp.error().Text();
  (*resp)->Close();
  EXPECT_TRUE(srv.WaitGone(5s));
  char buf[4];
  // After Close() a read is an error, not the zero that marks a finished body.
  EXPECT_FALSE((*resp)->Read(buf, sizeof buf));
  (*resp)->Close();  // harmless
}

TEST(Stream, ErrorAnswersAndRefusedConnections) {
  auto svc = testing::FakeService::Start();
  svc->Enqueue("/gone", testing::FakeReply::Of(410, R"({"reason":"Expired"})"));
  Client client;
  auto resp = client.DoStream(base::Context::Background(), get(svc->URL() + "/gone"));
  ASSERT_TRUE(resp) << resp.error().Text();
  // An error status is still a response with a readable body; only a failure to get an answer, as
  // with the refused port below, makes DoStream itself fail.
  EXPECT_EQ((*resp)->Status(), 410);
  EXPECT_EQ(readAll(**resp), R"({"reason":"Expired"})");

  std::string refused = "http://127.0.0.1:" + std::to_string(testing::RefusedPort()) + "/x";
  auto failed = client.DoStream(base::Context::Background(), get(refused));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), StartsWith("GET \"" + refused + "\": "));

  // An ended context sends nothing.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  size_t before = svc->Count();
  EXPECT_FALSE(client.DoStream(ctx, get(svc->URL() + "/gone")));
  EXPECT_EQ(svc->Count(), before);
}

TEST(Stream, ARequestTimeOutLimitsTheWholeStream) {
  ChunkServer srv;
  Client client;
  Request req = get(srv.URL());
  req.Timeout = 300ms;
  auto resp = client.DoStream(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  base::Error err;
  readAll(**resp, &err);
  // The request's own limit reports kTimeout, where a context deadline reports kDeadlineExceeded.
  EXPECT_TRUE(base::Is(err, kTimeout)) << err.Text();
}

// A gzip answer of about a megabyte that inflates to 1 GiB of line feeds, served by a fake.
struct BombServer {
  std::shared_ptr<const std::string> gz =
      std::make_shared<const std::string>(testing::GzipBomb("", "\n", size_t{1} << 30));
  std::unique_ptr<testing::FakeService> svc = testing::FakeService::Start();
  // Each call queues one more answer, so call it once per request.
  std::string URL() {
    svc->Enqueue("/bomb", testing::GzipReply(gz));
    return svc->URL() + "/bomb";
  }
};

// Reads until the end or an error; the bytes read.
size_t drain(StreamedResponse& resp, base::Error* err = nullptr) {
  // The bytes are counted and overwritten, so draining a huge body needs just this 64 KiB.
  std::string buf(64 * 1024, '\0');
  size_t total = 0;
  while (true) {
    auto n = resp.Read(buf.data(), buf.size());
    if (!n) {
      if (err != nullptr) *err = n.error();
      return total;
    }
    if (*n == 0) return total;
    total += *n;
  }
}

TEST(Stream, ACompressedAnswerInflatesOnlyAsFastAsItIsRead) {
  BombServer bomb;
  Client client;
  // The peak is reset after the bomb is built, so that building it doesn't count towards the
  // measured growth.
  if (!testing::ResetResidentPeak()) GTEST_SKIP() << "the kernel refuses to reset VmHWM";
  const long before = testing::StatusKiB("VmHWM:");
  auto resp = client.DoStream(base::Context::Background(), get(bomb.URL()));
  ASSERT_TRUE(resp) << resp.error().Text();
  char buf[4096];
  auto n = (*resp)->Read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(buf, *n), std::string(*n, '\n'));
  // What is held is the buffer and one network read's decoded bytes, not the gigabyte.
  EXPECT_LT(testing::StatusKiB("VmHWM:") - before, 32 * 1024);
}

TEST(Stream, TheBodyEndsAtItsCapCountedOnDecodedBytes) {
  BombServer bomb;
  auto plain = testing::FakeService::Start();
  plain->SetReply("/ten", testing::FakeReply::Of(200, "0123456789"));
  struct Case {
    std::string url;
    size_t cap;
    size_t want;
    // Ten bytes under a cap of 10 are complete, while a cap of 9 yields 9 bytes and sets the flag.
    // The last cap, 3145733 bytes, exceeds the roughly one megabyte sent, so it is reached only if
    // decoded bytes are counted.
    bool truncated;
  } cases[] = {
      {plain->URL() + "/ten", 10, 10, false},
      {plain->URL() + "/ten", 9, 9, true},
      {bomb.URL(), (size_t{3} << 20) + 5, (size_t{3} << 20) + 5, true},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " cap " + std::to_string(c.cap));
    Request req = get(c.url);
    req.MaxResponseBytes = c.cap;
    auto resp = client.DoStream(base::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Text();
    base::Error err;
    EXPECT_EQ(drain(**resp, &err), c.want) << err.Text();
    EXPECT_EQ((*resp)->Truncated(), c.truncated);
    char b;
    auto again = (*resp)->Read(&b, 1);
    ASSERT_TRUE(again);
    // Reading past the cap looks like a normal end, so Truncated() is what tells a capped body
    // from a whole one.
    EXPECT_EQ(*again, 0u);
  }
}

TEST(Stream, TheDeadlineHoldsWhileAnAnswerInflates) {
  BombServer bomb;
  Client client;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto resp = client.DoStream(ctx, get(bomb.URL()));
  ASSERT_TRUE(resp) << resp.error().Text();
  base::Error err;
  // Body keeps coming as fast as it is read: only the limits inside the transfer end it.
  size_t total = drain(**resp, &err);
  EXPECT_TRUE(base::Is(err, base::kDeadlineExceeded)) << err.Text();
  // A smaller total shows the stream was stopped in mid-body.
  EXPECT_LT(total, size_t{1} << 30);
}

// Makes the certificates once for the suite. certs_ holds file paths, so dir_ has to live until
// the last test is done.
class StreamTLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    auto certs = testing::MakeTestCerts(dir_->path());
    ASSERT_TRUE(certs) << certs.error().Text();
    certs_ = *certs;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static testing::TempDir* dir_;
  static testing::TestCerts certs_;
};
testing::TempDir* StreamTLSTest::dir_ = nullptr;
testing::TestCerts StreamTLSTest::certs_;

TEST_F(StreamTLSTest, TrustComesFromTheCADataAndTheMinimumVersionHolds) {
  // A server that speaks at most TLS 1.2.
  httplib::SSLServer server(certs_.ServerCert.c_str(), certs_.ServerKey.c_str());
  ASSERT_TRUE(server.is_valid());
  SSL_CTX_set_max_proto_version(server.ssl_context(), TLS1_2_VERSION);
  // Declared after server, so it stops and joins its thread before server is destroyed.
  ChunkServer srv(&server);

  std::string ca = testing::ReadFileOrEmpty(certs_.CACert);
  auto tls12 =
      BuildClientWithTLS(TLSOptions{.CAFile = "", .CAPEM = ca, .MinVersion = TLSVersion::kTLS12});
  ASSERT_TRUE(tls12) << tls12.error().Text();
  auto resp = tls12->DoStream(base::Context::Background(), get(srv.URL(true)));
  ASSERT_TRUE(resp) << resp.error().Text();
  srv.End();
  EXPECT_EQ(readAll(**resp), "");
  resp->reset();

  auto tls13 =
      BuildClientWithTLS(TLSOptions{.CAFile = "", .CAPEM = ca, .MinVersion = TLSVersion::kTLS13});
  ASSERT_TRUE(tls13);
  // The server stops at TLS 1.2 and this client starts at 1.3, so no version is shared and the
  // stream never opens.
  EXPECT_FALSE(tls13->DoStream(base::Context::Background(), get(srv.URL(true))));

  std::string other = testing::ReadFileOrEmpty(certs_.OtherCACert);
  // Another CA's certificate is usable data, so the client builds; the mismatch shows only on
  // connecting.
  auto wrong = BuildClientWithTLS(TLSOptions{.CAFile = "", .CAPEM = other});
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->DoStream(base::Context::Background(), get(srv.URL(true))));

  // Data without a certificate is refused while building the client, before any connection.
  for (std::string bad : {std::string(), std::string("no certificates\n")}) {
    auto none = BuildClientWithTLS(TLSOptions{.CAFile = "", .CAPEM = bad});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(), "CA data contains no usable certificates");
  }
}

TEST_F(StreamTLSTest, HandshakeTimesOutAgainstAServerThatNeverAnswers) {
  auto hung = testing::RawServer::Hang();
  ASSERT_TRUE(hung);
  TransportOptions topts;
  // Neither the context nor the request sets a limit here, so the handshake timeout is what ends
  // the call.
  topts.TLSHandshakeTimeout = 300ms;
  auto client = BuildClientWithTLS(TLSOptions{.SkipVerify = false, .CAFile = certs_.CACert}, topts);
  ASSERT_TRUE(client);
  auto resp = client->DoStream(base::Context::Background(), get(hung->URL(true) + "/w"));
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Text(), HasSubstr("TLS handshake timeout"));
}

}  // namespace
}  // namespace stelvarin::http
