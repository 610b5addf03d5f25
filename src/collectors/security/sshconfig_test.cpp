#include "collectors/security/sshconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "collectors/security/test_util.h"
#include "tests/support/manual_clock.h"

namespace stelvarin::collectors::security {
namespace {

using namespace std::chrono_literals;
using testutil::names;
using testutil::value;
namespace fs = std::filesystem;

class SSHConfigTest : public ::testing::Test {
 protected:
  // Files and directories the test makes belong to whoever runs it, and none is writable by
  // group or others unless a test makes it so.
  void SetUp() override {
    oldMask_ = ::umask(022);
    limits_.owner = ::geteuid();
  }
  void TearDown() override { ::umask(oldMask_); }

  std::string mainPath() const { return dir_.Path("etc/ssh/sshd_config"); }
  std::string writeMain(const std::string& text) {
    return dir_.WriteFile("etc/ssh/sshd_config", text);
  }
  std::string write(const std::string& rel, const std::string& text) {
    return dir_.WriteFile("etc/ssh/" + rel, text);
  }

  sshdPosture parse() {
    auto p = parseSSHDConfig(mainPath(), log::Logger(sink_, log::Level::kDebug), limits_);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : sshdPosture{};
  }

  std::shared_ptr<SSHConfigCollector> make() {
    return NewSSHConfigCollector(
        "ssh-host",
        {WithSSHConfigLogger(log::Logger(sink_, log::Level::kDebug)),
         WithSSHConfigRoot(dir_.path()), WithSSHConfigClock(clock_), WithSSHConfigLimits(limits_)});
  }
  std::vector<metrics::Metric> collect(SSHConfigCollector& c) {
    auto r = c.Collect(base::Context::Background());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : std::vector<metrics::Metric>{};
  }

