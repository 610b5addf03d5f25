#include "http/content_coding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>

#include "http/client.h"
#include "http/gzip.h"
#include "tests/support/fake_service.h"
#include "tests/support/gzip_bomb.h"
#include "tests/support/heap_peak.h"

namespace stelvarin::http {
namespace {

using stelvarin::testing::FakeService;
using stelvarin::testing::RawServer;
using ::testing::HasSubstr;

// Deflate data: zlib-wrapped (HTTP's "deflate") or raw, as some servers send it.
std::string deflated(std::string_view in, bool raw) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, raw ? -15 : 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

std::string gzipped(std::string_view in) {
  auto gz = Gzip(in);
  return gz ? *gz : std::string();
}

// Reads a streamed answer to its end; the body, or the error that ended it in err.
std::string readStream(StreamedResponse& resp, std::string* err) {
  std::string out;
  char buf[8192];
  while (true) {
    auto n = resp.Read(buf, sizeof buf);
    if (!n) {
      *err = n.error().Text();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

struct CodingCase {
  const char* name;
  std::string encoding;  // the Content-Encoding header, none when empty
  std::string body;      // as sent
  std::string error;     // a part of the body's error; empty: the body reads as kDoc
};

const std::string kDoc =
    R"({"success":true,"data":{"config_rev":"r1","pad":")" + std::string(3000, 'x') + R"("}})";

std::vector<CodingCase> codingCases() {
  const std::string gz = gzipped(kDoc);
  return {
      {"plain", "", kDoc, ""},
      {"identity", "identity", kDoc, ""},
      {"gzip", "gzip", gz, ""},
      {"gzip in capitals", "GZIP", gz, ""},
      {"x-gzip", "x-gzip", gz, ""},
      {"deflate in zlib", "deflate", deflated(kDoc, false), ""},
      {"raw deflate", "deflate", deflated(kDoc, true), ""},
      {"br", "br", std::string("\x1b\x03\x00\xf8\xa5\x40\x02", 7),
       "unsupported Content-Encoding \"br\""},
      {"zstd", "zstd", testing::ZstdBomb("", ' ', 1 << 20),
       "unsupported Content-Encoding \"zstd\""},
      {"two codings", "gzip, gzip", gzipped(gz), "unsupported Content-Encoding \"gzip, gzip\""},
      {"damaged gzip", "gzip", gz.substr(0, 10) + std::string(40, '\x55'),
       "invalid compressed body"},
      {"gzip cut short", "gzip", gz.substr(0, gz.size() / 2), "compressed body ended early"},
  };
}

std::string rawAnswer(const CodingCase& c) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  if (!c.encoding.empty()) head += "Content-Encoding: " + c.encoding + "\r\n";
  return head + "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
}

// Every request asks for what the client's own reader inflates, and an answer in any other
// coding fails on its body, with the status kept.
TEST(ContentCoding, OnlyGzipAndDeflateAreAskedForAndInflated) {
  Client client;
  for (const CodingCase& c : codingCases()) {
    SCOPED_TRACE(c.name);
    auto raw = RawServer::Respond(rawAnswer(c));
    Request req;
    req.URL = raw->URL() + "/x";
    auto resp = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->Status, 200);
    if (c.error.empty()) {
      EXPECT_FALSE(resp->BodyError) << resp->BodyError->Text();
      EXPECT_EQ(resp->Body, kDoc);
    } else {
      ASSERT_TRUE(resp->BodyError);
      EXPECT_THAT(resp->BodyError->Text(), HasSubstr(c.error));
      EXPECT_THAT(resp->BodyError->Text(), HasSubstr("GET \"" + req.URL + "\": "));
    }

    auto stream = client.DoStream(base::Context::Background(), req);
    ASSERT_TRUE(stream) << stream.error().Text();
    std::string err;
    std::string body = readStream(**stream, &err);
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(body, kDoc);
    } else {
      EXPECT_THAT(err, HasSubstr(c.error));
    }

    auto sent = raw->Received();
    ASSERT_EQ(sent.size(), 2u);
    for (const std::string& s : sent) {
      EXPECT_THAT(s, HasSubstr("\r\nAccept-Encoding: gzip, deflate\r\n"));
    }
  }
}

// Fed a byte at a time and given a byte of room at a time, the decoder still finds the deflate
// wrapper, hands out every byte and knows the stream's end.
TEST(ContentCoding, TheDecoderWorksInThePiecesItIsGiven) {
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "zlib");
    const std::string in = deflated(kDoc, raw);
    internal::bodyDecoder d;
    ASSERT_TRUE(d.start({{"Content-Encoding", "deflate"}}, "GET x"));
    std::string out;
    for (char c : in) {
      ASSERT_TRUE(d.drained());
      d.feed(std::string_view(&c, 1));
      while (!d.drained()) {
        char b;
        auto n = d.inflate(&b, 1);
        ASSERT_TRUE(n) << n.error().Text();
        if (*n == 0) break;
        out += b;
      }
    }
    EXPECT_EQ(out, kDoc);
    EXPECT_TRUE(d.finish());
  }
}

