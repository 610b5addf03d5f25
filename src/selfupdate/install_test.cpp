#include "selfupdate/install.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/file.h"
#include "base/strings.h"
#include "selfupdate/signature.h"
#include "selfupdate/test_material.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::selfupdate {
namespace {

using namespace std::chrono_literals;
using testmaterial::material;
using testmaterial::sign;

// The release bytes at an offset: a cheap deterministic pattern, so a large release never
// needs to be held or stored.
void releaseBytes(uint64_t offset, char* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull;
    out[i] = static_cast<char>(x >> 56);
  }
}

std::string releaseDigest(uint64_t size) {
  base::Sha256Stream h;
  std::string buf(1 << 16, '\0');
  for (uint64_t off = 0; off < size; off += buf.size()) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
    releaseBytes(off, buf.data(), n);
    h.Update(buf.data(), n);
  }
  return base::HexLower(h.Final());
}

// The servers of the whole program: the TLS release server, a TLS mirror and a plain HTTP
// server that redirects may point to.
struct Server {
  testing::TempDir dir;
  testing::TestCerts certs;
  std::unique_ptr<testing::FakeService> svc, mirror, plain;
  Server() {
    auto c = testing::MakeTestCerts(dir.path());
    if (!c) {
      ADD_FAILURE() << c.error().Text();
      return;
    }
    certs = *c;
    svc = testing::FakeService::StartTLS(certs.ServerCert, certs.ServerKey);
    mirror = testing::FakeService::StartTLS(certs.ServerCert, certs.ServerKey);
    plain = testing::FakeService::Start();
  }
};
Server* theServer = nullptr;
Server& server() {
  static Server* s = theServer = new Server();
  return *s;
}

// Stops the servers once the tests are done, before the process exits: a handler still sending
// an answer whose client went away must not run while OpenSSL's exit handlers free its locks.
class StopServers : public ::testing::Environment {
 public:
  void TearDown() override {
    if (theServer == nullptr) return;
    theServer->svc.reset();
    theServer->mirror.reset();
    theServer->plain.reset();
  }
};
[[maybe_unused]] ::testing::Environment* const kStopServers =
    ::testing::AddGlobalTestEnvironment(new StopServers);

std::vector<std::string> lines(const std::string& file) {
  std::string text = testing::ReadFileOrEmpty(file);
  if (text.empty()) return {};
  auto out = base::Split(base::TrimSuffix(text, "\n"), "\n");
  return out;
}

constexpr uint64_t kSmallCap = 1 << 20;

struct Fixture {
  testing::TempDir dir;
  InstallOptions opts;
  std::string daemonDir;
  std::string kernel = "14.1-RELEASE-p3";
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{sink, log::Level::kDebug};

  Fixture() {
    opts.UpdatesDir = dir.Path("db/updates");
    opts.UpdateProgram = "/usr/local/libexec/stelvarin/apply-update";
    opts.Daemon = testing::SourcePath("tests/fakebin/daemon");
    opts.KernelRelease = [this](const base::Context&) -> base::Result<std::string> {
      return kernel;
    };
    opts.TLS = http::TLSOptions{false, server().certs.CACert};
    opts.MaxReleaseBytes = kSmallCap;
    opts.ReplacementWait = 50ms;
    daemonDir = dir.Path("daemon");
    mkdir(daemonDir.c_str(), 0700);
    setenv("FAKE_DAEMON_DIR", daemonDir.c_str(), 1);
  }
  std::string releaseFile(const std::string& version = "3.9.0") const {
    return opts.UpdatesDir + "/stelvarin-agent-" + version + ".pkg";
  }
  std::vector<std::string> daemonCalls() const { return lines(daemonDir + "/calls"); }
};

// A target for a release of size bytes served at path, signed by key for the artifact os.
Target signedTarget(const std::string& path, uint64_t size, const testing::SigningKey& key,
                    const std::string& os = "freebsd14", const std::string& version = "3.9.0") {
  std::string digest = releaseDigest(size);
  Target t;
  t.Version = version;
  t.Current = "3.8.0";
  t.URL = server().svc->URL() + path;
  t.SHA256 = digest;
  t.Signature = sign(key, releaseStatement(version, os, "pkg", "amd64", digest));
  t.Certificate = key.CertBase64;
  return t;
}

