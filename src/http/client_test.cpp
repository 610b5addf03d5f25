/*
 * Exercises the HTTP client end to end against servers run by the test process itself: a
 * scriptable fake service, raw servers that send fixed bytes or nothing, and a hand-made Unix
 * socket listener. Tests script replies, send a request, then check both the client's result and
 * what the server recorded. The recorded side shows that a refused redirect, an ended context or a
 * failed handshake let no request through. The TLS part varies the trust settings of the client
 * against one private CA. Two short tests cover the endpoint addresses and the gzip helpers.
 */
#include "http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "http/endpoints.h"
#include "http/gzip.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::http {
namespace {

using namespace std::chrono_literals;
using stelvarin::testing::FakeReply;
using stelvarin::testing::FakeService;
using stelvarin::testing::RawServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a fresh service and a fresh client, so request counts and idle connections start
// from zero. Paths without a scripted reply are answered with status 200, which several tests rely
// on for redirect targets.
class ClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<FakeService> svc_ = FakeService::Start();
  Client client_;

  // Runs before the members are destroyed, so kept connections are closed while the service is
  // still up.
  void TearDown() override { client_.CloseIdleConnections(); }

  // The request is taken by value and the URL is set on that copy. A test that goes on to use its
  // own Request directly must fill in URL itself.
  base::Result<Response> get(const std::string& path, Request req = {}) {
    req.URL = svc_->URL() + path;
    return client_.Do(base::Context::Background(), req);
  }
};

TEST_F(ClientTest, SendsMethodHeadersAndBodyAndReturnsAnyStatus) {
  svc_->Enqueue("/x",
                FakeReply::Of(503, "busy").Type("text/plain").Header("X-Reason", "maintenance"));
  Request req;
  req.Method = "POST";
  req.Headers = {{"Content-Type", "application/json"}, {"X-Test", "1"}};
  req.Body = R"({"a":1})";
  auto resp = get("/x", req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Status, 503);
  EXPECT_EQ(resp->Body, "busy");
  // Asked for in lower case on purpose: the reply spelled it X-Reason.
  EXPECT_EQ(resp->Header("x-reason"), "maintenance");
  EXPECT_FALSE(resp->Truncated);

  auto recs = svc_->Requests();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Method, "POST");
  EXPECT_EQ(recs[0].Path, "/x");
  EXPECT_EQ(recs[0].RawBody, R"({"a":1})");
  EXPECT_EQ(recs[0].Header("X-Test"), "1");
  EXPECT_EQ(recs[0].Header("Expect"), std::nullopt);
}

// The recorded connection identity shows reuse from the server's side: requests one and two share
// a connection, and the third, sent after the idle one was closed, must arrive on a new one.
TEST_F(ClientTest, ReusesConnectionsUntilIdleOnesAreClosed) {
  ASSERT_TRUE(get("/a"));
  ASSERT_TRUE(get("/a"));
  EXPECT_EQ(client_.IdleConnections(), 1u);
  client_.CloseIdleConnections();
  EXPECT_EQ(client_.IdleConnections(), 0u);
  ASSERT_TRUE(get("/a"));
  auto recs = svc_->Requests();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].Connection, recs[1].Connection);
  EXPECT_NE(recs[1].Connection, recs[2].Connection);
}

TEST_F(ClientTest, ConcurrentRequestsUseSeparateConnectionsAndKeepThem) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(get("/c")); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(svc_->Count("/c"), 4u);
  // How far the four requests overlap is up to the scheduler. A request that starts after another
  // has finished may reuse its connection, so between one and four are left idle.
  EXPECT_GE(client_.IdleConnections(), 1u);
  EXPECT_LE(client_.IdleConnections(), 4u);
}

