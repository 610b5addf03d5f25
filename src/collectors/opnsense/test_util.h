#pragma once

// Shared pieces of the firewall collector's tests: fixture trees copied into a temporary root,
// and a collector over such a root that logs into memory.

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <optional>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "collectors/opnsense/opnsense.h"
#include "log/logger.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::opnsense {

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

// A gauge as "name{label=value,...} value", labels in key order and without "host".
inline std::string render(const metrics::Metric& m) {
  std::string out = m.Name + "{";
  bool first = true;
  for (const auto& [k, v] : m.Labels) {
    if (k == "host") continue;
    if (!first) out += ",";
    first = false;
    out += k + "=" + v;
  }
  char value[64];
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