std::string stillRunning(const std::string& wait) {
  return "still running 3.8.0 " + wait +
         " after starting the upgrade to 3.9.0; see /var/log/messages (stelvarin-update)";
}

TEST(ApplyUpdate, Table) {
  const auto& m = material();
  ASSERT_NE(server().svc, nullptr);
  const uint64_t size = 200000;
  const std::string digest = releaseDigest(size);
  server().svc->SetReply("/release.pkg", testing::FakeReply::Stream(size, releaseBytes));
  server().svc->SetReply("/moved",
                         testing::FakeReply::Of(302, "").Header("Location", "/release.pkg"));
  server().svc->SetReply("/missing", testing::FakeReply::Of(404, "not here"));
  const std::vector<std::string> pins{m.Ed25519.KeyPin};
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));

  struct Row {
    std::string name;
    std::function<void(Target&, Fixture&)> change;
    std::string want;
    bool started;  // the daemon ran and the release file stayed
    size_t requests = 1;
  };
  const std::vector<Row> rows = {
      {"offered digest matches", [](Target&, Fixture&) {}, stillRunning("50ms"), true},
      {"upper-case digest", [&](Target& t, Fixture&) { t.SHA256 = upper; }, stillRunning("50ms"),
       true},
      // The signature is judged over what the offer offers before the download: an offer that
      // does not carry its digest, or that its signature does not cover as it stands, makes no
      // request.
      {"no digest offered", [](Target& t, Fixture&) { t.SHA256.clear(); },
       "the release offer carries no sha256", false, 0},
      {"offered digest not the signed one",
       [](Target& t, Fixture&) { t.SHA256 = std::string(64, 'a'); },
       "release signature rejected: signature does not match the release", false, 0},
      {"offered version not the signed one", [](Target& t, Fixture&) { t.Version = "3.9.1"; },
       "release signature rejected: signature does not match the release", false, 0},
      {"signed for another artifact",
       [&](Target& t, Fixture&) {
         t.Signature =
             sign(m.Ed25519, releaseStatement("3.9.0", "freebsd13", "pkg", "amd64", digest));
       },
       "release signature rejected: signature does not match the release", false, 0},
      // A signed digest that the download does not have: the file is refused.
      {"download differs from the signed digest",
       [&](Target& t, Fixture&) {
         t.SHA256 = std::string(64, 'a');
         t.Signature = sign(m.Ed25519, releaseStatement("3.9.0", "freebsd14", "pkg", "amd64",
                                                        std::string(64, 'a')));
       },
       "release digest mismatch: got " + digest + ", expected " + std::string(64, 'a'), false},
      // The signer is judged before the download: no request is made.
      {"unsigned", [](Target& t, Fixture&) { t.Signature.clear(); },
       "release signature rejected: the release carries no signature", false, 0},
      {"unpinned",
       [&](Target& t, Fixture&) {
         t.Certificate = m.P256.CertBase64;
         t.Signature = sign(m.P256, releaseStatement("3.9.0", "freebsd14", "pkg", "amd64", digest));
       },
       "release signature rejected: release signed by a key that is not pinned (" + m.P256.KeyPin +
           ")",
       false, 0},
      {"signature not base64", [](Target& t, Fixture&) { t.Signature = "not base64!"; },
       "release signature rejected: signature is not base64: illegal base64 data at input byte 3",
       false, 0},
      {"tampered",
       [&](Target& t, Fixture&) {
         t.Signature = sign(m.Ed25519, releaseStatement("3.9.0", "freebsd14", "pkg", "amd64",
                                                        std::string(64, '0')));
       },
       "release signature rejected: signature does not match the release", false, 0},
      {"404", [](Target& t, Fixture&) { t.URL = server().svc->URL() + "/missing"; },
       "download: status 404", false},
      {"redirect followed", [](Target& t, Fixture&) { t.URL = server().svc->URL() + "/moved"; },
       stillRunning("50ms"), true, 2},
      {"stale release file",
       [](Target&, Fixture& f) {
         ASSERT_TRUE(base::MkdirAll(f.opts.UpdatesDir, 0700));
         FILE* stale = fopen(f.releaseFile().c_str(), "w");
         ASSERT_NE(stale, nullptr);
         fputs("left from an earlier attempt", stale);
         fclose(stale);
       },
       stillRunning("50ms"), true},
      {"15.0-CURRENT",
       [&](Target& t, Fixture& f) {
         f.kernel = "15.0-CURRENT";
         t.Signature =
             sign(m.Ed25519, releaseStatement("3.9.0", "freebsd15", "pkg", "amd64", digest));
       },
       stillRunning("50ms"), true},
      {"kernel release without a dot", [](Target&, Fixture& f) { f.kernel = "CURRENT"; },
       "unrecognized FreeBSD release \"CURRENT\"", false, 0},
      {"kernel release unreadable",
       [](Target&, Fixture& f) {
         f.opts.KernelRelease = [](const base::Context&) -> base::Result<std::string> {
           return base::Fail("uname: not permitted");
         };
       },
       "read FreeBSD release: uname: not permitted", false, 0},
      {"daemon fails",
       [](Target&, Fixture& f) {
         FILE* rc = fopen((f.daemonDir + "/rc").c_str(), "w");
         fputs("1\n", rc);
         fclose(rc);
         FILE* out = fopen((f.daemonDir + "/errors").c_str(), "w");
         fputs("daemon: cannot fork\n", out);
         fclose(out);
       },
       "start /usr/local/libexec/stelvarin/apply-update: exit status 1 (daemon: cannot fork)",
       false},
      {"release at the cap",
       [](Target& t, Fixture& f) {
         f.opts.MaxReleaseBytes = 200000;
         (void)t;
       },
       "release exceeded 200000 bytes", false},
      {"release one byte below the cap",
       [](Target&, Fixture& f) { f.opts.MaxReleaseBytes = 200001; }, stillRunning("50ms"), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    Target t = signedTarget("/release.pkg", size, m.Ed25519);
    r.change(t, f);
    server().svc->ClearRequests();
    auto st = applyUpdate(base::Context::Background(), t, pins, f.logger, f.opts);
    EXPECT_EQ(st ? std::string() : st.error().Text(), r.want);
    EXPECT_EQ(server().svc->Count(), r.requests);
    struct stat sb {};
    bool kept = ::stat(f.releaseFile().c_str(), &sb) == 0;
    EXPECT_EQ(kept, r.started);
    if (r.started) {
      EXPECT_EQ(sb.st_mode & 07777, 0600u);
      EXPECT_EQ(static_cast<uint64_t>(sb.st_size), size);
      EXPECT_EQ(f.daemonCalls(),
                (std::vector<std::string>{"-f /usr/local/libexec/stelvarin/apply-update " +
                                          f.releaseFile() + " 3.9.0"}));
      EXPECT_EQ(f.sink->WithMsg("agent release verified").at(0)["artifact"],
                r.name == "15.0-CURRENT" ? "freebsd15/pkg/amd64" : "freebsd14/pkg/amd64");
      EXPECT_EQ(f.sink->WithMsg("package install started").size(), 1u);
    } else if (r.name != "daemon fails") {
      EXPECT_TRUE(f.daemonCalls().empty());
    }
  }
}