// Bombs of a gibibyte in every coding a server may send: the two codings asked for are cut at
// the body's cap, counted on inflated bytes, whole and streamed; the others fail before a byte
// is inflated. Neither costs the memory of what the body would inflate to.
TEST(ContentCoding, BombsEndAtTheCapOrTheCodingWithoutTheMemory) {
  constexpr size_t kCap = size_t{16} << 20;
  auto svc = FakeService::Start();
  Client client;
  for (std::string coding : {"gzip", "deflate", "br", "zstd"}) {
    SCOPED_TRACE(coding);
    auto body =
        std::make_shared<const std::string>(testing::Bomb(coding, "", "\n", uint64_t{1} << 30));
    const bool asked = coding == "gzip" || coding == "deflate";
    svc->SetReply("/bomb", testing::EncodedReply(body, coding));
    Request req;
    req.URL = svc->URL() + "/bomb";
    req.MaxResponseBytes = kCap;
    testing::MemoryPeak peak;
    if (!peak.Available()) GTEST_SKIP() << testing::MemoryPeak::kUnavailable;
    {
      auto resp = client.Do(base::Context::Background(), req);
      ASSERT_TRUE(resp) << resp.error().Text();
      if (asked) {
        EXPECT_FALSE(resp->BodyError) << resp->BodyError->Text();
        EXPECT_TRUE(resp->Truncated);
        EXPECT_EQ(resp->Body.size(), kCap);
        EXPECT_LE(resp->Body.capacity(), kCap);
      } else {
        ASSERT_TRUE(resp->BodyError);
        EXPECT_THAT(resp->BodyError->Text(), HasSubstr("unsupported Content-Encoding"));
        EXPECT_EQ(resp->Body, "");
      }
    }
    {
      auto stream = client.DoStream(base::Context::Background(), req);
      ASSERT_TRUE(stream) << stream.error().Text();
      std::string err;
      size_t total = 0;
      char buf[64 * 1024];
      while (true) {
        auto n = (*stream)->Read(buf, sizeof buf);
        if (!n) {
          err = n.error().Text();
          break;
        }
        if (*n == 0) break;
        total += *n;
      }
      if (asked) {
        EXPECT_EQ(err, "");
        EXPECT_EQ(total, kCap);
        EXPECT_TRUE((*stream)->Truncated());
      } else {
        EXPECT_THAT(err, HasSubstr("unsupported Content-Encoding"));
        EXPECT_EQ(total, 0u);
      }
    }
    EXPECT_LT(peak.GrowthKiB(), 64 * 1024) << peak.What();
  }
}

// A body grows to its cap and no further: from its announced length when it comes as it stands,
// else in steps that stop at the cap (one byte past a power of two does not double the room).
TEST(ContentCoding, ABodyNeverHoldsMoreRoomThanItsCap) {
  const size_t cap = (size_t{4} << 20) + 1;
  const std::string doc(size_t{4} << 20, 'a');
  auto svc = FakeService::Start();
  Client client;
  struct Case {
    const char* name;
    testing::FakeReply reply;
    size_t want;
  } cases[] = {
      {"sized", testing::FakeReply::Of(200, doc).Type("application/octet-stream"), doc.size()},
      {"gzip", testing::GzipReply(std::make_shared<const std::string>(gzipped(doc + "b"))), cap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc->SetReply("/b", c.reply);
    Request req;
    req.URL = svc->URL() + "/b";
    req.MaxResponseBytes = cap;
    auto resp = client.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->Body.size(), c.want);
    EXPECT_LE(resp->Body.capacity(), cap);
  }
}

}  // namespace
}  // namespace stelvarin::http
