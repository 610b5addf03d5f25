// The collector over this machine's own host layer, inside private network namespaces.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "collectors/network/network.h"
#include "tests/support/child.h"

namespace stelvarin::collectors::network {
namespace {

using testing::ExitChild;
using testing::kChildRefused;

// In a forked child: a namespace of its own with two veth pairs (stva/stvb on 192.0.2.0/24,
// stvc/stvd on 198.51.100.0/24) and the given route commands, then one collection in automatic
// mode. The child writes JSON with the reported interfaces ("name" or "name*" for the default),
// the first eligible interface of the list, and the warnings; it is refused when namespaces or
// `ip` are not allowed.
[[noreturn]] void collectInNamespace(int out, const std::vector<std::string>& routes) {
  if (::unshare(CLONE_NEWNET) != 0) {
    ExitChild(out, kChildRefused, std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
  }
  std::string path = "/usr/sbin:/sbin:/usr/bin:/bin";
  if (const char* p = std::getenv("PATH")) path = std::string(p) + ":" + path;
  ::setenv("PATH", path.c_str(), 1);
  std::vector<std::string> cmds = {
      "ip link set lo up",
      "ip link add stva type veth peer name stvb",
      "ip link add stvc type veth peer name stvd",
      "ip addr add 192.0.2.10/24 dev stva",
      "ip addr add 198.51.100.10/24 dev stvc",
      "ip link set stva up",
      "ip link set stvb up",
      "ip link set stvc up",
      "ip link set stvd up",
  };
  cmds.insert(cmds.end(), routes.begin(), routes.end());
  for (const auto& cmd : cmds) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
      ExitChild(out, kChildRefused, "`" + cmd + "` failed");
    }
  }
  auto sink = std::make_shared<log::MemorySink>();
  auto c =
      NewCollector({true, {}, {}}, "ns-host", {WithLogger(log::Logger(sink, log::Level::kWarn))});
  auto r = c->Collect(base::Context::Background());
  if (!r) ExitChild(out, 1, r.error().Text());
  base::Json doc = {{"reported", base::Json::array()}, {"warnings", base::Json::array()}};
  for (size_t i = 0; i < r->size(); i += 9) {
    const auto& l = (*r)[i].Labels;
    doc["reported"].push_back(std::string(l.at("interface")) +
                              (l.at("is_default") == "true" ? "*" : ""));
  }
  auto list = platform::DefaultHost()->Interfaces(base::Context::Background());
  if (!list) ExitChild(out, 1, list.error().Text());
  for (const auto& i : *list) {
    if (shouldMonitorInterface({}, i)) {
      doc["first_eligible"] = i.Name;
      break;
    }
  }
  for (const auto& w : sink->Records()) doc["warnings"].push_back(w);
  ExitChild(out, 0, base::Dump(doc));
}

// Runs collectInNamespace in a child and returns its document; skips when the machine refuses.
base::Json runInNamespace(const std::vector<std::string>& routes, bool* skipped,
                          std::string* reason) {
  *skipped = false;
  auto run = testing::RunInChild([&](int out) { collectInNamespace(out, routes); });
  const std::string& text = run.out;
  if (!run.exited) {
    *reason = "child failed: " + text;
    return nullptr;
  }
  if (run.code == kChildRefused) {
    *skipped = true;
    *reason = text;
    return nullptr;
  }
  if (run.code != 0) {
    *reason = text;
    return nullptr;
  }
  auto doc = base::ParseJson(text);
  if (!doc) {
    *reason = "bad output: " + text;
    return nullptr;
  }
  return *doc;
}

// NOLINTBEGIN(bugprone-macro-parentheses): the argument names the variable the macro declares
#define RUN_IN_NAMESPACE(doc, routes)                                           \
  bool skipped = false;                                                         \
  std::string reason;                                                           \
  base::Json doc = runInNamespace(routes, &skipped, &reason);                   \
  if (skipped) GTEST_SKIP() << "no private network namespace here: " << reason; \
  ASSERT_TRUE(doc.is_object()) << reason
// NOLINTEND(bugprone-macro-parentheses)

TEST(NetworkNamespace, TheDefaultFromAGatewayInsideItsNetwork) {
  RUN_IN_NAMESPACE(doc, std::vector<std::string>{"ip route add default via 198.51.100.1"});
  std::vector<std::string> got = doc["reported"];
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"stva", "stvb", "stvc*", "stvd"})) << doc;
  EXPECT_TRUE(doc["warnings"].empty()) << doc;
}

TEST(NetworkNamespace, AGatewayOutsideEveryNetwork) {
  RUN_IN_NAMESPACE(
      doc, std::vector<std::string>{"ip route add default via 203.0.113.1 dev stvc onlink"});
  ASSERT_TRUE(doc.contains("first_eligible")) << doc;
  const std::string first = doc["first_eligible"];
  // The route's own device is not what decides: the first eligible interface is the default.
  EXPECT_NE(first, "stvc");
  size_t defaults = 0;
  for (const auto& r : doc["reported"]) {
    std::string name = r;
    if (name.ends_with("*")) {
      ++defaults;
      EXPECT_EQ(name, first + "*");
    }
  }
  EXPECT_EQ(defaults, 1u) << doc;
  EXPECT_EQ(doc["reported"].size(), 4u) << doc;
}

TEST(NetworkNamespace, NoDefaultRoute) {
  RUN_IN_NAMESPACE(doc, std::vector<std::string>{});
  ASSERT_EQ(doc["warnings"].size(), 1u) << doc;
  EXPECT_EQ(doc["warnings"][0]["msg"], "failed to get default interface");
  EXPECT_EQ(doc["warnings"][0]["error"], "no default gateway found");
  std::vector<std::string> got = doc["reported"];
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"stva", "stvb", "stvc", "stvd"}));
}

}  // namespace
}  // namespace stelvarin::collectors::network