TEST(ApplyUpdate, RedirectsAreFollowedOnlyToHTTPS) {
  const auto& m = material();
  ASSERT_NE(server().svc, nullptr);
  ASSERT_NE(server().mirror, nullptr);
  ASSERT_NE(server().plain, nullptr);
  const uint64_t size = 1000;
  server().mirror->SetReply("/mirrored.pkg", testing::FakeReply::Stream(size, releaseBytes));
  server().plain->SetReply("/plain.pkg", testing::FakeReply::Stream(size, releaseBytes));
  server().svc->SetReply("/to-mirror",
                         testing::FakeReply::Of(302, "moved")
                             .Header("Location", server().mirror->URL() + "/mirrored.pkg"));
  server().svc->SetReply("/to-plain",
                         testing::FakeReply::Of(302, "moved")
                             .Header("Location", server().plain->URL() + "/plain.pkg"));
  {
    Fixture f;
    Target t = signedTarget("/to-plain", size, m.Ed25519);
    server().plain->ClearRequests();
    auto st = applyUpdate(base::Context::Background(), t, {m.Ed25519.KeyPin}, f.logger, f.opts);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("download: GET \"" + t.URL + "\": "))
        << st.error().Text();
    EXPECT_EQ(server().plain->Count(), 0u);
    EXPECT_FALSE(base::PathExists(f.releaseFile()));
    EXPECT_TRUE(f.daemonCalls().empty());
  }
  {
    Fixture f;
    Target t = signedTarget("/to-mirror", size, m.Ed25519);
    server().mirror->ClearRequests();
    auto st = applyUpdate(base::Context::Background(), t, {m.Ed25519.KeyPin}, f.logger, f.opts);
    EXPECT_EQ(st ? std::string() : st.error().Text(), stillRunning("50ms"));
    EXPECT_EQ(server().mirror->Count("/mirrored.pkg"), 1u);
    EXPECT_EQ(testing::ReadFileOrEmpty(f.releaseFile()).size(), size);
  }
}

