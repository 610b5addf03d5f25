// The log sources: "ids" (the intrusion-detection event log), "filterlog" (the packet filter's
// daily log) and "auth" (logins in the daily audit log). Each counts what was appended since
// the previous cycle.
#include <set>

#include "base/decimal.h"
#include "base/file.h"
#include "base/strings.h"
#include "collectors/opnsense/frame.h"
#include "collectors/opnsense/logs.h"
#include "collectors/opnsense/opnsense.h"

namespace stelvarin::collectors::opnsense {

namespace {

// Adds as integers and converts once at the end, so no rounding builds up between steps.
double sum(const countMap& counts) {
  int64_t total = 0;
  for (const auto& [k, v] : counts) total += v;
  return static_cast<double>(total);
}

// Looks the key up without inserting it, so a key that was never counted reads as 0 and the map
// stays as it was.
int64_t countOf(const countMap& counts, std::string_view key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

// Stays silent at 0, so the series shows up only in cycles that skipped something.
void skippedGauge(emitter& em, const char* log, int64_t skipped) {
  if (skipped > 0)
    em.gauge("opnsense_log_skipped_bytes", {{"log", log}}, static_cast<double>(skipped));
}

}  // namespace

std::optional<int> parsePidFile(std::string_view bytes) {
  // An overlong input is refused whole instead of being cut to a number that might name another
  // process.
  if (bytes.size() > kPidFileMax) return std::nullopt;
  // Only a single positive process id: 0 and negative values would address process groups, and
  // an id above INT_MAX would wrap to one.
  auto pid = base::ParseDecimal<int>(base::TrimSpace(bytes), {.sign = true});
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

// A missing pid file means not running. Any other failure to open or read it, and content that is
// no valid id, is an error, because the state is then unknown rather than false.
base::Result<bool> Collector::suricataRunning() {
  auto fd = openPlain(suricataPID_);
  if (!fd) {
    if (base::Is(fd.error(), base::kNotExist)) return false;
    return base::Fail(fd.error());
  }
  // Asks for one byte more than allowed, so that parsePidFile can tell a file of exactly 4096
  // bytes from a longer one.
  auto bytes = base::ReadAll(fd->get(), kPidFileMax + 1, suricataPID_);
  if (!bytes) return base::Fail(bytes.error());
  auto pid = parsePidFile(*bytes);
  if (!pid) return base::Fail("suricata pid file " + suricataPID_ + " is malformed");
  return processAlive(*pid);
}

// Emits in stages, and a failure keeps what was emitted before it: a malformed pid file still
// leaves the enabled and IPS mode gauges.
base::Status Collector::collectIDS(const base::Context&, emitter& em) {
  if (!cfg_)
    return base::Fail("IDS configuration unknown: config.xml could not be read this cycle");
  em.gauge("opnsense_ids_enabled", {}, b2f(cfg_->IDSEnabled));
  // While detection is off the event log is left alone, so the tailer resumes where it stopped.
  if (!cfg_->IDSEnabled) return base::Ok();
  em.gauge("opnsense_ids_ips_mode", {}, b2f(cfg_->IPSMode));
  // Comes before the log is read: when the pid file fails the cycle, the tailer has not been
  // called and no lines are consumed.
  auto running = suricataRunning();
  if (!running) return base::Fail(running.error());
  em.gauge("opnsense_ids_running", {}, b2f(*running));

  idsTally tally;
  auto res = eve_->each(em.ts, [&tally](std::string_view line) { tally.add(line); });
  if (!res) return base::Fail(res.error());
  // Without this return, a cycle that only primed the tailer would report zero alerts as if it had
  // counted.
  if (!res->ready) return base::Ok();

  em.gauge("opnsense_ids_alerts", {}, static_cast<double>(tally.alerts));
  em.gauge("opnsense_ids_blocked", {}, static_cast<double>(tally.blocked));
  // These three severities are emitted even at 0. Others, such as "unknown", have no gauge here,
  // so the three can add up to less than opnsense_ids_alerts.
  for (const char* sev : {"1", "2", "3"}) {
    em.gauge("opnsense_ids_alerts_by_severity", {{"severity", sev}},
             static_cast<double>(countOf(tally.bySeverity, sev)));
  }
  em.gauge("opnsense_ids_unique_sources", {}, static_cast<double>(tally.sources.size()));
  // The list travels in the labels, as ip_1 and count_1 onwards, and the value is the number of
  // entries: two sources give 2, whatever their counts.
  if (!tally.sources.empty()) {
    auto top = topN(tally.sources, 5);
    em.gauge("opnsense_ids_top_sources", snapshotLabels("ip", top),
             static_cast<double>(top.size()));
  }
  for (const auto& sig : topN(tally.signatures, 5)) {
    auto name = tally.signatureNames.find(sig.Key);
    em.gauge("opnsense_ids_top_signature",
             {{"signature_id", sig.Key},
              {"signature", truncate(name == tally.signatureNames.end() ? "" : name->second, 120)}},
             static_cast<double>(sig.Count));
  }
  // The tally starts empty, so the kernel gauges need a statistics record among this cycle's
  // lines. Each counter is tested alone because a record may carry just one.
  if (tally.lastStats) {
    if (tally.lastStats->kernel_packets) {
      em.gauge("opnsense_ids_kernel_packets", {}, *tally.lastStats->kernel_packets);
    }
    if (tally.lastStats->kernel_drops) {
      em.gauge("opnsense_ids_kernel_drops", {}, *tally.lastStats->kernel_drops);
    }
  }
  if (tally.unparsed > 0) {
    em.gauge("opnsense_ids_unparsed_lines", {}, static_cast<double>(tally.unparsed));
  }
  skippedGauge(em, "eve", res->skipped);
  return base::Ok();
}

base::Status Collector::collectFilterLog(const base::Context&, emitter& em) {
  filterTally tally;
  auto res = filter_->each(em.ts, [&tally](std::string_view line) { tally.add(line); });
  if (!res) return base::Fail(res.error());
  if (!res->ready) return base::Ok();

  // Merges and sorts the names of both maps, so an interface seen only in passed still gets a
  // blocked gauge of 0. The views point at the map keys, so the tally must not change while the
  // set is in use.
  std::set<std::string_view> interfaces;
  for (const auto& [k, v] : tally.blocked) interfaces.insert(k);
  for (const auto& [k, v] : tally.passed) interfaces.insert(k);
  for (std::string_view iface : interfaces) {
    const std::string name(iface);
    em.gauge("opnsense_filter_blocked", {{"interface", name}},
             static_cast<double>(countOf(tally.blocked, iface)));
    em.gauge("opnsense_filter_passed", {{"interface", name}},
             static_cast<double>(countOf(tally.passed, iface)));
  }
  em.gauge("opnsense_filter_blocked_total_interval", {}, sum(tally.blocked));
  em.gauge("opnsense_filter_passed_total_interval", {}, sum(tally.passed));
  em.gauge("opnsense_filter_blocked_unique_sources", {}, static_cast<double>(tally.sources.size()));
  if (!tally.sources.empty()) {
    auto top = topN(tally.sources, 5);
    em.gauge("opnsense_filter_blocked_top_sources", snapshotLabels("ip", top),
             static_cast<double>(top.size()));
  }
  if (!tally.ports.empty()) {
    auto top = topN(tally.ports, 5);
    em.gauge("opnsense_filter_blocked_top_ports", snapshotLabels("port", top),
             static_cast<double>(top.size()));
  }
  if (tally.unparsed > 0) {
    em.gauge("opnsense_filter_unparsed_lines", {}, static_cast<double>(tally.unparsed));
  }
  skippedGauge(em, "filter", res->skipped);
  return base::Ok();
}

base::Status Collector::collectAuth(const base::Context&, emitter& em) {
  authTally tally;
  auto res = audit_->each(em.ts, [&tally](std::string_view line) { tally.add(line); });
  if (!res) return base::Fail(res.error());
  if (!res->ready) return base::Ok();

  // Failures of both services are summed here and given apart below, so the two
  // opnsense_login_failures gauges add up to this one.
  em.gauge("security_failed_logins", {},
           static_cast<double>(tally.guiFailures + tally.sshFailures));
  em.gauge("security_failed_logins_unique_users", {}, static_cast<double>(tally.users.size()));
  em.gauge("security_failed_logins_unique_ips", {}, static_cast<double>(tally.ips.size()));
  if (!tally.ips.empty()) {
    auto top = topN(tally.ips, 5);
    auto labels = snapshotLabels("ip", top);
    labels["source"] = "opnsense-audit";
    em.gauge("security_failed_logins_top_ips", std::move(labels), static_cast<double>(top.size()));
  }
  em.gauge("opnsense_login_failures", {{"service", "gui"}}, static_cast<double>(tally.guiFailures));
  em.gauge("opnsense_login_failures", {{"service", "ssh"}}, static_cast<double>(tally.sshFailures));
  em.gauge("opnsense_login_successes", {{"service", "gui"}},
           static_cast<double>(tally.guiSuccesses));
  em.gauge("opnsense_login_successes", {{"service", "ssh"}},
           static_cast<double>(tally.sshSuccesses));
  skippedGauge(em, "audit", res->skipped);
  return base::Ok();
}

}  // namespace stelvarin::collectors::opnsense