TEST_F(ClientTest, ResponseCapCutsTheBodyWithoutAnError) {
  svc_->Enqueue("/big", FakeReply::Of(200, std::string(100000, 'x')).Type("text/plain"));
  Request req;
  req.MaxResponseBytes = 65536;
  auto resp = get("/big", req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_TRUE(resp->Truncated);
  EXPECT_EQ(resp->Body.size(), 65536u);

  // The boundary case: a body of exactly the cap's 65536 bytes is complete. Reaching the cap must
  // not count as cutting; only a byte beyond it does, as with the 100000 bytes above.
  svc_->Enqueue("/exact", FakeReply::Of(200, std::string(65536, 'y')).Type("text/plain"));
  resp = get("/exact", req);
  ASSERT_TRUE(resp);
  EXPECT_FALSE(resp->Truncated);
  EXPECT_EQ(resp->Body.size(), 65536u);
}

TEST_F(ClientTest, BodySinkGetsTheFinalBodyInPiecesUnderTheCap) {
  svc_->Enqueue("/moved", FakeReply::Of(302, "redirect body").Header("Location", "/streamed"));
  // Every byte follows from its absolute offset, so the content is the same however the stream is
  // split into pieces: offset 0 gives 'a', offset 27 gives 'b'.
  svc_->Enqueue("/streamed", FakeReply::Stream(300000, [](uint64_t off, char* out, size_t n) {
                  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (off + i) % 26);
                }));
  std::string got;
  std::vector<int> statuses;
  Request req;
  req.FollowRedirects = true;
  req.MaxResponseBytes = 200000;
  // The status is noted for each piece, so that a piece handed over during the 302 would show up
  // in the check below.
  req.BodySink = [&](const Response& head, std::string_view piece) {
    statuses.push_back(head.Status);
    got.append(piece);
    return base::Ok();
  };
  auto resp = get("/moved", req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_TRUE(resp->Truncated);
  EXPECT_TRUE(resp->Body.empty());
  ASSERT_EQ(got.size(), 200000u);
  // Had the redirect's own body reached the sink, the text would start with "red" instead.
  EXPECT_EQ(got.substr(0, 3), "abc");
  // 199999 % 26 is 7, so the last byte before the cut is 'h'. A lost or repeated piece whose
  // length is no multiple of 26 would shift it.
  EXPECT_EQ(got[199999], static_cast<char>('a' + 199999 % 26));
  EXPECT_GT(statuses.size(), 1u);  // in pieces, every one after the final headers
  for (int s : statuses) EXPECT_EQ(s, 200);

  // An error of the sink ends the transfer and comes back as the body's error.
  svc_->Enqueue("/refused", FakeReply::Of(200, std::string(1000, 'z')).Type("text/plain"));
  Request refusing;
  refusing.BodySink = [](const Response&, std::string_view) { return base::Fail("disk full"); };
  resp = get("/refused", refusing);
  // The headers had arrived before the sink refused, so Do still yields a response and the failure
  // is found only in BodyError.
  ASSERT_TRUE(resp) << resp.error().Text();
  ASSERT_TRUE(resp->BodyError.has_value());
  EXPECT_EQ(resp->BodyError->Text(), "disk full");
}

TEST_F(ClientTest, HTTPSRedirectsOnlyRefusesARedirectToPlainHTTP) {
  // A standing reply, because /away is requested four times: by Do and by DoStream in each of the
  // two rounds.
  svc_->SetReply("/away", FakeReply::Of(302, "moved").Header("Location", svc_->URL() + "/landing"));
  // The round without the restriction comes first and proves that the redirect works, so the
  // refusal in the second round can only come from the flag.
  for (bool https_only : {false, true}) {
    SCOPED_TRACE(https_only);
    // Without this the two visits to /landing from the first round would still be counted in the
    // second, where none are expected.
    svc_->ClearRequests();
    Request req;
    req.FollowRedirects = true;
    req.HTTPSRedirectsOnly = https_only;
    auto resp = get("/away", req);
    req.URL = svc_->URL() + "/away";
    auto stream = client_.DoStream(base::Context::Background(), req);
    if (https_only) {
      ASSERT_FALSE(resp) << resp->Status;
      EXPECT_THAT(resp.error().Text(), StartsWith("GET \"" + svc_->URL() + "/away\": "));
      EXPECT_THAT(resp.error().Text(), HasSubstr("\"http\" not supported"));
      EXPECT_FALSE(stream);
      // Both the plain and the streamed request must stop before contacting the target. The first
      // URL is plain http as well and is still served, so the limit concerns redirects only.
      EXPECT_EQ(svc_->Count("/landing"), 0u);
    } else {
      ASSERT_TRUE(resp) << resp.error().Text();
      EXPECT_EQ(resp->Status, 200);
      ASSERT_TRUE(stream) << stream.error().Text();
      EXPECT_EQ((*stream)->Status(), 200);
      EXPECT_EQ(svc_->Count("/landing"), 2u);
    }
  }
}

TEST_F(ClientTest, OnHeadersRunsOnceForTheFinalResponse) {
  int calls = 0;
  Request req;
  req.OnHeaders = [&] { ++calls; };
  ASSERT_TRUE(get("/h", req));
  EXPECT_EQ(calls, 1);

  // Not for a redirect that is followed.
  svc_->Enqueue("/moved", FakeReply::Of(302, "moved").Header("Location", "/h"));
  req.FollowRedirects = true;
  // The request is reused with its callback, so the counter starts again; a call for the 302 as
  // well would make it 2.
  calls = 0;
  auto resp = get("/moved", req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(calls, 1);
}

TEST_F(ClientTest, RedirectsAreNotFollowedForRequestsCarryingCredentials) {
  svc_->SetReply("/old", FakeReply::Of(302, "").Header("Location", "/new"));
  Request req;
  req.FollowRedirects = true;
  auto resp = get("/old", req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(svc_->Count("/new"), 1u);

  // The same request with FollowRedirects still on; the added header alone must turn following
  // off. The caller then sees the 302 itself, and the count for /new stays at the 1 left by the
  // first request.
  req.Headers = {{"Authorization", "Bearer secret"}};
  resp = get("/old", req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Status, 302);
  EXPECT_EQ(svc_->Count("/new"), 1u);

  // Not followed unless asked for.
  resp = get("/old");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Status, 302);
}

TEST_F(ClientTest, EnvironmentProxySettingsAreIgnored) {
  // Nothing listens on this port, so a client that obeyed the variables would have its connection
  // refused and the request would fail.
  std::string proxy = "http://127.0.0.1:" + std::to_string(testing::RefusedPort());
  setenv("http_proxy", proxy.c_str(), 1);
  setenv("HTTP_PROXY", proxy.c_str(), 1);
  setenv("ALL_PROXY", proxy.c_str(), 1);
  auto resp = get("/p");
  // Unset before the assertion, since a failing ASSERT leaves the test at once and the
  // process-wide variables would leak into later tests.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Status, 200);
}

TEST_F(ClientTest, CancelledContextStopsAWaitingRequest) {
  svc_->Enqueue("/slow", FakeReply::Of(200).After(30s));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, c = cancel] {
    // Waits until the service has seen the request, so the cancellation strikes a transfer in
    // flight and not one that has yet to start.
    svc_->WaitForRequests(1, 10s);
    c();
  });
  Request req;
  req.URL = svc_->URL() + "/slow";
  auto resp = client_.Do(ctx, req);
  // Joined before the first assertion: an early return would destroy a joinable thread, which ends
  // the process.
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::kCanceled)) << resp.error().Text();
  EXPECT_THAT(resp.error().Text(), StartsWith("GET \"" + req.URL + "\": "));

  // An already ended context sends nothing.
  size_t before = svc_->Count();
  EXPECT_FALSE(client_.Do(ctx, req));
  EXPECT_EQ(svc_->Count(), before);
}