TEST(ApplyUpdate, CloseEndsTheWaitWithoutError) {
  const auto& m = material();
  ASSERT_NE(server().svc, nullptr);
  server().svc->SetReply("/close.pkg", testing::FakeReply::Stream(1000, releaseBytes));
  Fixture f;
  f.opts.ReplacementWait = 15min;
  Target t = signedTarget("/close.pkg", 1000, m.Ed25519);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto done = std::async(std::launch::async,
                         [&] { return applyUpdate(ctx, t, {m.Ed25519.KeyPin}, f.logger, f.opts); });
  for (int i = 0; i < 2000 && f.sink->WithMsg("package install started").empty(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  cancel();
  auto st = done.get();
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(testing::ReadFileOrEmpty(f.releaseFile()).size() == 1000);
}

TEST(ApplyUpdate, TheTaskLimitEndsTheWaitAsAFailure) {
  const auto& m = material();
  ASSERT_NE(server().svc, nullptr);
  server().svc->SetReply("/limit.pkg", testing::FakeReply::Stream(1000, releaseBytes));
  Fixture f;
  f.opts.ReplacementWait = 15min;
  Target t = signedTarget("/limit.pkg", 1000, m.Ed25519);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1500ms);
  auto st = applyUpdate(ctx, t, {m.Ed25519.KeyPin}, f.logger, f.opts);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("still running 3.8.0 ")) << st.error().Text();
  EXPECT_TRUE(st.error().Text().ends_with(
      " after starting the upgrade to 3.9.0; see /var/log/messages (stelvarin-update)"));
  EXPECT_EQ(st.error().Text().find(" 15m0s "), std::string::npos);
}

TEST(ApplyUpdate, CancellationMidDownloadRemovesTheFile) {
  const auto& m = material();
  ASSERT_NE(server().svc, nullptr);
  server().svc->SetReply("/slow.pkg", testing::FakeReply::Stream(800000, releaseBytes, 100ms));
  Fixture f;
  Target t = signedTarget("/slow.pkg", 800000, m.Ed25519);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread stopper([&, c = cancel] {
    for (int i = 0; i < 2000 && !testing::ReadFileOrEmpty(f.releaseFile()).size(); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    c();
  });
  auto st = applyUpdate(ctx, t, {m.Ed25519.KeyPin}, f.logger, f.opts);
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("download release: GET ")) << st.error().Text();
  EXPECT_TRUE(st.error().Text().ends_with("context canceled")) << st.error().Text();
  EXPECT_FALSE(base::PathExists(f.releaseFile()));
  EXPECT_TRUE(f.daemonCalls().empty());
}

