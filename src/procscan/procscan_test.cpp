/*
 * Checks the two address functions against tables of inputs, and Running against a real process.
 * RunningTest copies sleep under a name containing the test's pid, starts it, and polls until the
 * process table shows that name. It then tries near misses and absent names while the child is
 * still alive.
 */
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

// An address that does not split is judged whole: "::1" has no port part, yet it parses as an IPv6
// literal. ":5432" splits into an empty host, which counts as loopback. "127.0.0.1.example.com"
// parses as neither kind of literal and is treated as an ordinary name.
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

// An empty port after the colon is accepted. In "[::1]" the last colon lies inside the brackets,
// which leaves "[:" as the host, and that is refused for lacking its closing bracket.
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
    // The outputs are assigned only on success, so they are not compared for refused addresses.
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.address;
      EXPECT_EQ(port, c.port) << c.address;
    }
  }
}

class RunningTest : public ::testing::Test {
 protected:
  // A process with a name no other process has: a copy of sleep under that name.
  std::unique_ptr<testing::ChildProcess> startUnique(const std::string& name) {
    std::string path = dir_.Path(name);
    // The kernel names a process after the file it executes, so the copy's file name becomes the
    // name to search for.
    std::filesystem::copy_file("/bin/sleep", path);
    auto child = std::make_unique<testing::ChildProcess>(std::vector<std::string>{path, "60"});
    std::string err;
    EXPECT_TRUE(child->Start(&err)) << err;
    return child;
  }

  testing::TempDir dir_;
};

// The search runs in this process: it needs no program on PATH.
TEST_F(RunningTest, FindsARunningProcessByItsExactName) {
  // At most 15 characters of a process name are kept by Linux; "stvps" with a seven-digit pid
  // makes 12.
  std::string name = "stvps" + std::to_string(::getpid());
  auto child = startUnique(name);
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", dir_.Path("nothing").c_str(), 1);
  // The process shows up once exec has given it its name.
  bool found = false;
  // Up to 100 tries with 20 ms between them, since a search made before exec finishes would miss
  // the new name.
  for (int i = 0; i < 100 && !found; ++i) {
    found = Running({name});
    if (!found) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(found);
  // An exact match only: a prefix of the name is another name.
  EXPECT_FALSE(Running({name.substr(0, name.size() - 1)}));
  EXPECT_FALSE(Running({"stvabsent" + std::to_string(::getpid())}));
  EXPECT_FALSE(Running({}));
  // One running name in the list is enough, even after an absent one.
  EXPECT_TRUE(Running({"stvnone" + std::to_string(::getpid()), name}));
  setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace stelvarin::procscan