TEST_F(ClientTest, DeadlinesAndTheClientTimeOutHaveTheirOwnKinds) {
  svc_->SetReply("/slow", FakeReply::Of(200).After(20s));
  // The context's 200 ms run out long before the client's own 60 s and the reply's 20 s, so the
  // error must carry the context's kind.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  Request req;
  req.URL = svc_->URL() + "/slow";
  auto resp = client_.Do(ctx, req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::kDeadlineExceeded)) << resp.error().Text();

  // Now only the client's limit can strike, as the background context has no deadline. WithTimeout
  // returns a separate client, leaving client_ with its own limit.
  auto short_client = client_.WithTimeout(200ms);
  EXPECT_EQ(short_client.Timeout(), 200ms);
  resp = short_client.Do(base::Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), kTimeout)) << resp.error().Text();
  EXPECT_FALSE(base::Is(resp.error(), base::kDeadlineExceeded));
}

TEST(ClientTransport, RefusedConnectionIsATransportError) {
  Client client;
  Request req;
  req.URL = "http://127.0.0.1:" + std::to_string(testing::RefusedPort()) + "/agent/data";
  // A method other than the default shows that the error's prefix is built from the request.
  req.Method = "POST";
  auto resp = client.Do(base::Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Text(), StartsWith("POST \"" + req.URL + "\": "));
}