// Whoever can place an offer cannot make the agent fetch a release without a pinned key: the
// refusal comes before any request reaches the release server.
TEST(ApplyUpdate, AnUnpinnedSignerIsRefusedBeforeTheDownload) {
  const auto& m = material();
  ASSERT_NE(server().svc, nullptr);
  constexpr uint64_t kLarge = 268435455;
  server().svc->SetReply("/large.pkg", testing::FakeReply::Stream(kLarge, releaseBytes));
  Fixture f;
  f.opts.MaxReleaseBytes = InstallOptions{}.MaxReleaseBytes;
  Target t = signedTarget("/large.pkg", 0, m.P256);  // the statement does not matter
  server().svc->ClearRequests();
  auto st = applyUpdate(base::Context::Background(), t, {m.Ed25519.KeyPin}, f.logger, f.opts);
  EXPECT_EQ(st ? std::string() : st.error().Text(),
            "release signature rejected: release signed by a key that is not pinned (" +
                m.P256.KeyPin + ")");
  EXPECT_EQ(server().svc->Count(), 0u);
  EXPECT_TRUE(f.sink->WithMsg("downloading agent release").empty());
  EXPECT_FALSE(base::PathExists(f.releaseFile()));
}

// A transfer that runs out of time after the headers is a failed download, not a failed write.
TEST(ApplyUpdate, ADownloadThatTimesOutFailsAsADownload) {
  const auto& m = material();
  ASSERT_NE(server().svc, nullptr);
  server().svc->SetReply("/crawl.pkg", testing::FakeReply::Stream(800000, releaseBytes, 100ms));
  Fixture f;
  f.opts.DownloadLimit = 400ms;
  Target t = signedTarget("/crawl.pkg", 800000, m.Ed25519);
  auto st = applyUpdate(base::Context::Background(), t, {m.Ed25519.KeyPin}, f.logger, f.opts);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("download release: GET \"" + t.URL + "\": "))
      << st.error().Text();
  EXPECT_NE(st.error().Text().find("timed out"), std::string::npos) << st.error().Text();
  EXPECT_FALSE(base::PathExists(f.releaseFile()));
  EXPECT_TRUE(f.daemonCalls().empty());
}

TEST(ApplyUpdate, ThePasswordOfAMirrorURLIsNeverShown) {
  const auto& m = material();
  Fixture f;
  Target t = signedTarget("/x", 10, m.Ed25519);
  t.URL = "https://mirror:s3cret@127.0.0.1:" + std::to_string(testing::RefusedPort()) + "/r.pkg";
  auto st = applyUpdate(base::Context::Background(), t, {m.Ed25519.KeyPin}, f.logger, f.opts);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("download: GET \"https://mirror:xxxxx@127.0.0.1:"))
      << st.error().Text();
  EXPECT_EQ(st.error().Text().find("s3cret"), std::string::npos);
  auto lines = f.sink->WithMsg("downloading agent release");
  ASSERT_EQ(lines.size(), 1u);
  std::string shown = t.URL;
  shown.replace(shown.find("s3cret"), 6, "xxxxx");
  EXPECT_EQ(lines[0]["url"], shown);
}

TEST(ApplyUpdate, ProxiesComeFromTheEnvironment) {
  const auto& m = material();
  ASSERT_NE(server().svc, nullptr);
  server().svc->SetReply("/proxied.pkg", testing::FakeReply::Stream(1000, releaseBytes));
  auto proxy = testing::RawServer::Respond("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  setenv("https_proxy", proxy->URL().c_str(), 1);
  unsetenv("no_proxy");
  {
    Fixture f;
    Target t = signedTarget("/proxied.pkg", 1000, m.Ed25519);
    auto st = applyUpdate(base::Context::Background(), t, {m.Ed25519.KeyPin}, f.logger, f.opts);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with("download: ")) << st.error().Text();
    auto got = proxy->Received();
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got[0].starts_with("CONNECT 127.0.0.1:" + std::to_string(server().svc->Port())))
        << got[0];
  }
  setenv("no_proxy", "127.0.0.1", 1);
  {
    Fixture f;
    Target t = signedTarget("/proxied.pkg", 1000, m.Ed25519);
    auto st = applyUpdate(base::Context::Background(), t, {m.Ed25519.KeyPin}, f.logger, f.opts);
    EXPECT_EQ(st ? std::string() : st.error().Text(), stillRunning("50ms"));
  }
  unsetenv("https_proxy");
  unsetenv("no_proxy");
}

