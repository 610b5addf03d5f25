#pragma once

// Shared pieces of the firewall collector's tests: fixture trees copied into a temporary root,
// and a collector over such a root that logs into memory.

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include <filesystem>
#include <memory>
#include <string>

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

struct TestCollector {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<Collector> c;

  explicit TestCollector(TestSeams seams) {
    c = NewCollectorForTest("fw01", std::move(seams),
                            {WithLogger(log::Logger(sink, log::Level::kDebug))});
  }
};

}  // namespace stelvarin::collectors::opnsense