TEST(ClientTransport, CutOffBodyKeepsTheStatusAndReportsTheBodyError) {
  // Promises 100 bytes and sends 3. As the headers are complete, the status and the partial body
  // survive, and the 97 missing bytes become the body's error.
  auto raw = RawServer::Respond("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
  ASSERT_TRUE(raw);
  Client client;
  Request req;
  req.URL = raw->URL() + "/x";
  auto resp = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Status, 200);
  ASSERT_TRUE(resp->BodyError.has_value());
  EXPECT_EQ(resp->Body, "abc");
}

// The counterpart of the cut-off body: no status line ever arrived, so there is no response to
// return and Do itself fails.
TEST(ClientTransport, ConnectionClosedBeforeAnAnswerIsATransportError) {
  auto raw = RawServer::Respond("");
  Client client;
  Request req;
  req.URL = raw->URL() + "/x";
  EXPECT_FALSE(client.Do(base::Context::Background(), req));
}

TEST(ClientTransport, SpeaksHTTPOverAUnixSocket) {
  testing::TempDir dir;
  std::string path = dir.Path("engine.sock");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the thread and the client do, so the connection attempt cannot come
  // too early.
  ASSERT_EQ(listen(fd, 1), 0);
  std::string request;
  std::thread server([&] {
    int c = accept(fd, nullptr, nullptr);
    char buf[4096];
    // The request may arrive in several reads, so they are gathered until the blank line that ends
    // the headers. A GET without a body has nothing after it.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    // Content-Length counts the JSON's 15 characters and the newline, 16 in all.
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n{\"Version\":\"1\"}\n";
    (void)!write(c, answer.data(), answer.size());
    close(c);
  });
  Client client;
  Request req;
  req.URL = "http://localhost/v1.41/version";
  req.UnixSocket = path;
  auto resp = client.Do(base::Context::Background(), req);
  // The server thread writes to request, so it must have ended before the string is checked below.
  server.join();
  close(fd);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->Body, "{\"Version\":\"1\"}\n");
  EXPECT_THAT(request, StartsWith("GET /v1.41/version HTTP/1.1\r\n"));
}

