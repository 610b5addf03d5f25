// The device identity and the spool's snapshots that ride along with a cycle's first post.
#include "agent/agent.h"
#include "transmit/wire.h"
#include "metrics/interfaces.h"

namespace stelvarin::agent {

namespace {
// Only the metrics array and the snapshots array are measured against this; the post's other
// fields are not counted.
constexpr int64_t kPostBudget = 1040384;  // 1 MiB less 8 KiB

int64_t jsonLen(const base::Json& j) { return static_cast<int64_t>(base::Dump(j).size()); }
}  // namespace

std::shared_ptr<platform::Host> Agent::host() const {
  return opts_.host ? opts_.host : platform::DefaultHost();
}

std::string Agent::deviceRole() const { return roleOf(nullptr); }

// The scan order sets precedence: an enabled gateway collector wins over an enabled cluster
// watcher, and "server" is what remains. `gateway` is filled only on the "gateway" return, so
// buildIdentity can tell from an empty facet that there are no firewall facts to merge.
std::string Agent::roleOf(metrics::Facet<metrics::GatewayIdentifier>* gateway) const {
  for (auto& g : metrics::Facets<metrics::GatewayIdentifier>(*registry_)) {
    if (!g.collector->Enabled()) continue;
    if (gateway) *gateway = std::move(g);
    return "gateway";
  }
  for (const auto& [c, watcher] : metrics::Facets<metrics::ClusterWatcher>(*registry_)) {
    if (c->Enabled()) return "cluster";
  }
  return "server";
}

metrics::Snapshot Agent::buildIdentity() {
  identity::Device d;
  metrics::Facet<metrics::GatewayIdentifier> gateway;
  d.Role = roleOf(&gateway);
  d.Interfaces = opts_.interfaces ? opts_.interfaces() : identity::ReadInterfaces(*host());
  if (spool_) {
    if (auto facts = spool_->Identity()) {
      d.Extra = base::Json::object();
      for (auto& [k, v] : *facts) d.Extra[k] = v;
    }
  }
  // These host values are the fallback. With a gateway facet, both are overwritten below, even
  // when its answer is partial.
  auto [platform, version] = identity::HostPlatform(*host());
  d.Platform = platform;
  d.PlatformVersion = version;
  if (gateway.facet) {
    // A partial answer is used as it comes; its error is warned once per distinct text.
    auto id = gateway.facet->Identity();
    d.Platform = id.Platform;
    d.Vendor = id.Vendor;
    d.PlatformVersion = id.Version;
    d.Capabilities = id.Roles;
    if (id.InterfaceRoles) d.InterfaceRoles = *id.InterfaceRoles;
    if (id.Err) {
      // Only the last text is kept: errors A, A, B, A log three warnings, and A, success, A logs
      // two.
      if (id.Err->Text() != lastIdentityErr_) {
        lastIdentityErr_ = id.Err->Text();
        logger_.Warn("opnsense identity incomplete; omitting what could not be verified",
                     {log::ErrAttr(*id.Err)});
      }
    } else {
      lastIdentityErr_.clear();
    }
  }
  return identity::Build(d);
}

std::vector<base::Json> Agent::wireMetrics(const std::vector<metrics::Metric>& readings) const {
  std::vector<base::Json> out;
  out.reserve(readings.size());
  for (const auto& m : readings) out.push_back(transmit::ToPayloadMetric(m, hostname_));
  return out;
}

// Puts the identity first, then the cycle's own snapshots, then spool data in whatever room is
// left. With identity disabled, the snapshots pass through alone and the spool is not asked.
Agent::Extras Agent::withExtras(const std::vector<metrics::Snapshot>& snapshots,
                                const std::vector<metrics::Metric>& readings) {
  Extras out;
  if (!identityEnabled_) {
    out.snapshots = snapshots;
    return out;
  }
  out.snapshots.reserve(std::max(transmit::kMaxSnapshots, snapshots.size() + 1));
  out.snapshots.push_back(buildIdentity());
  out.snapshots.insert(out.snapshots.end(), snapshots.begin(), snapshots.end());

  base::Json wire = base::Json::array();
  for (auto& m : wireMetrics(readings)) wire.push_back(std::move(m));
  base::Json snaps = base::Json::array();
  for (const auto& s : out.snapshots) snaps.push_back({{"type", s.Type}, {"payload", s.Payload}});
  // Can be zero or negative. Metrics of 900000 bytes and snapshots of 100000 leave 40384 for the
  // spool; at zero or below it is skipped, while the cycle's own data is still returned whole.
  int64_t budget = kPostBudget - jsonLen(wire) - jsonLen(snaps);

  // The count check also keeps the unsigned subtraction below from wrapping around.
  if (out.snapshots.size() < transmit::kMaxSnapshots && budget > 0) {
    if (spool_) {
      auto next = spool_->Next(static_cast<int>(transmit::kMaxSnapshots - out.snapshots.size()), budget);
      // The last `spool` entries of out.snapshots are the spool's; the commit and giveUp callbacks
      // that go with them are handed on here, not called.
      out.spool = next.snapshots.size();
      for (auto& s : next.snapshots) out.snapshots.push_back(std::move(s));
      out.commit = std::move(next.commit);
      out.giveUp = std::move(next.giveUp);
    }
    return out;
  }
  if (spool_) {
    logger_.Warn("post is full; spool data deferred to a later cycle",
                 {{"snapshots", out.snapshots.size()}, {"budget_bytes", budget}});
  }
  return out;
}

}  // namespace stelvarin::agent