  testing::TempDir dir_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  stelvarin::testing::ManualClock clock_{base::FromUnixSeconds(1797361200)};
  sshdAuditLimits limits_;
  mode_t oldMask_ = 022;
};

TEST(SplitDirective, BlanksTabsAndEquals) {
  using P = std::optional<std::pair<std::string_view, std::string_view>>;
  EXPECT_EQ(splitDirective("Port 2222"), (P{{"Port", "2222"}}));
  EXPECT_EQ(splitDirective("Port=2222"), (P{{"Port", "2222"}}));
  EXPECT_EQ(splitDirective("Port = 2222"), (P{{"Port", "2222"}}));
  EXPECT_EQ(splitDirective("Port\t\t2222 "), (P{{"Port", "2222"}}));
  EXPECT_EQ(splitDirective("Ciphers a, b"), (P{{"Ciphers", "a, b"}}));
  EXPECT_EQ(splitDirective("Port ="), (P{{"Port", ""}}));
  EXPECT_EQ(splitDirective("Port"), std::nullopt);
  EXPECT_EQ(splitDirective("=Port 1"), std::nullopt);
  EXPECT_EQ(splitDirective(" Port 1"), std::nullopt);
}

TEST(SSHValues, YesAndRootLogin) {
  for (std::string v : {"yes", "YES", " on ", "1", "true"}) EXPECT_TRUE(isYes(v)) << v;
  for (std::string v : {"no", "", "y", "2", "off"}) EXPECT_FALSE(isYes(v)) << v;
  for (std::string v :
       {"no", "NO", "without-password", "prohibit-password", "forced-commands-only"}) {
    EXPECT_FALSE(isPermitRootInsecure(v)) << v;
  }
  for (std::string v : {"yes", "maybe", ""}) EXPECT_TRUE(isPermitRootInsecure(v)) << v;
  EXPECT_EQ(splitAlgoList("a, b,,c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(splitAlgoList(" , ").empty());
}

TEST_F(SSHConfigTest, DirectivesOfTheMainFile) {
  struct Case {
    std::string text;
    std::function<void(const sshdPosture&)> check;
  } cases[] = {
      {"",
       [](const sshdPosture& p) {
         EXPECT_TRUE(p.permitRoot);
         EXPECT_TRUE(p.passwordAuth);
         EXPECT_FALSE(p.protocolV1);
         EXPECT_FALSE(p.x11Forwarding);
         EXPECT_FALSE(p.emptyPasswords);
         EXPECT_EQ(p.port, "22");
       }},
      {"PermitRootLogin prohibit-password\n",
       [](const sshdPosture& p) { EXPECT_FALSE(p.permitRoot); }},
      {"PermitRootLogin yes\n", [](const sshdPosture& p) { EXPECT_TRUE(p.permitRoot); }},
      {"PermitRootLogin sometimes\n", [](const sshdPosture& p) { EXPECT_TRUE(p.permitRoot); }},
      {"permitrootlogin NO\n", [](const sshdPosture& p) { EXPECT_FALSE(p.permitRoot); }},
      {"PermitRootLogin yes\nPermitRootLogin no\n",
       [](const sshdPosture& p) { EXPECT_TRUE(p.permitRoot); }},
      // A line without a value is no directive, so the next one still counts.
      {"PermitRootLogin\nPermitRootLogin no\n",
       [](const sshdPosture& p) { EXPECT_FALSE(p.permitRoot); }},
      {"#PermitRootLogin no\n  # PasswordAuthentication no\n",
       [](const sshdPosture& p) {
         EXPECT_TRUE(p.permitRoot);
         EXPECT_TRUE(p.passwordAuth);
       }},
      {"Protocol 2,1\n", [](const sshdPosture& p) { EXPECT_TRUE(p.protocolV1); }},
      {"Protocol 2\n", [](const sshdPosture& p) { EXPECT_FALSE(p.protocolV1); }},
      {"Port 2222 # the admin port\n", [](const sshdPosture& p) { EXPECT_EQ(p.port, "2222"); }},
      {"Port=2222\n", [](const sshdPosture& p) { EXPECT_EQ(p.port, "2222"); }},
      {"Port = 2222\n", [](const sshdPosture& p) { EXPECT_EQ(p.port, "2222"); }},
      {"Port\t2222\r\n", [](const sshdPosture& p) { EXPECT_EQ(p.port, "2222"); }},
      {"Port abc\n", [](const sshdPosture& p) { EXPECT_EQ(p.port, "abc"); }},
      {"KexAlgorithms a, b,,c\n",
       [](const sshdPosture& p) { EXPECT_EQ(p.kexAlgorithms, "a, b,,c"); }},
      {"X11Forwarding yes#not a comment\nPermitEmptyPasswords yes\n",
       [](const sshdPosture& p) {
         EXPECT_FALSE(p.x11Forwarding);
         EXPECT_TRUE(p.emptyPasswords);
       }},
      {"Ciphers aes256-gcm@openssh.com,chacha20-poly1305@openssh.com\nMACs hmac-sha2-512\n",
       [](const sshdPosture& p) {
         EXPECT_EQ(p.ciphers, "aes256-gcm@openssh.com,chacha20-poly1305@openssh.com");
         EXPECT_EQ(p.macs, "hmac-sha2-512");
       }},
      // Arguments as sshd splits them: quotes group and are removed, a "#" that begins an
      // argument ends the line.
      {"PasswordAuthentication \"yes\"\nPasswordAuthentication no\nX11Forwarding \"yes\"\n",
       [](const sshdPosture& p) {
         EXPECT_TRUE(p.passwordAuth);
         EXPECT_TRUE(p.x11Forwarding);
       }},
      {"PermitRootLogin \"no\"\n", [](const sshdPosture& p) { EXPECT_FALSE(p.permitRoot); }},
      {"PermitEmptyPasswords 'yes'\n", [](const sshdPosture& p) { EXPECT_TRUE(p.emptyPasswords); }},
      {"Port 2222\t# comment\n", [](const sshdPosture& p) { EXPECT_EQ(p.port, "2222"); }},
      {"Port 2222\t#comment\n", [](const sshdPosture& p) { EXPECT_EQ(p.port, "2222"); }},
      {"MACs \"a b\" c\\ d \\\"e\\\" #f\n",
       [](const sshdPosture& p) { EXPECT_EQ(p.macs, "a b c d \"e\""); }},
      // A quote left open makes sshd refuse the line; so is one without arguments.
      {"PermitRootLogin \"yes\nPermitRootLogin no\n",
       [](const sshdPosture& p) { EXPECT_FALSE(p.permitRoot); }},
      {"Port #2200\nPort 2201\n", [](const sshdPosture& p) { EXPECT_EQ(p.port, "2201"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    writeMain(c.text);
    auto p = parse();
    EXPECT_EQ(p.sourceFile, mainPath());
    c.check(p);
  }
}

TEST_F(SSHConfigTest, DebianConfigWithADropIn) {
  std::string text = testutil::fixture("sshd/debian12-sshd_config");
  const std::string shipped = "Include /etc/ssh/sshd_config.d/*.conf\n";
  ASSERT_NE(text.find(shipped), std::string::npos);
  text.replace(text.find(shipped), shipped.size(),
               "Include " + dir_.Path("etc/ssh/sshd_config.d") + "/*.conf\n");
  writeMain(text);
  auto c = make();
  auto ms = collect(*c);
  EXPECT_EQ(names(ms), (std::vector<std::string>{
                           "security_ssh_permit_root_login", "security_ssh_password_auth",
                           "security_ssh_protocol_v1", "security_ssh_x11_forwarding",
                           "security_ssh_empty_passwords", "security_ssh_posture_info"}));
  EXPECT_EQ(value(ms, "security_ssh_permit_root_login"), 1);
  EXPECT_EQ(value(ms, "security_ssh_password_auth"), 1);
  EXPECT_EQ(value(ms, "security_ssh_protocol_v1"), 0);
  EXPECT_EQ(value(ms, "security_ssh_x11_forwarding"), 1);
  EXPECT_EQ(value(ms, "security_ssh_empty_passwords"), 0);
  const auto* info = testutil::find(ms, "security_ssh_posture_info");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Value, 1);
  EXPECT_EQ(info->Labels,
            (metrics::Labels{{"host", "ssh-host"}, {"port", "22"}, {"source_file", mainPath()}}));
  for (const auto& m : ms) EXPECT_EQ(m.Timestamp, clock_.Now());

  // The drop-ins are read where the Include stands, at the top: what they set wins over the
  // main file's lines below it, as in sshd.
  write("sshd_config.d/10.conf", "PermitRootLogin no\nPort 2200\nX11Forwarding no\n");
  auto p = parse();
  EXPECT_FALSE(p.permitRoot);
  EXPECT_EQ(p.port, "2200");
  EXPECT_FALSE(p.x11Forwarding);
  writeMain(text + "PermitRootLogin yes\n");
  EXPECT_FALSE(parse().permitRoot);
}

// The configuration read as sshd reads it: an Include in place, the first value of a keyword,
// and Match blocks, which apply to some connections only, left out to the end of their file.
TEST_F(SSHConfigTest, ReadInSshdsOrder) {
  struct Case {
    std::string name;
    std::string main;
    std::map<std::string, std::string> files;  // below etc/ssh
    std::function<void(const sshdPosture&)> check;
  } cases[] = {
      // A drop-in allowing passwords above the main file's "no" (the Debian layout).
      {"drop-in above the main file",
       "Include sshd_config.d/*.conf\nPasswordAuthentication no\n",
       {{"sshd_config.d/50-cloud-init.conf", "PasswordAuthentication yes\n"}},
       [](const sshdPosture& p) { EXPECT_TRUE(p.passwordAuth); }},
      {"drop-in below the main file's line",
       "PasswordAuthentication no\nInclude sshd_config.d/*.conf\n",
       {{"sshd_config.d/50-cloud-init.conf", "PasswordAuthentication yes\n"}},
       [](const sshdPosture& p) { EXPECT_FALSE(p.passwordAuth); }},
      {"an include inside an include, each read in place",
       "Include a.conf\nPort 1\n",
       {{"a.conf", "Include b.conf\nPort 2\n"}, {"b.conf", "Port 3\n"}},
       [](const sshdPosture& p) { EXPECT_EQ(p.port, "3"); }},
      {"the files of a pattern in lexical order",
       "Include d/*.conf\n",
       {{"d/20-b.conf", "Port 20\nMACs twenty\n"}, {"d/10-a.conf", "Port 10\n"}},
       [](const sshdPosture& p) {
         EXPECT_EQ(p.port, "10");
         EXPECT_EQ(p.macs, "twenty");
       }},
      // Everyone else gets the default: a block for some addresses sets nothing.
      {"a Match block without a global line",
       "Match Address 10.0.0.0/8\n\tPasswordAuthentication no\n",
       {},
       [](const sshdPosture& p) { EXPECT_TRUE(p.passwordAuth); }},
      {"everything after a Match line to the end of the file",
       "PermitRootLogin no\nMatch User backup\n\tPermitRootLogin yes\nX11Forwarding yes\n"
       "Match Group admins\nPort 2222\n",
       {},
       [](const sshdPosture& p) {
         EXPECT_FALSE(p.permitRoot);
         EXPECT_FALSE(p.x11Forwarding);
         EXPECT_EQ(p.port, "22");
       }},
      // A block in a drop-in ends with the drop-in; the main file goes on.
      {"a Match block in a drop-in",
       "Include sshd_config.d/*.conf\nX11Forwarding yes\n",
       {{"sshd_config.d/10-sftp.conf", "Match Group sftp\n\tX11Forwarding no\n"}},
       [](const sshdPosture& p) { EXPECT_TRUE(p.x11Forwarding); }},
      {"an include inside a Match block",
       "Match User backup\n\tInclude backup.conf\n",
       {{"backup.conf", "PasswordAuthentication no\n"}},
       [](const sshdPosture& p) { EXPECT_TRUE(p.passwordAuth); }},
      {"Match all matches every connection",
       "Match User x\nX11Forwarding yes\nMatch All\nPermitRootLogin no\n",
       {},
       [](const sshdPosture& p) {
         EXPECT_FALSE(p.x11Forwarding);
         EXPECT_FALSE(p.permitRoot);
       }},
      // What a matching block sets replaces the global value for that connection, and a
      // "Match all" block matches them all; among such blocks the first value wins.
      {"a Match all block over an earlier global line",
       "PasswordAuthentication no\nPermitEmptyPasswords no\nMatch all\n"
       "PasswordAuthentication yes\nMatch User x\nPermitEmptyPasswords yes\nMatch all\n"
       "PasswordAuthentication no\n",
       {},
       [](const sshdPosture& p) {
         EXPECT_TRUE(p.passwordAuth);
         EXPECT_FALSE(p.emptyPasswords);
       }},
      {"a Match all block in a drop-in below the main file's line",
       "X11Forwarding no\nPermitRootLogin no\nInclude sshd_config.d/*.conf\n",
       {{"sshd_config.d/10.conf", "Match all\n\tX11Forwarding yes\n\tInclude root.conf\n"},
        {"root.conf", "PermitRootLogin yes\n"}},
       [](const sshdPosture& p) {
         EXPECT_TRUE(p.x11Forwarding);
         EXPECT_TRUE(p.permitRoot);
       }},
      // sshd's defaults where no global line sets a keyword.
      {"defaults",
       "UsePAM yes\nInclude missing.conf\nMatch all\n",
       {},
       [](const sshdPosture& p) {
         EXPECT_TRUE(p.permitRoot);
         EXPECT_TRUE(p.passwordAuth);
         EXPECT_FALSE(p.protocolV1);
         EXPECT_FALSE(p.x11Forwarding);
         EXPECT_FALSE(p.emptyPasswords);
         EXPECT_EQ(p.port, "22");
         EXPECT_EQ(p.kexAlgorithms, "");
         EXPECT_EQ(p.ciphers, "");
         EXPECT_EQ(p.macs, "");
       }},
      // A file that includes itself ends at the nesting bound.
      {"an include loop",
       "Include loop.conf\nPort 1\n",
       {{"loop.conf", "Include loop.conf\nMACs m\n"}},
       [](const sshdPosture& p) {
         EXPECT_EQ(p.port, "1");
         EXPECT_EQ(p.macs, "m");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.Path("etc"));
    writeMain(c.main);
    for (const auto& [rel, text] : c.files) write(rel, text);
    c.check(parse());
  }
  // The loop was read 16 levels deep, then stopped once.
  auto deep = sink_->WithMsg("sshd Include depth limit reached");
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_EQ(deep[0]["max"], 16);
  EXPECT_TRUE(sink_->WithMsg("sshd Include cap reached").empty());
}

TEST_F(SSHConfigTest, IncludesRelativeQuotedAndLiteral) {
  writeMain("Include conf.d/first.conf\nPort 2201\n");
  write("conf.d/first.conf",
        "Include \"conf.d/second.conf\" conf.d/missing-*.conf \"dir with space/*.conf\"\n"
        "MACs m1\n");
  write("dir with space/a.conf", "KexAlgorithms spaced\n");
  // Relative to the main file's directory, also inside an included file.
  write("conf.d/second.conf", "Ciphers c1\nMACs m2\n");
  auto p = parse();
  EXPECT_EQ(p.port, "2201");
  EXPECT_EQ(p.macs, "m2");  // read where the Include stands, before the line below it
  EXPECT_EQ(p.ciphers, "c1");
  EXPECT_EQ(p.kexAlgorithms, "spaced");

  // A pattern that matches nothing but names an existing file reads that file.
  write("conf.d/odd[1].conf", "KexAlgorithms k1\n");
  writeMain("Include conf.d/odd[1].conf\n");
  EXPECT_EQ(parse().kexAlgorithms, "k1");
  for (const char* word : {"nothing-here/*.conf", "nothing.conf"}) {
    auto found = expandInclude(dir_.Path("etc/ssh"), word, 64);
    EXPECT_TRUE(found.paths.empty()) << word;
    EXPECT_FALSE(found.more) << word;
  }
}

TEST_F(SSHConfigTest, GlobSkipsDotFilesAndSortsByBytes) {
  write("d/.hidden.conf", "Port 1111\n");
  write("d/b.conf", "");
  write("d/B.conf", "");
  write("d/a.conf", "");
  EXPECT_EQ(expandInclude(dir_.Path("etc/ssh"), "d/*.conf", 64).paths,
            (std::vector<std::string>{dir_.Path("etc/ssh/d/B.conf"), dir_.Path("etc/ssh/d/a.conf"),
                                      dir_.Path("etc/ssh/d/b.conf")}));
  writeMain("Include d/*.conf\n");
  EXPECT_EQ(parse().port, "22");

  // Wildcards in several components: the whole paths in byte order ("a.b/" before "a/"), an
  // escaped wildcard matching itself, and a match that is no directory where one must be.
  write("m/a/x.conf", "");
  write("m/a.b/x.conf", "");
  write("m/b/y.conf", "");
  write("m/c*/x.conf", "");
  write("m/cd/x.conf", "");
  write("m/f", "");
  EXPECT_EQ(expandInclude(dir_.Path("etc/ssh"), "m/*/x.conf", 64).paths,
            (std::vector<std::string>{
                dir_.Path("etc/ssh/m/a.b/x.conf"), dir_.Path("etc/ssh/m/a/x.conf"),
                dir_.Path("etc/ssh/m/c*/x.conf"), dir_.Path("etc/ssh/m/cd/x.conf")}));
  EXPECT_EQ(expandInclude(dir_.Path("etc/ssh"), "m/c\\*/*", 64).paths,
            std::vector<std::string>{dir_.Path("etc/ssh/m/c*/x.conf")});
  auto two = expandInclude(dir_.Path("etc/ssh"), "m/*/*.conf", 2);
  EXPECT_EQ(two.paths, (std::vector<std::string>{dir_.Path("etc/ssh/m/a.b/x.conf"),
                                                 dir_.Path("etc/ssh/m/a/x.conf")}));
  EXPECT_TRUE(two.more);
}

TEST_F(SSHConfigTest, AtMostSixtyFourIncludePaths) {
  // 5,000 matches, made in reverse so that the directory's order is not the sorted one: the
  // first 64 in byte order are read, and only they are kept from the listing.
  for (int i = 4999; i >= 0; --i) {
    char name[32];
    std::snprintf(name, sizeof name, "many/%04d.conf", i);
    write(name, i == 64 ? "Port 6565\n" : i == 63 ? "MACs sixty-fourth\n" : "");
  }
  auto listed = expandInclude(dir_.Path("etc/ssh"), "many/*.conf", 64);
  ASSERT_EQ(listed.paths.size(), 64u);
  EXPECT_EQ(listed.paths.front(), dir_.Path("etc/ssh/many/0000.conf"));
  EXPECT_EQ(listed.paths.back(), dir_.Path("etc/ssh/many/0063.conf"));
  EXPECT_TRUE(std::is_sorted(listed.paths.begin(), listed.paths.end()));
  EXPECT_TRUE(listed.more);
  writeMain("Include many/*.conf\n");
  auto p = parse();
  EXPECT_EQ(p.macs, "sixty-fourth");
  EXPECT_EQ(p.port, "22");
  auto cap = sink_->WithMsg("sshd Include cap reached");
  ASSERT_EQ(cap.size(), 1u);
  EXPECT_EQ(cap[0]["max"], 64);
  EXPECT_EQ(cap[0]["level"], "DEBUG");

  // Every Include line counts toward the cap, a repeated one too.
  sink_->Clear();
  std::string repeated;
  for (int i = 0; i < 64; ++i) repeated += "Include many/0000.conf\n";
  writeMain(repeated);
  parse();
  EXPECT_TRUE(sink_->WithMsg("sshd Include cap reached").empty());
  writeMain(repeated + "Include many/0064.conf\n");
  EXPECT_EQ(parse().port, "22");
  EXPECT_EQ(sink_->WithMsg("sshd Include cap reached").size(), 1u);
}

// Nesting as deep as sshd allows: a chain of files each including the next above its own Port
// line, so the deepest file read sets the port.
TEST_F(SSHConfigTest, IncludesNestAtMostSixteenDeep) {
  writeMain("Include chain/1.conf\nPort 0\n");
  for (int i = 1; i <= 20; ++i) {
    write("chain/" + std::to_string(i) + ".conf",
          "Include chain/" + std::to_string(i + 1) + ".conf\nPort " + std::to_string(i) + "\n");
  }
  EXPECT_EQ(parse().port, "16");
  auto deep = sink_->WithMsg("sshd Include depth limit reached");
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_EQ(deep[0]["max"], 16);
  EXPECT_EQ(deep[0]["level"], "DEBUG");
}

// A file of a few thousand lines that includes itself: the nesting bound or the byte budget,
// whichever comes first, ends the audit, and the file, writable by anyone, is reported once.
TEST_F(SSHConfigTest, ASelfIncludingFileStopsAtItsBounds) {
  std::string loop = "Include loop.conf\n";
  for (int i = 0; i < 3000; ++i) loop += "port " + std::to_string(i + 1) + "\n";
  const std::string loopPath = write("loop.conf", loop);
  ASSERT_EQ(::chmod(loopPath.c_str(), 0666), 0);
  writeMain("Include loop.conf\nMACs after\n");
  struct Case {
    std::string name;
    size_t maxBytes;
    const char* stop;  // the debug line that ends the reading
  } cases[] = {
      {"nesting first", 20 * loop.size(), "sshd Include depth limit reached"},
      {"budget first", 3 * loop.size() + 10, "sshd config read budget reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    limits_.maxBytes = c.maxBytes;
    auto col = make();
    collect(*col);
    auto snaps = col->Snapshots();
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].Payload["port"], 1);
    EXPECT_EQ(base::Dump(snaps[0].Payload["writable_includes"]),
              R"([{"path":")" + loopPath + R"(","owner":)" + std::to_string(::geteuid()) +
                  R"(,"mode":"0666"}])");
    EXPECT_EQ(sink_->WithMsg(c.stop).size(), 1u);
    auto warned = sink_->WithMsg("sshd_config include is writable by another user");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["level"], "WARN");
    EXPECT_EQ(warned[0]["path"], loopPath);
    EXPECT_EQ(warned[0]["owner"], ::geteuid());
    EXPECT_EQ(warned[0]["mode"], "0666");
    // The main file goes on after the loop.
    EXPECT_EQ(testutil::find(collect(*make()), "security_ssh_posture_info")->Labels.at("macs"),
              "after");
  }
}

// The bounds of one audit hold whatever the files hold: with every Include naming the file
// itself, no more files and bytes are read than allowed, and each bound stops the reading.
TEST(SSHDConfigBounds, FilesBytesAndNesting) {
  const std::string text = "Include a b c\nPort 1\n";
  struct Case {
    sshdAuditLimits limits;
    size_t files;
    const char* stop;
  } cases[] = {
      {{.maxDepth = 16, .maxFiles = 64, .maxBytes = 100 * text.size()},
       64,
       "sshd Include cap reached"},
      {{.maxDepth = 2, .maxFiles = 64, .maxBytes = 100 * text.size()},
       12,
       "sshd Include depth limit reached"},
      {{.maxDepth = 16, .maxFiles = 64, .maxBytes = 10 * text.size()},
       9,
       "sshd config read budget reached"},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<log::MemorySink>();
    size_t files = 0, bytes = text.size();
    sshdIncludeReader self{
        [](std::string_view, size_t limit) {
          return includePaths{{"self"}, limit == 0};
        },
        [&](const std::string&, size_t budget) {
          ++files;
          sshdText t{text.substr(0, std::min(budget, text.size())), budget < text.size()};
          bytes += t.text.size();
          return std::optional<sshdText>(std::move(t));
        }};
    auto p = applySSHDConfig({text, false}, self, c.limits, log::Logger(sink, log::Level::kDebug));
    EXPECT_EQ(p.port, "1") << c.stop;
    EXPECT_EQ(files, c.files) << c.stop;
    EXPECT_LE(files, c.limits.maxFiles) << c.stop;
    EXPECT_LE(bytes, c.limits.maxBytes) << c.stop;
    EXPECT_EQ(sink->WithMsg(c.stop).size(), 1u) << c.stop;
  }
}

// A file of the chain that another account owns, or that group or others may write, and such a
// directory, are each reported once per audit.
TEST_F(SSHConfigTest, IncludesAnotherAccountMayChange) {
  writeMain("Include conf.d/*.conf\nInclude conf.d/10.conf\n");
  const std::string ten = write("conf.d/10.conf", "Port 2200\n");
  const std::string twenty = write("conf.d/20.conf", "");
  ASSERT_EQ(::chmod(twenty.c_str(), 0620), 0);
  ASSERT_EQ(::chmod(dir_.Path("etc/ssh/conf.d").c_str(), 0775), 0);
  auto p = parse();
  EXPECT_EQ(p.writable, (std::vector<sshdWritable>{
                            {dir_.Path("etc/ssh/conf.d"), ::geteuid(), 0775},
                            {twenty, ::geteuid(), 0620},
                        }));
  EXPECT_EQ(sink_->WithMsg("sshd_config include is writable by another user").size(), 2u);
  EXPECT_EQ(base::Dump(buildSSHConfigSnapshot(p).Payload["writable_includes"][1]),
            R"({"path":")" + twenty + R"(","owner":)" + std::to_string(::geteuid()) +
                R"(,"mode":"0620"})");
  // None such: no key.
  ASSERT_EQ(::chmod(twenty.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(dir_.Path("etc/ssh/conf.d").c_str(), 0755), 0);
  EXPECT_TRUE(parse().writable.empty());
  EXPECT_FALSE(buildSSHConfigSnapshot(parse()).Payload.contains("writable_includes"));

  // A file of another account, with the audit expecting root's, as on a real host.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root (chown)";
  limits_.owner = 0;
  ASSERT_EQ(::chown(ten.c_str(), 65534, 65534), 0);
  sink_->Clear();
  p = parse();
  EXPECT_EQ(p.port, "2200");
  EXPECT_EQ(p.writable, (std::vector<sshdWritable>{{ten, 65534, 0600}}));
  auto warned = sink_->WithMsg("sshd_config include is writable by another user");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["owner"], 65534);
  EXPECT_EQ(warned[0]["mode"], "0600");
}

// A drop-in that is a link is judged where it leads: the file opened and the directories of
// its real path. Here the link's target lies in a directory anyone may write, so anyone may
// replace what sshd reads through it.
TEST_F(SSHConfigTest, AnIncludeThroughALinkIsJudgedWhereItLeads) {
  writeMain("Include conf.d/*.conf\n");
  write("conf.d/10-plain.conf", "Port 2200\n");
  const std::string target = dir_.WriteFile("elsewhere/real.conf", "PermitEmptyPasswords yes\n");
  fs::create_symlink(target, dir_.Path("etc/ssh/conf.d/50-link.conf"));
  ASSERT_EQ(::chmod(dir_.Path("elsewhere").c_str(), 0777), 0);
  auto p = parse();
  EXPECT_TRUE(p.emptyPasswords);
  const std::string real = fs::canonical(dir_.Path("elsewhere")).string();
  EXPECT_EQ(p.writable, (std::vector<sshdWritable>{{real, ::geteuid(), 0777}}));
  EXPECT_EQ(base::Dump(buildSSHConfigSnapshot(p).Payload["writable_includes"][0]["path"]),
            "\"" + real + "\"");
  // Where it leads is safe again: nothing is reported, although the link itself may be
  // anyone's to read.
  ASSERT_EQ(::chmod(dir_.Path("elsewhere").c_str(), 0755), 0);
  EXPECT_TRUE(parse().writable.empty());
}

// The directory an Include lists is judged whether or not a file matches today: whoever may add
// a file to it adds configuration, sticky directory or not. A directory on the way to a file
// read is judged too; there a sticky one of root would pass.
TEST_F(SSHConfigTest, DirectoriesAnIncludeListsAndThoseAboveTheFiles) {
  struct Case {
    std::string name;
    std::string include;  // the Include line's argument
    std::string dir;      // made below the scenario, empty when none
    mode_t mode;          // of dir
    std::string flagged;  // the directory reported, below the scenario; empty for none
  } cases[] = {
      {"an empty drop-in directory anyone may write", "sshd_config.d/*.conf",
       "etc/ssh/sshd_config.d", 0777, "etc/ssh/sshd_config.d"},
      {"a sticky one", "sshd_config.d/*.conf", "etc/ssh/sshd_config.d", 01777,
       "etc/ssh/sshd_config.d"},
      {"a group-writable one", "sshd_config.d/*.conf", "etc/ssh/sshd_config.d", 0775,
       "etc/ssh/sshd_config.d"},
      {"one nobody else may write", "sshd_config.d/*.conf", "etc/ssh/sshd_config.d", 0755, ""},
      {"a missing directory below one anyone may write", "drop/missing/*.conf", "etc/ssh/drop",
       0777, "etc/ssh/drop"},
      {"a wildcard in a directory", "drop/*/sshd.conf", "etc/ssh/drop", 0777, "etc/ssh/drop"},
      {"a missing file in a directory anyone may write", "drop/extra.conf", "etc/ssh/drop", 0777,
       "etc/ssh/drop"},
      {"a directory above the main file", "", "etc", 0777, "etc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    testing::TempDir scenario;
    const std::string main = scenario.WriteFile(
        "etc/ssh/sshd_config", c.include.empty() ? "Port 22\n" : "Include " + c.include + "\n");
    fs::create_directories(scenario.Path(c.dir));
    ASSERT_EQ(::chmod(scenario.Path(c.dir).c_str(), c.mode), 0);
    auto p = parseSSHDConfig(main, log::Logger(sink_, log::Level::kDebug), limits_);
    ASSERT_TRUE(p);
    std::vector<sshdWritable> want;
    if (!c.flagged.empty()) {
      want.push_back({fs::canonical(scenario.Path(c.flagged)).string(), ::geteuid(), c.mode});
    }
    EXPECT_EQ(p->writable, want);
    EXPECT_EQ(sink_->WithMsg("sshd_config include is writable by another user").size(),
              want.size());
    // Made writable again by nobody else, so the scenario can be removed.
    ::chmod(scenario.Path(c.dir).c_str(), 0755);
  }
}

TEST_F(SSHConfigTest, AFifoMatchedByAnIncludeIsSkipped) {
  fs::create_directories(dir_.Path("etc/ssh/conf.d"));
  ASSERT_EQ(::mkfifo(dir_.Path("etc/ssh/conf.d/fifo").c_str(), 0600), 0);
  write("conf.d/z.conf", "Port 2202\n");
  writeMain("Include conf.d/*\n");
  EXPECT_EQ(parse().port, "2202");
  auto skipped = sink_->WithMsg("failed to open included sshd config");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["path"], dir_.Path("etc/ssh/conf.d/fifo"));

  // A FIFO as the main file is not readable.
  fs::remove(mainPath());
  ASSERT_EQ(::mkfifo(mainPath().c_str(), 0600), 0);
  auto c = make();
  EXPECT_TRUE(collect(*c).empty());
  EXPECT_TRUE(collect(*c).empty());
  auto info = sink_->WithMsg("sshd_config not readable; SSH posture metrics will be skipped");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["level"], "INFO");
  EXPECT_EQ(info[0]["path"], mainPath());
  EXPECT_EQ(info[0]["hint"], "this is normal on hosts without an SSH server installed");
  EXPECT_TRUE(c->Snapshots().empty());
}

TEST_F(SSHConfigTest, FileChoiceUnderTheRoot) {
  const std::string etc = writeMain("Port 1\n");
  const std::string local = dir_.WriteFile("usr/local/etc/ssh/sshd_config", "Port 2\n");
  EXPECT_EQ(freebsdSSHDConfigPath(dir_.path()), etc);
  // A directory where the program should be is not a program.
  fs::create_directories(dir_.Path("usr/local/sbin/sshd"));
  EXPECT_EQ(freebsdSSHDConfigPath(dir_.path()), etc);
  fs::remove(dir_.Path("usr/local/sbin/sshd"));
  dir_.WriteFile("usr/local/sbin/sshd", "", 0755);
  EXPECT_EQ(freebsdSSHDConfigPath(dir_.path()), local);
  fs::remove(local);
  EXPECT_EQ(freebsdSSHDConfigPath(dir_.path()), etc);
}

TEST_F(SSHConfigTest, AuditedOnceAnHour) {
  writeMain("Port 2222\nKexAlgorithms a, b,,c\nCiphers c1\n");
  auto c = make();
  auto first = collect(*c);
  ASSERT_EQ(first.size(), 6u);
  auto snaps = c->Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Type, "ssh_config");
  EXPECT_EQ(base::Dump(snaps[0].Payload),
            R"({"permit_root_login":true,"password_auth":true,"protocol_v1":false,)"
            R"("x11_forwarding":false,"empty_passwords":false,"port":2222,)"
            R"("kex_algorithms":["a","b","c"],"ciphers":["c1"]})");
  EXPECT_TRUE(c->Snapshots().empty());
  const auto* info = testutil::find(first, "security_ssh_posture_info");
  EXPECT_EQ(info->Labels.at("kex_algorithms"), "a, b,,c");
  EXPECT_EQ(info->Labels.at("ciphers"), "c1");
  EXPECT_FALSE(info->Labels.contains("macs"));

  // Within the hour: the same readings, stamped anew, without reading anything.
  fs::remove(mainPath());
  clock_.advance(59min);
  auto again = collect(*c);
  ASSERT_EQ(again.size(), first.size());
  for (size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].Name, first[i].Name);
    EXPECT_EQ(again[i].Value, first[i].Value);
    EXPECT_EQ(again[i].Labels, first[i].Labels);
    EXPECT_EQ(again[i].Timestamp, clock_.Now());
  }
  EXPECT_TRUE(c->Snapshots().empty());

