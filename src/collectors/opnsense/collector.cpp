/*
 * Builds the collector's paths, log readers and ordered source list, and runs one collection cycle
 * over them. Collect hands the same emitter to each source in turn, so all gauges of a cycle share
 * one clock reading and end up in one vector in source order. A failing source is logged through
 * warnOnce and the cycle goes on; the cycle itself fails only when no source succeeded. The
 * constructor sets the default paths first, then applies the options, then builds the readers and
 * sources.
 */
#include <sys/stat.h>

#include "collectors/opnsense/frame.h"
#include "collectors/opnsense/opnsense.h"

namespace stelvarin::collectors::opnsense {

void emitter::gauge(const std::string& name, metrics::Labels labels, double value) {
  out.push_back(c->builder_.WithTimestamp(ts).GaugeWithLabels(name, value, std::move(labels)));
}

Collector::Collector(std::string hostname, TestSeams seams, std::vector<Option>&& opts)
    : hostname_(std::move(hostname)), builder_(hostname_, base::Now()), root_(seams.root) {
  configXML_ = underRoot(root_, "/conf/config.xml");
  backupDir_ = underRoot(root_, "/conf/backup");
  firmwareJSON_ = underRoot(root_, "/tmp/pkg_upgrade.json");
  eveJSON_ = underRoot(root_, "/var/log/suricata/eve.json");
  suricataPID_ = underRoot(root_, "/var/run/suricata.pid");
  filterLogDir_ = underRoot(root_, "/var/log/filter");
  auditLogDir_ = underRoot(root_, "/var/log/audit");
  versionMarker_ = underRoot(root_, "/usr/local/opnsense/version/core");
  crowdsecBin_ = underRoot(root_, "/usr/local/bin/cscli");
  crowdsecCfg_ = underRoot(root_, "/usr/local/etc/crowdsec/config.yaml");
  run_ = seams.run ? std::move(seams.run) : CommandRunner(runCommand);
  clock_ = seams.clock ? std::move(seams.clock) : base::RealClock();
  // Options run after the defaults are set, so a value they assign replaces the default.
  for (auto& o : opts) o(*this);
  // The path functions read the directory fields when they are called.
  eve_ = std::make_unique<tailer>([this](base::Time) { return eveJSON_; });
  filter_ = std::make_unique<tailer>(
      [this](base::Time t) { return dailyLog(filterLogDir_, "filter", t); });
  audit_ =
      std::make_unique<tailer>([this](base::Time t) { return dailyLog(auditLogDir_, "audit", t); });
  // A list that is present but empty is taken as given: Collect then succeeds with no metrics.
  if (seams.sources) {
    sources_ = std::move(*seams.sources);
  } else {
    const auto bind = [this](base::Status (Collector::*fn)(const base::Context&, emitter&)) {
      return [this, fn](const base::Context& ctx, emitter& em) { return (this->*fn)(ctx, em); };
    };
    // The order matters: later sources read what "config" left in cfg_.
    sources_ = {
        {"config", bind(&Collector::collectConfig)},
        {"version", bind(&Collector::collectVersion)},
        {"firmware", bind(&Collector::collectFirmware)},
        {"ids", bind(&Collector::collectIDS)},
        {"filterlog", bind(&Collector::collectFilterLog)},
        {"auth", bind(&Collector::collectAuth)},
        {"gateways", bind(&Collector::collectGateways)},
        {"pf", bind(&Collector::collectPF)},
        {"carp", bind(&Collector::collectCARP)},
    };
  }
}

std::shared_ptr<Collector> NewCollector(std::string hostname, std::vector<Option> opts) {
  return std::shared_ptr<Collector>(
      new Collector(std::move(hostname), TestSeams{}, std::move(opts)));
}

std::shared_ptr<Collector> NewCollectorForTest(std::string hostname, TestSeams seams,
                                               std::vector<Option> opts) {
  return std::shared_ptr<Collector>(
      new Collector(std::move(hostname), std::move(seams), std::move(opts)));
}

Option WithLogger(log::Logger logger) {
  return [logger = std::move(logger)](Collector& c) { c.logger_ = logger; };
}

bool Collector::Enabled() { return fileExists(versionMarker_) && fileExists(configXML_); }

// stat follows symbolic links, and any failure of the call reads as an absent file.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Stays silent while a key keeps failing with the text it last logged. Success does not clear that
// text, so a source that fails, recovers and fails the same way again is logged once.
void Collector::warnOnce(const std::string& key, const base::Error& err) {
  std::lock_guard lock(mu_);
  auto it = warned_.find(key);
  if (it != warned_.end() && it->second == err.Text()) return;
  warned_[key] = err.Text();
  logger_.Warn("opnsense source unavailable; no metrics emitted for it",
               {{"source", key}, log::ErrAttr(err)});
}

base::Result<std::vector<metrics::Metric>> Collector::Collect(const base::Context& ctx) {
  emitter em{this, clock_->Now(), {}};
  // Without this, a cycle whose "config" source fails would leave later sources reading the
  // previous cycle's configuration.
  cfg_.reset();
  std::vector<base::Error> errors;
  for (const auto& src : sources_) {
    auto st = src.fn(ctx, em);
    // Gauges that a source emitted before failing stay in em.out.
    if (st) continue;
    errors.push_back(st.error().Wrap(src.name));
    warnOnce(src.name, st.error());
  }
  // Eight failures out of nine still count as success. The empty check also keeps errors.front()
  // from being called on an empty vector.
  if (!sources_.empty() && errors.size() == sources_.size()) {
    std::string text;
    for (const auto& e : errors) {
      if (!text.empty()) text += '\n';
      text += e.Text();
    }
    return base::Fail(base::Error(std::move(text), errors.front()));
  }
  return std::move(em.out);
}

}  // namespace stelvarin::collectors::opnsense
