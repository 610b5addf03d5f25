/*
 * Produces one round of system readings by asking the host object for its statistics and the
 * shared cache for the last update record. NewCollector applies the options to a fresh collector;
 * Collect then stamps the builder and runs the steps in a fixed order, each appending to the same
 * output vector. A step that fails is logged and does not stop the round. The shared cache is used
 * in two ways: update counts are read from it here, while the system_info reading is both stored
 * and reused.
 */
#include "collectors/system/system.h"

#include <cxxabi.h>
#include <glob.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "cache/cache.h"
#include "collectors/system/pkg_audit.h"

namespace stelvarin::collectors::system {

namespace {

// How long a stored system_info reading is reused before the host is asked again: 900 s is 15
// minutes.
constexpr auto kInfoTTL = std::chrono::seconds(900);

// The readable name of a stored value's type.
std::string typeName(const std::type_info& t) {
  int status = 0;
  // The demangled name is allocated with malloc, so it is copied into out and then released with
  // free. When demangling fails the raw name is used, and freeing a null pointer does nothing.
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && d != nullptr) ? d : t.name();
  std::free(d);
  return out;
}

}  // namespace

// The host name keeps entries for different hosts apart in the one shared cache. Whoever stores a
// record must build its key the same way, or Collect will not find it.
std::string UpdatesCacheKey(const std::string& hostname) { return "system:updates:" + hostname; }
std::string InfoCacheKey(const std::string& hostname) { return "system:info:" + hostname; }

// Members are initialised in the order the class declares them, so hostname_ is copied before the
// parameter is moved into builder_. Declaring builder_ ahead of hostname_ would leave hostname_
// with a moved-from string.
Collector::Collector(SystemConfig cfg, std::string hostname, base::Time now)
    : config_(cfg),
      hostname_(hostname),
      builder_(std::move(hostname), now),
      host_(platform::DefaultHost()) {}

std::shared_ptr<Collector> NewCollector(SystemConfig cfg, std::string hostname,
                                        const std::vector<Option>& opts) {
  // The constructor is private and open to this friend function, which std::make_shared is not,
  // hence the plain new.
  std::shared_ptr<Collector> c(new Collector(cfg, std::move(hostname), base::Now()));
  for (auto& opt : opts) {
    // Calling an empty std::function throws, so an empty option is skipped.
    if (opt) opt(*c);
  }
  return c;
}

Option WithLogger(log::Logger logger) {
  return [logger = std::move(logger)](Collector& c) { c.logger_ = logger; };
}

Option WithHost(std::shared_ptr<platform::Host> host) {
  return [host = std::move(host)](Collector& c) {
    // The collector uses host_ without testing it for null, so a null argument leaves the default
    // host in place.
    if (host) c.host_ = host;
  };
}

Option WithKernelPattern(std::string pattern) {
  return [pattern = std::move(pattern)](Collector& c) { c.kernel_pattern_ = pattern; };
}

base::Status Collector::Close() {
  logger_.Debug("system collector closed");
  return base::Ok();
}

// Asks the host directly and ignores the cached system_info, so it can fail while Collect still
// succeeds from the cache.
base::Status Collector::HealthCheck(const base::Context& ctx) {
  auto info = host_->Info(ctx);
  if (!info) return base::Fail(base::Wrap(info.error(), "system health check failed"));
  return base::Ok();
}

void Collector::addGauge(std::vector<metrics::Metric>& out, const std::string& name, double value) {
  out.push_back(builder_.Gauge(name, value));
}

