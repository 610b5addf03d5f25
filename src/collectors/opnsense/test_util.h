#pragma once

// Shared pieces of the firewall collector's tests: fixture trees copied into a temporary root,
// and a collector over such a root that logs into memory.

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collectors/opnsense/opnsense.h"
#include "log/logger.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::opnsense {

// The warning a source that cannot be read logs in every cycle.
inline constexpr const char* kWarnMsg = "opnsense source unavailable; no metrics emitted for it";

// Reaches the collector's private sources and state.
struct CollectorTestPeer {
  static base::Status collectConfig(Collector& c, const base::Context& ctx, emitter& em) {
    return c.collectConfig(ctx, em);
  }
  static base::Status collectVersion(Collector& c, const base::Context& ctx, emitter& em) {
    return c.collectVersion(ctx, em);
  }
  static base::Status collectFirmware(Collector& c, const base::Context& ctx, emitter& em) {
    return c.collectFirmware(ctx, em);
  }
  static base::Status collectIDS(Collector& c, const base::Context& ctx, emitter& em) {
    return c.collectIDS(ctx, em);
  }
  static base::Status collectFilterLog(Collector& c, const base::Context& ctx, emitter& em) {
    return c.collectFilterLog(ctx, em);
  }
  static base::Status collectAuth(Collector& c, const base::Context& ctx, emitter& em) {
    return c.collectAuth(ctx, em);
  }
  static base::Status collectGateways(Collector& c, const base::Context& ctx, emitter& em) {
    return c.collectGateways(ctx, em);
  }
  static base::Status collectPF(Collector& c, const base::Context& ctx, emitter& em) {
    return c.collectPF(ctx, em);
  }
  static base::Status collectCARP(Collector& c, const base::Context& ctx, emitter& em) {
    return c.collectCARP(ctx, em);
  }
  static const tailer& eve(const Collector& c) { return *c.eve_; }
  static void setCfg(Collector& c, std::optional<configInfo> cfg) { c.cfg_ = std::move(cfg); }
  static const std::optional<configInfo>& cfg(const Collector& c) { return c.cfg_; }
  static const std::string& configXML(const Collector& c) { return c.configXML_; }
  static const std::string& versionMarker(const Collector& c) { return c.versionMarker_; }
};

// Copies tests/fixtures/opnsense/<scenario> into root (which exists).
inline void copyFixture(const std::string& scenario, const std::string& root) {
  namespace fs = std::filesystem;
  fs::copy(testing::SourcePath("tests/fixtures/opnsense/" + scenario), root,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// Sets the local zone for the scope's life.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::optional<std::string> old_;
};

inline bool runningAsRoot() { return ::geteuid() == 0; }

// Links the fake firewall tools of tests/fakebin into root at the paths the collector runs
// them from, and points them at a scenario directory of canned answers (FAKE_OPNSENSE_DIR) and a
// call log (FAKE_OPNSENSE_LOG) for its life.
class FakeTools {
 public:
  explicit FakeTools(const std::string& root) {
    namespace fs = std::filesystem;
    for (const auto& [link, fake] :
         {std::pair{"usr/local/sbin/configctl", "configctl"}, std::pair{"sbin/pfctl", "pfctl"},
          std::pair{"sbin/ifconfig", "ifconfig"}, std::pair{"sbin/sysctl", "sysctl"}}) {
      const fs::path at = fs::path(root) / link;
      fs::create_directories(at.parent_path());
      fs::create_symlink(testing::SourcePath(std::string("tests/fakebin/") + fake), at);
    }
    ::setenv("FAKE_OPNSENSE_DIR", scenario_.path().c_str(), 1);
    ::setenv("FAKE_OPNSENSE_LOG", log().c_str(), 1);
    ::setenv("FAKE_OPNSENSE_PIDS", pids().c_str(), 1);
  }
  ~FakeTools() {
    ::unsetenv("FAKE_OPNSENSE_DIR");
    ::unsetenv("FAKE_OPNSENSE_LOG");
    ::unsetenv("FAKE_OPNSENSE_PIDS");
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // Copies the canned answers of tests/fixtures/opnsense/commands/<name>.
  void use(const std::string& name) {
    std::filesystem::copy(testing::SourcePath("tests/fixtures/opnsense/commands/" + name),
                          scenario_.path(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
  }
  // Sets one part of the answer to key ("pfctl-si", ...): "stdout", "stderr", "rc", "sleep".
  void set(const std::string& key, const std::string& part, const std::string& content) {
    scenario_.WriteFile(key + "." + part, content);
  }
  void remove(const std::string& key, const std::string& part) {
    std::filesystem::remove(scenario_.Path(key + "." + part));
  }
  // The calls made so far, "program arguments" each.
  std::vector<std::string> calls() const { return lines(log()); }
  std::vector<std::string> pidList() const { return lines(pids()); }
  void clearCalls() const { std::filesystem::remove(log()); }

 private:
  std::string log() const { return scenario_.Path("calls.log"); }
  std::string pids() const { return scenario_.Path("pids.log"); }
  static std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::string text = testing::ReadFileOrEmpty(path);
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

  testing::TempDir scenario_;
};

// A gauge as "name{label=value,...} value", labels in key order and without "host".
inline std::string render(const metrics::Metric& m) {
  std::string out = m.Name + "{";
  bool first = true;
  for (const auto& [k, v] : m.Labels) {
    if (k == "host") continue;
    if (!first) out += ",";
    first = false;
    out.append(k).append("=").append(v);
  }
  char value[64];
  if (m.Value == std::trunc(m.Value) && std::fabs(m.Value) < 1e15) {
    return out + "} " + std::to_string(static_cast<int64_t>(m.Value));
  }
  auto res = std::to_chars(value, value + sizeof value, m.Value);
  return out + "} " + std::string(value, res.ptr);
}
inline std::vector<std::string> render(const std::vector<metrics::Metric>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(render(m));
  return out;
}

struct TestCollector {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<Collector> c;

  explicit TestCollector(TestSeams seams) {
    c = NewCollectorForTest("fw01", std::move(seams),
                            {WithLogger(log::Logger(sink, log::Level::kDebug))});
  }
};

}  // namespace stelvarin::collectors::opnsense
