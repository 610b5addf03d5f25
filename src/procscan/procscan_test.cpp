#include "procscan/procscan.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::procscan {
namespace {

using namespace std::chrono_literals;

TEST(IsLoopbackHost, Table) {
  struct Case {
    const char* address;
    bool want;
  } cases[] = {
      {"", true},
      {"localhost", true},
      {"LOCALHOST", true},
      {"LocalHost:3306", true},
      {"127.0.0.1", true},
      {"127.0.0.1:3307", true},
      {"127.255.0.9:1", true},
      {"[::1]:3306", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {":5432", true},
      {"128.0.0.1", false},
      {"10.0.0.5:3306", false},
      {"db.example.com", false},
      {"db.example.com:3306", false},
      {"localhost.example.com", false},
      {"[2001:db8::1]:5433", false},
      {"2001:db8::1", false},
      {"::", false},
      {"0.0.0.0", false},
      {"127.0.0.1.example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.address), c.want) << c.address;
  }
}

TEST(SplitHostPort, Table) {
  struct Case {
    const char* address;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"db:3307", true, "db", "3307"},
      {"[::1]:5433", true, "::1", "5433"},
      {"127.0.0.1:", true, "127.0.0.1", ""},
      {"db", false, "", ""},
      {"::1", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1:5433", false, "", ""},
      {"a]:80", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    EXPECT_EQ(SplitHostPort(c.address, host, port), c.ok) << c.address;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.address;
      EXPECT_EQ(port, c.port) << c.address;
    }
  }
}

// Puts the pgrep stand-in first on PATH; without a scenario file it runs the real pgrep.
class RunningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (testing::SourcePath("tests/fakebin") + ":" + old_path_).c_str(), 1);
    setenv("FAKE_PGREP_DIR", dir_.path().c_str(), 1);
    setenv("FAKE_PGREP_LOG", dir_.Path("calls.log").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("FAKE_PGREP_DIR");
    unsetenv("FAKE_PGREP_LOG");
  }
  // A process with a name no other process has: a copy of sleep under that name.
  std::unique_ptr<testing::ChildProcess> startUnique(const std::string& name) {
    std::string path = dir_.Path(name);
    std::filesystem::copy_file("/bin/sleep", path);
    auto child = std::make_unique<testing::ChildProcess>(std::vector<std::string>{path, "60"});
    std::string err;
    EXPECT_TRUE(child->Start(&err)) << err;
    return child;
  }
  std::string calls() const { return testing::ReadFileOrEmpty(dir_.Path("calls.log")); }

  testing::TempDir dir_;
  std::string old_path_;
};

TEST_F(RunningTest, FindsARunningProcessByItsExactName) {
  std::string name = "stvps" + std::to_string(::getpid());
  auto child = startUnique(name);
  // The process shows up once exec has given it its name; pgrep sees it from then on.
  bool found = false;
  for (int i = 0; i < 100 && !found; ++i) {
    found = Running({name});
    if (!found) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(found);
  // An exact match only: a prefix of the name is another name.
  EXPECT_FALSE(Running({name.substr(0, name.size() - 1)}));
  EXPECT_FALSE(Running({"stvabsent" + std::to_string(::getpid())}));
  EXPECT_FALSE(Running({}));

  // The first name found decides; the names after it are not asked.
  std::filesystem::remove(dir_.Path("calls.log"));
  std::string absent = "stvnone" + std::to_string(::getpid());
  EXPECT_TRUE(Running({absent, name, "never-asked"}));
  EXPECT_EQ(calls(), "-x " + absent + "\n-x " + name + "\n");
}

TEST_F(RunningTest, AFailingProbeMovesOnToTheNextName) {
  dir_.WriteFile("rc2", "");
  EXPECT_FALSE(Running({"mysqld", "mariadbd"}));
  EXPECT_EQ(calls(), "-x mysqld\n-x mariadbd\n");
}

TEST_F(RunningTest, AHangingProbeEndsAtItsDeadline) {
  dir_.WriteFile("hang", "");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Running({"postgres"}));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kProbeTimeout - 100ms);
  EXPECT_LT(took, kProbeTimeout + 5s);
}

TEST_F(RunningTest, AMissingPgrepIsNotARunningServer) {
  setenv("PATH", dir_.path().c_str(), 1);
  EXPECT_FALSE(Running({"sh"}));
}

}  // namespace
}  // namespace stelvarin::procscan