  // An hour after the audit it is audited again.
  writeMain("Port abc\nPasswordAuthentication no\n");
  clock_.advance(1min);
  auto third = collect(*c);
  EXPECT_EQ(value(third, "security_ssh_password_auth"), 0);
  EXPECT_EQ(testutil::find(third, "security_ssh_posture_info")->Labels.at("port"), "abc");
  snaps = c->Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_FALSE(snaps[0].Payload.contains("port"));
  EXPECT_FALSE(snaps[0].Payload.contains("kex_algorithms"));
  EXPECT_EQ(snaps[0].Payload["password_auth"], false);
  auto audited = sink_->WithMsg("ssh config audited");
  ASSERT_EQ(audited.size(), 2u);
  EXPECT_EQ(audited[1]["password_auth"], false);
  EXPECT_EQ(audited[1]["port"], "abc");
}

TEST_F(SSHConfigTest, EndedContextBeforeAnAudit) {
  writeMain("Port 22\n");
  auto c = make();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = c->Collect(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled));
  EXPECT_EQ(c->Name(), "security_sshconfig");
  EXPECT_TRUE(c->Enabled());
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(sink_->WithMsg("ssh config collector closed").size(), 1u);
}

TEST_F(SSHConfigTest, SnapshotPortRange) {
  for (const auto& [port, want] :
       std::vector<std::pair<std::string, std::optional<int>>>{{"22", 22},
                                                               {" 65535 ", 65535},
                                                               {"0", std::nullopt},
                                                               {"65536", std::nullopt},
                                                               {"-1", std::nullopt},
                                                               {"2 2", std::nullopt},
                                                               {"", std::nullopt}}) {
    sshdPosture p;
    p.port = port;
    auto s = buildSSHConfigSnapshot(p);
    if (want) {
      EXPECT_EQ(s.Payload["port"], *want) << port;
    } else {
      EXPECT_FALSE(s.Payload.contains("port")) << port;
    }
  }
}

}  // namespace
}  // namespace stelvarin::collectors::security
