/*
 * Drives a Collector through its package update and audit calls against a fake `pkg` placed first
 * on PATH, so the runner starts a real process. Each test writes the answers it wants into a
 * temporary directory, calls the collector, then checks the count or error text and, in some
 * tests, the stored findings or the logged command line. The fake learns its directory from
 * environment variables, which belong to the whole process, so these tests must not share a
 * process in parallel.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "collectors/system/system.h"
#include "platform/runner.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::system {
namespace {

using namespace std::chrono_literals;

// Puts the fake package tool first on PATH and gives each test its own scenario directory.
class PkgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv gives null for an unset variable, and a std::string cannot be built from null.
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (testing::SourcePath("tests/fakebin") + ":" + old_path_).c_str(), 1);
    setenv("FAKE_PKG_DIR", dir_.path().c_str(), 1);
    setenv("FAKE_PKG_LOG", dir_.Path("calls.log").c_str(), 1);
    collector_ = NewCollector({}, "pkg-host", {WithLogger(log::Logger::Discard())});
  }
  // The environment outlives the fixture; without this a later test in the process would still
  // find the fake, or the missing directory from MissingProgram.
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("FAKE_PKG_DIR");
    unsetenv("FAKE_PKG_LOG");
  }
  // Sets the answer of one subcommand ("version", "audit-json", "audit-quiet").
  void answer(const std::string& key, const std::string& out, int rc = 0,
              const std::string& err = "") {
    // All three files are rewritten on each call, so a key's earlier status or standard error does
    // not leak into its next answer.
    dir_.WriteFile(key + ".stdout", out);
    dir_.WriteFile(key + ".rc", std::to_string(rc));
    dir_.WriteFile(key + ".stderr", err);
  }
  std::string calls() const { return testing::ReadFileOrEmpty(dir_.Path("calls.log")); }
  static std::string fixture(const std::string& name) {
    return testing::ReadFileOrEmpty(testing::SourcePath("tests/fixtures/pkg/" + name));
  }

  testing::TempDir dir_;
  std::string old_path_;
  std::shared_ptr<Collector> collector_;
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(PkgTest, CountsUpdateLines) {
  answer("version", fixture("version.txt"));
  auto n = collector_->GetAvailableUpdates(ctx_);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 3);
  // The `<` reaches the tool as an ordinary argument, not as a shell redirection.
  EXPECT_EQ(calls(), "version -R -U -v -l <\n");

  answer("version", "");
  EXPECT_EQ(*collector_->GetAvailableUpdates(ctx_), 0);
  answer("version", "  \n\t\n");
  EXPECT_EQ(*collector_->GetAvailableUpdates(ctx_), 0);
}

TEST_F(PkgTest, VersionFailures) {
  struct Case {
    const char* name;
    std::string out;
    int rc;
    std::string err;
    std::string want;
  };
  // The first case exits with 0 and even prints a package, yet fails, because runPkg looks for the
  // catalog message on standard error of a successful run. The other two show how the text is
  // built: trimmed standard error follows the exit status, and empty standard error adds nothing,
  // not even a colon.
  const Case cases[] = {
      {"catalog missing", "curl-8.4.0 <\n", 0,
       "pkg: Repository FreeBSD cannot be opened. 'pkg update' required\n",
       "pkg version: repository catalog missing, run pkg update"},
      {"exit status with stderr", "", 70, "  pkg: cannot open the database\n",
       "pkg version: exit status 70: pkg: cannot open the database"},
      {"exit status alone", "", 1, "", "pkg version: exit status 1"},
  };
  for (const auto& c : cases) {
    answer("version", c.out, c.rc, c.err);
    auto n = collector_->GetAvailableUpdates(ctx_);
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error().Text(), c.want) << c.name;
  }
}

TEST_F(PkgTest, MissingProgram) {
  // This directory is never created, so the lookup finds no pkg. PATH is searched at run time, so
  // changing it after the collector was built still counts.
  setenv("PATH", dir_.Path("empty").c_str(), 1);
  auto n = collector_->GetAvailableUpdates(ctx_);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "pkg version: exec: \"pkg\": executable file not found in $PATH");
  EXPECT_TRUE(base::Is(n.error(), platform::kNotFound));
  // Both audit forms fail here; auditPackages drops the first error and reports that of the quiet
  // form.
  auto s = collector_->GetSecurityUpdates(ctx_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "pkg audit: exec: \"pkg\": executable file not found in $PATH");
}

TEST_F(PkgTest, RunEndsWithTheCallersContext) {
  answer("version", "x\n");
  dir_.WriteFile("version.sleep", "30");
  // runPkg derives its own 30 s limit from the caller's context, so the earlier deadline, here 200
  // ms, is the one that ends the run.
  auto [ctx, cancel] = base::WithTimeout(ctx_, 200ms);
  auto n = collector_->GetAvailableUpdates(ctx);
  cancel();
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::kDeadlineExceeded)) << n.error().Text();
  EXPECT_EQ(n.error().Text(), "pkg version: signal: killed: context deadline exceeded");

  // What the tool wrote to standard error before it was killed is added to the text; the
  // deadline stays recognisable behind it.
  // The fake needs the time to start and write it, also on a loaded machine.
  answer("version", "", 0, "pkg: waiting for the database lock\n");
  // The version.sleep file is still in place, since answer does not touch it, so this run also
  // ends at its deadline.
  auto [ctx2, cancel2] = base::WithTimeout(ctx_, 2s);
  n = collector_->GetAvailableUpdates(ctx2);
  cancel2();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(),
            "pkg version: signal: killed: context deadline exceeded: pkg: waiting for the "
            "database lock");
  EXPECT_TRUE(base::Is(n.error(), base::kDeadlineExceeded));
}

TEST_F(PkgTest, JsonAuditWithFindings) {
  answer("audit-json", fixture("audit.json"), 1);
  auto n = collector_->GetSecurityUpdates(ctx_);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(calls(), "audit --raw=json-compact\n");  // the quiet form did not run
  auto v = collector_->VulnerablePackages();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].Name, "curl");
  EXPECT_EQ(v[0].Version, "8.4.0");
  EXPECT_EQ(v[0].Issue, "curl -- SOCKS5 heap buffer overflow (and 2 more)");
  EXPECT_EQ(v[0].URL,
            "https://vuxml.freebsd.org/freebsd/d6c19e8c-6806-11ee-9464-b42e991fc52e.html");
  EXPECT_EQ(v[0].CVEs, (std::vector<std::string>{"CVE-2023-38545", "CVE-2023-38546"}));
  EXPECT_EQ(v[1].Name, "sudo");
  EXPECT_EQ(v[1].Issue, "sudo -- multiple vulnerabilities");
  EXPECT_EQ(v[1].CVEs, (std::vector<std::string>{"CVE-2023-28486", "CVE-2023-28487"}));

  // The list handed out is a copy.
  v.clear();
  EXPECT_EQ(collector_->VulnerablePackages().size(), 2u);
}

TEST_F(PkgTest, JsonAuditWithNothingVulnerable) {
  answer("audit-json", "{\"pkg_count\":0}", 0);
  auto n = collector_->GetSecurityUpdates(ctx_);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(collector_->VulnerablePackages().empty());
}

TEST_F(PkgTest, QuietFormWhenJsonFails) {
  struct Case {
    const char* name;
    std::string json_out;
    int json_rc;
  };
  // The cases fail in two places. Blank output with status 1, and status 3 despite its well-formed
  // JSON, are refused by auditOutput; the other two exit with 0 and are refused by the parser.
  const Case cases[] = {
      {"not json", "this is not json", 0},
      {"status 1 with blank output", " \n", 1},
      {"other status", "{\"packages\":{}}", 3},
      {"wrong member type", "{\"packages\":[1,2]}", 0},
  };
  for (const auto& c : cases) {
    answer("audit-json", c.json_out, c.json_rc);
    answer("audit-quiet", fixture("audit-quiet.txt"), 1);
    auto n = collector_->GetSecurityUpdates(ctx_);
    ASSERT_TRUE(n) << c.name << ": " << n.error().Text();
    EXPECT_EQ(*n, 4) << c.name;
    auto v = collector_->VulnerablePackages();
    ASSERT_EQ(v.size(), 4u);
    // The quiet form fills in names and versions only. A leading dash does not split a name, so -x
    // stays whole.
    EXPECT_EQ(v[0], (VulnerablePackage{"-x", "", "", {}, ""})) << c.name;
    EXPECT_EQ(v[1], (VulnerablePackage{"curl", "8.4.0", "", {}, ""}));
    EXPECT_EQ(v[2], (VulnerablePackage{"foo", "", "", {}, ""}));
    EXPECT_EQ(v[3], (VulnerablePackage{"openssl", "3.0.8_1", "", {}, ""}));
  }
}

TEST_F(PkgTest, BothFormsFailingKeepsTheRecordedFindings) {
  answer("audit-json", fixture("audit.json"), 1);
  ASSERT_TRUE(collector_->GetSecurityUpdates(ctx_));

  const std::string vulnxml =
      "pkg: vulnxml file /var/db/pkg/vuln.xml does not exist. Try running 'pkg audit -F' first\n";
  // Status 1 without standard output is a failed audit in both forms, so GetSecurityUpdates
  // returns before it reaches setVulnerable and the two packages found above stay recorded.
  answer("audit-json", "", 1, vulnxml);
  answer("audit-quiet", "", 1, vulnxml);
  auto n = collector_->GetSecurityUpdates(ctx_);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(),
            "pkg audit: exit status 1: pkg: vulnxml file /var/db/pkg/vuln.xml does not exist. "
            "Try running 'pkg audit -F' first");
  EXPECT_EQ(collector_->VulnerablePackages().size(), 2u);

  answer("audit-quiet", "", 0, "pkg: Repository FreeBSD cannot be opened. 'pkg update' required");
  n = collector_->GetSecurityUpdates(ctx_);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "pkg audit: repository catalog missing, run pkg update");
}

}  // namespace
}  // namespace stelvarin::collectors::system