// The order of the calls is the order of the readings in the result. A failing source shows up in
// the log, not in the returned status.
base::Result<std::vector<metrics::Metric>> Collector::Collect(const base::Context& ctx) {
  std::vector<metrics::Metric> out;
  if (!config_.Enabled) return out;
  logger_.Debug("collecting system metrics");
  // Must come before the first reading, so that those built in this round carry the same time.
  builder_.WithTimestamp(base::Now());

  if (config_.CollectUptime) collectUptime(ctx, out);
  collectLoadAverage(ctx, out);
  // A missing record is logged at debug level because it is an ordinary state until an update
  // check has stored one.
  if (auto rec = collectUpdateInfoFromCache(out); !rec) {
    logger_.Debug("no cached update info available", {log::ErrAttr(rec.error())});
  }
  collectUpdateStatus(ctx, out);
  collectUserCount(ctx, out);
  collectProcessCount(ctx, out);
  if (auto st = collectSystemInfo(ctx, out); !st) {
    logger_.Warn("failed to collect system info", {log::ErrAttr(st.error())});
  }
  logger_.Debug("system collection completed",
                {{"metric_count", static_cast<int64_t>(out.size())}});
  return out;
}

// On failure the reading is left out, unlike the user and process counts, which fall back to 0.
void Collector::collectUptime(const base::Context& ctx, std::vector<metrics::Metric>& out) {
  auto up = host_->Uptime(ctx);
  if (!up) {
    logger_.Warn("failed to collect uptime",
                 {log::ErrAttr(base::Wrap(up.error(), "failed to get uptime"))});
    return;
  }
  addGauge(out, "system_uptime", static_cast<double>(*up));
}

void Collector::collectLoadAverage(const base::Context& ctx, std::vector<metrics::Metric>& out) {
  auto load = host_->LoadAverage(ctx);
  if (!load) {
    logger_.Warn("failed to collect load average",
                 {log::ErrAttr(base::Wrap(load.error(), "failed to get load average"))});
    return;
  }
  addGauge(out, "system_load1", load->Load1);
  addGauge(out, "system_load5", load->Load5);
  addGauge(out, "system_load15", load->Load15);
}

base::Result<UpdateCounts> Collector::collectUpdateInfoFromCache(
    std::vector<metrics::Metric>& out) {
  auto v = cache::DefaultManager().Get(UpdatesCacheKey(hostname_));
  if (!v) return base::Fail("update cache not populated yet");
  // The pointer form of any_cast gives null on a type mismatch instead of throwing. It matches the
  // exact type, so the record must be stored as an UpdateCounts. rec points into v, which is why
  // the function returns a copy.
  const auto* rec = std::any_cast<UpdateCounts>(&*v);
  if (rec == nullptr) return base::Fail("unexpected update cache type " + typeName(v->type()));
  addGauge(out, "system_updates_available_count", rec->Available);
  // An unknown security count is left out along with the package list, so that it cannot be
  // mistaken for zero.
  if (!rec->SecurityUnknown) {
    addGauge(out, "system_security_updates_count", rec->Security);
    for (const auto& p : rec->Vulnerable) {
      // The value is a constant 1; what matters is in the labels, one reading per package.
      out.push_back(builder_.GaugeWithLabels(
          "system_vulnerable_package", 1,
          vulnerablePackageLabels(p.Name, p.Version, p.Issue, p.CVEs, p.URL)));
    }
  }
  return *rec;
}

void Collector::collectUpdateStatus(const base::Context& ctx, std::vector<metrics::Metric>& out) {
  auto r = rebootRequired(ctx);
  if (r) {
    addGauge(out, "system_reboot_required", *r ? 1 : 0);
    return;
  }
  // A host with no kernel file to judge by gives no reading and no log line; other errors are
  // logged.
  if (base::Is(r.error(), kNotRecorded)) return;
  logger_.Debug("reboot-required check failed", {log::ErrAttr(r.error())});
}

base::Result<bool> Collector::rebootRequired(const base::Context& ctx) {
  auto bt = host_->BootTime(ctx);
  if (!bt) return base::Fail(bt.error());
  return kernelInstalledSinceBoot(kernel_pattern_,
                                  base::FromUnixSeconds(static_cast<int64_t>(*bt)));
}