TEST(ApplyUpdate, TheRealCapRefusesA256MiBRelease) {
  const auto& m = material();
  ASSERT_NE(server().svc, nullptr);
  constexpr uint64_t kCap = 268435456;
  {
    // The release just under the cap is written out whole; a disk without room for it makes
    // the download fail for a reason this test is not about.
    Fixture probe;
    struct statvfs fs {};
    if (::statvfs(probe.dir.Path("").c_str(), &fs) == 0 &&
        uint64_t(fs.f_bavail) * fs.f_frsize < 2 * kCap)
      GTEST_SKIP() << "needs 512 MiB free beside the test's temporary directory, "
                   << uint64_t(fs.f_bavail) * fs.f_frsize / (1 << 20) << " MiB free";
  }
  for (uint64_t size : {kCap - 1, kCap}) {
    SCOPED_TRACE(size);
    std::string path = "/big-" + std::to_string(size) + ".pkg";
    server().svc->SetReply(path, testing::FakeReply::Stream(size, releaseBytes));
    Fixture f;
    f.opts.MaxReleaseBytes = InstallOptions{}.MaxReleaseBytes;
    // The release at the cap is refused while it arrives, before its digest is taken: any
    // signed digest does.
    Target t = signedTarget(path, size == kCap ? 1 : size, m.Ed25519);
    auto st = applyUpdate(base::Context::Background(), t, {m.Ed25519.KeyPin}, f.logger, f.opts);
    EXPECT_EQ(st ? std::string() : st.error().Text(),
              size == kCap ? "release exceeded 268435456 bytes" : stillRunning("50ms"));
  }
}

TEST(RootOnly, RefusesLinksSharedAndForeignDirectories) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own and chown the directories";
  testing::TempDir d;
  std::string good = d.Path("good"), open = d.Path("open"), foreign = d.Path("foreign"),
              link = d.Path("link");
  mkdir(good.c_str(), 0700);
  mkdir(open.c_str(), 0700);
  chmod(open.c_str(), 0770);
  mkdir(foreign.c_str(), 0700);
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  EXPECT_TRUE(rootOnly(good));
  EXPECT_EQ(rootOnly(open).error().Text(), "update directory " + open + " is writable by others");
  EXPECT_EQ(rootOnly(foreign).error().Text(),
            "update directory " + foreign + " is not owned by root");
  EXPECT_EQ(rootOnly(link).error().Text(), "update directory " + link + " is not a directory");
  EXPECT_EQ(rootOnly(d.Path("none")).error().Text(),
            "update directory: lstat " + d.Path("none") + ": No such file or directory");

  // applyUpdate refuses before anything is downloaded.
  Fixture f;
  f.opts.UpdatesDir = open;
  auto st = applyUpdate(base::Context::Background(),
                        Target{"3.9.0", "3.8.0", "https://x/", "", "s", "c"}, {}, f.logger, f.opts);
  EXPECT_EQ(st.error().Text(), "update directory " + open + " is writable by others");
  EXPECT_TRUE(f.sink->WithMsg("downloading agent release").empty());
}

TEST(ReleaseArtifact, Table) {
  EXPECT_EQ(releaseArtifact("14.1-RELEASE-p3")->Joined(), "freebsd14/pkg/amd64");
  EXPECT_EQ(releaseArtifact("15.0-CURRENT")->Joined(), "freebsd15/pkg/amd64");
  EXPECT_EQ(releaseArtifact("CURRENT").error().Text(), "unrecognized FreeBSD release \"CURRENT\"");
  EXPECT_EQ(releaseArtifact(".1").error().Text(), "unrecognized FreeBSD release \".1\"");
}

}  // namespace
}  // namespace stelvarin::selfupdate