TEST(Endpoints, PathsBelowTheBaseAddressAndServiceHeaders) {
  EXPECT_EQ(ConfigURL("https://svc.example"), "https://svc.example/agent/config");
  // A path in the base address is kept in front of the endpoint's own.
  EXPECT_EQ(DataURL("https://svc.example/base"), "https://svc.example/base/agent/data");
  EXPECT_EQ(ProcessesURL("https://svc.example"), "https://svc.example/agent/processes");
  // The second argument takes the place of the default /agent/processes path.
  EXPECT_EQ(ProcessesURL("https://svc.example", "/custom"), "https://svc.example/custom");
  EXPECT_EQ(ServiceHeaders("k1", "1.2.3"),
            (HeaderList{{"Authorization", "Bearer k1"}, {"User-Agent", "Stelvarin-Agent/1.2.3"}}));
}

TEST(Gzip, RoundTripsAndRefusesDamagedInput) {
  std::string text(5000, 'a');
  auto gz = Gzip(text, 1);
  ASSERT_TRUE(gz);
  EXPECT_LT(gz->size(), text.size());
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
  EXPECT_EQ(Gunzip(*gz).value_or(""), text);
  // Half a stream must be an error, not a shorter text.
  EXPECT_FALSE(Gunzip(gz->substr(0, gz->size() / 2)));
  // The same data unpacks when no limit is given; here its 5000 decoded bytes exceed the 100
  // allowed.
  EXPECT_FALSE(Gunzip(*gz, 100));
  EXPECT_FALSE(Gunzip("not gzip"));
}

// TLS

class TLSTest : public ::testing::Test {
 protected:
  // The certificates are made once for the whole suite, as every test can share them. They lie in
  // dir_, which therefore has to stay until the last test is done.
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
  void SetUp() override {
    svc_ = FakeService::StartTLS(certs_.ServerCert, certs_.ServerKey);
    ASSERT_TRUE(svc_);
  }

  // Takes the client as an argument because the trust settings under test belong to it, while the
  // server stays the same.
  base::Result<Response> get(const Client& client) {
    Request req;
    req.URL = svc_->URL() + "/agent/config";
    return client.Do(base::Context::Background(), req);
  }

  static testing::TempDir* dir_;
  static testing::TestCerts certs_;
  std::unique_ptr<FakeService> svc_;
};
testing::TempDir* TLSTest::dir_ = nullptr;
testing::TestCerts TLSTest::certs_;

TEST_F(TLSTest, PrivateCAIsAcceptedAndAnotherCARefused) {
  auto good = BuildClientWithTLS(TLSOptions{.SkipVerify = false, .CAFile = certs_.CACert});
  ASSERT_TRUE(good) << good.error().Text();
  auto resp = get(*good);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Status, 200);

  // Building succeeds, since the file holds a proper certificate; that it is the wrong one shows
  // only when a server is contacted.
  auto other = BuildClientWithTLS(TLSOptions{.SkipVerify = false, .CAFile = certs_.OtherCACert});
  ASSERT_TRUE(other);
  EXPECT_FALSE(get(*other));
  // Only the first client's request was recorded: the second gave up during the handshake, before
  // any HTTP was sent.
  EXPECT_EQ(svc_->Count(), 1u);
}

TEST_F(TLSTest, DefaultTrustStoreDoesNotKnowThePrivateCA) { EXPECT_FALSE(get(Client())); }

TEST_F(TLSTest, PlatformRootsAreNotTrustedWhenACAFileIsGiven) {
  // Point the library's default locations at the server's CA: a client that also loaded the
  // platform's roots would now accept the server.
  setenv("SSL_CERT_FILE", certs_.CACert.c_str(), 1);
  // Both variables stay set while the client is built and while it connects, so platform roots
  // would be noticed whichever step loaded them.
  setenv("SSL_CERT_DIR", dir_->path().c_str(), 1);
  auto client = BuildClientWithTLS(TLSOptions{.SkipVerify = false, .CAFile = certs_.OtherCACert});
  ASSERT_TRUE(client);
  auto resp = get(*client);
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  EXPECT_FALSE(resp);
}