// A single newer file settles the answer as true. False needs at least one regular file to have
// been examined, and with none the answer is kNotRecorded.
base::Result<bool> kernelInstalledSinceBoot(const std::string& pattern, base::Time boot_time) {
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  // A pattern without matches is not an error at this point: the loop is skipped and the function
  // ends in kNotRecorded.
  if (rc != 0 && rc != GLOB_NOMATCH) {
    ::globfree(&g);
    return base::Fail("syntax error in pattern");
  }
  bool seen = false;
  std::optional<bool> result;
  for (size_t i = 0; rc == 0 && i < g.gl_pathc && !result; ++i) {
    struct stat st {};
    // lstat does not follow symbolic links, so a link to a kernel is passed over just as a
    // directory is.
    if (::lstat(g.gl_pathv[i], &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The status-change time, to the nanosecond.
    auto ctime =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<base::Time::duration>(
            std::chrono::seconds(st.st_ctim.tv_sec) +
            std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    // The status-change time moves when a file is replaced, even if its modification time was set
    // to an older date. A time equal to boot_time does not count as newer.
    if (ctime > boot_time) {
      result = true;
      break;
    }
    seen = true;
  }
  ::globfree(&g);
  if (result) return *result;
  if (seen) return false;
  return base::Fail(base::MakeError(kNotRecorded));
}

void Collector::collectUserCount(const base::Context& ctx, std::vector<metrics::Metric>& out) {
  auto n = getUnixUserCount(ctx);
  if (!n) {
    logger_.With({{"component", "collector"}, {"type", "system"}})
        .Warn("failed to get user count", {log::ErrAttr(n.error())});
    // The series continues with 0 on failure, so the warning is what tells an unreadable source
    // from an empty one.
    addGauge(out, "connected_users_count", 0);
    return;
  }
  logger_.Debug("collected user count", {{"count", static_cast<int64_t>(*n)}});
  addGauge(out, "connected_users_count", static_cast<double>(*n));
}

base::Result<size_t> Collector::getUnixUserCount(const base::Context& ctx) {
  auto users = host_->Users(ctx);
  if (!users) {
    // A host that keeps no login records has nobody logged in.
    if (base::Is(users.error(), base::kNotExist)) return size_t{0};
    return base::Fail(users.error());
  }
  // Counts the entries the host returns without merging equal names.
  return users->size();
}

void Collector::collectProcessCount(const base::Context& ctx, std::vector<metrics::Metric>& out) {
  auto pids = host_->Pids(ctx);
  if (!pids) {
    logger_.With({{"component", "collector"}, {"type", "system"}})
        .Warn("failed to get process count", {log::ErrAttr(pids.error())});
    addGauge(out, "processes_running_count", 0);
    return;
  }
  logger_.Debug("collected process count", {{"count", static_cast<int64_t>(pids->size())}});
  // The value is the length of the pid list; the state of the processes is not looked at.
  addGauge(out, "processes_running_count", static_cast<double>(pids->size()));
}

base::Status Collector::collectSystemInfo(const base::Context& ctx,
                                          std::vector<metrics::Metric>& out) {
  auto& cache = cache::DefaultManager();
  std::string key = InfoCacheKey(hostname_);
  // While the entry lives its labels are reused as they are, so a change in the host's details can
  // take up to 15 minutes to appear.
  if (auto cached = cache.GetAs<metrics::Metric>(key)) {
    logger_.Debug("using cached system info");
    cached->Timestamp = base::Now();
    out.push_back(std::move(*cached));
    return base::Ok();
  }
  auto info = host_->Info(ctx);
  // Nothing is cached on failure, so the next collection asks the host again.
  if (!info) return base::Fail(base::Wrap(info.error(), "failed to get host info"));
  metrics::Metric m = builder_.GaugeWithLabels("system_info", 1,
                                               {{"arch", platform::BuildArch()},
                                                {"os", info->OS},
                                                {"platform", info->Platform},
                                                {"family", info->PlatformFamily},
                                                {"version", info->PlatformVersion},
                                                {"kernel_version", info->KernelVersion}});
  // The cache must be given m before the move below empties it.
  cache.Set(key, m, kInfoTTL);
  out.push_back(std::move(m));
  logger_.Debug("updated system info cache");
  return base::Ok();
}

}  // namespace stelvarin::collectors::system