TEST_F(TLSTest, SkipVerifyAcceptsAnyCertificate) {
  auto client = BuildClientWithTLS(TLSOptions{.SkipVerify = true, .CAFile = ""});
  ASSERT_TRUE(client);
  auto resp = get(*client);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Status, 200);

  // With both set, verification is off and the CA file must still be usable.
  auto both = BuildClientWithTLS(TLSOptions{.SkipVerify = true, .CAFile = certs_.OtherCACert});
  ASSERT_TRUE(both);
  EXPECT_TRUE(get(*both));
  // A private key file is readable but holds no certificate, so building fails even though nothing
  // would be verified against it.
  auto bad = BuildClientWithTLS(TLSOptions{.SkipVerify = true, .CAFile = certs_.CAKey});
  EXPECT_FALSE(bad);
}

TEST_F(TLSTest, UnusableCAFilesAreRefusedAtStart) {
  testing::TempDir dir;
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {certs_.CAKey, "failed to parse CA certificate from " + certs_.CAKey},
      {dir.WriteFile("text.pem", "no certificate here\n"),
       "failed to parse CA certificate from " + dir.Path("text.pem")},
      {dir.WriteFile("broken.pem",
                     "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       "failed to parse CA certificate from " + dir.Path("broken.pem")},
      {dir.Path("missing.pem"), "failed to read CA certificate " + dir.Path("missing.pem") + ": "},
  };
  for (const auto& c : cases) {
    auto client = BuildClientWithTLS(TLSOptions{.SkipVerify = false, .CAFile = c.path});
    ASSERT_FALSE(client) << c.path;
    // Only the start is compared, because the message for a missing file goes on with the cause of
    // the read failure.
    EXPECT_THAT(client.error().Text(), StartsWith(c.want));
  }
  // A bundle with junk around one good certificate is usable.
  std::string bundle =
      "junk\n" + testing::ReadFileOrEmpty(certs_.CAKey) + testing::ReadFileOrEmpty(certs_.CACert);
  // The text line and the private key block are passed over. The request below proves that the
  // CA's certificate was really loaded, not merely that building succeeded.
  auto client = BuildClientWithTLS(
      TLSOptions{.SkipVerify = false, .CAFile = dir.WriteFile("bundle.pem", bundle)});
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_TRUE(get(*client));
}

TEST_F(TLSTest, HandshakeTimesOutAgainstAServerThatNeverAnswers) {
  auto hung = RawServer::Hang();
  ASSERT_TRUE(hung);
  TransportOptions topts;
  // Far below the 30 s for connecting and the 60 s for the whole request, so this is the limit
  // that strikes first.
  topts.TLSHandshakeTimeout = 300ms;
  auto client = BuildClientWithTLS(TLSOptions{.SkipVerify = false, .CAFile = certs_.CACert}, topts);
  ASSERT_TRUE(client);
  Request req;
  req.URL = hung->URL(true) + "/agent/data";
  auto resp = client->Do(base::Context::Background(), req);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().Text(), HasSubstr("TLS handshake timeout"));
  // The server did accept the connection, so the time ran out in the handshake and not while
  // connecting; a count of 1 also rules out a second attempt.
  EXPECT_EQ(hung->Accepted(), 1u);
}

TEST_F(TLSTest, InitClientReplacesTheSharedClientOnlyOnSuccess) {
  auto err = InitClient(TLSOptions{.SkipVerify = false, .CAFile = certs_.CAKey});
  ASSERT_FALSE(err);
  // The earlier shared client is still in place and does not trust the private CA. This holds only
  // while nothing before it in the same process has installed a client that does.
  EXPECT_FALSE(get(SharedClient()));
  // The replacement is process-wide and is not undone, so whatever runs later in this process gets
  // a shared client that trusts only this CA.
  ASSERT_TRUE(InitClient(TLSOptions{.SkipVerify = false, .CAFile = certs_.CACert}));
  auto resp = get(SharedClient());
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Status, 200);
}

}  // namespace
}  // namespace stelvarin::http
