// The service's remote settings and the connection test.
#include "agent/agent.h"
#include "agent/reply.h"
#include "agent/wire.h"
#include "base/redact.h"
#include "http/client.h"
#include "http/endpoints.h"
#include "metrics/interfaces.h"

namespace stelvarin::agent {

namespace {

http::Request configRequest(const config::Config& cfg, const std::string& version) {
  http::Request req;
  req.Method = "GET";
  req.URL = http::ConfigURL(cfg.ServerURL);
  req.Headers = http::ServiceHeaders(cfg.APIKey.Reveal(), version);
  return req;
}

// One array element read with the member helpers, so that elements follow the same type rules
// as members; name is the element's path for messages ("levels[2]").
base::Json asMember(const std::string& name, const base::Json& element) {
  base::Json wrap = base::Json::object();
  wrap[name] = element;
  return wrap;
}

base::Result<std::vector<std::string>> stringList(const base::Json& obj, const std::string& key) {
  auto arr = base::GetArray(obj, key);
  if (!arr) return base::Fail(arr.error());
  std::vector<std::string> out;
  if (!*arr) return out;
  out.reserve((*arr)->size());
  for (size_t i = 0; i < (*arr)->size(); ++i) {
    std::string name = key + "[" + std::to_string(i) + "]";
    auto v = base::GetString(asMember(name, (**arr)[i]), name);
    if (!v) return base::Fail(v.error());
    out.push_back(v->value_or(""));
  }
  return out;
}

base::Result<std::vector<int64_t>> intList(const base::Json& obj, const std::string& key) {
  auto arr = base::GetArray(obj, key);
  if (!arr) return base::Fail(arr.error());
  std::vector<int64_t> out;
  if (!*arr) return out;
  out.reserve((*arr)->size());
  for (size_t i = 0; i < (*arr)->size(); ++i) {
    std::string name = key + "[" + std::to_string(i) + "]";
    auto v = base::GetInt(asMember(name, (**arr)[i]), name);
    if (!v) return base::Fail(v.error());
    out.push_back(v->value_or(0));
  }
  return out;
}

// Whole seconds as a duration; a count beyond what a duration holds saturates (a huge grace
// means "never", not a wrapped-around negative one).
base::Duration secondsSaturated(int64_t secs) {
  using ns = base::Duration;
  constexpr int64_t kMax = ns::max().count() / 1000000000;
  if (secs > kMax) return ns::max();
  if (secs < -kMax) return ns::min();
  return std::chrono::seconds(secs);
}

}  // namespace

base::Result<K8sSettings> DecodeK8sSettings(const base::Json& data) {
  K8sSettings out;
  auto cfg = base::GetObject(data, "k8s_config");
  if (!cfg) return base::Fail(cfg.error());
  if (*cfg == nullptr) return out;  // missing or null
  const base::Json& k = **cfg;
  auto list = base::GetArray(k, "excluded_namespaces");
  if (!list) return base::Fail(list.error().Wrap("k8s_config"));
  if (*list) {
    for (const base::Json& ns : **list) {
      if (!ns.is_string()) {
        return base::Fail(std::string("k8s_config: member \"excluded_namespaces\" holds a ") +
                          base::JsonTypeName(ns) + ", want string");
      }
      out.excluded.push_back(ns.get<std::string>());
    }
  }
  auto sustained = base::GetInt(k, "sustained_for_seconds");
  if (!sustained) return base::Fail(sustained.error().Wrap("k8s_config"));
  auto rollout = base::GetInt(k, "rollout_grace_seconds");
  if (!rollout) return base::Fail(rollout.error().Wrap("k8s_config"));
  out.sustainedFor = secondsSaturated(sustained->value_or(0));
  out.rolloutGrace = secondsSaturated(rollout->value_or(0));
  return out;
}

base::Result<std::shared_ptr<const collectors::cis::Profile>> DecodeCISProfile(
    const base::Json& data) {
  auto member = base::GetObject(data, "cis_profile");
  if (!member) return base::Fail(member.error());
  if (!*member) return std::shared_ptr<const collectors::cis::Profile>();
  const base::Json& obj = **member;
  const auto fail = [](const base::Error& e) { return base::Fail(e.Wrap("cis_profile")); };

  auto p = std::make_shared<collectors::cis::Profile>();
  auto revision = base::GetInt(obj, "revision");
  if (!revision) return fail(revision.error());
  p->Revision = revision->value_or(0);
  auto benchmark = base::GetString(obj, "benchmark");
  if (!benchmark) return fail(benchmark.error());
  p->Benchmark = benchmark->value_or("");
  auto levels = intList(obj, "levels");
  if (!levels) return fail(levels.error());
  p->Levels = std::move(*levels);
  auto enabled = stringList(obj, "enabled_checks");
  if (!enabled) return fail(enabled.error());
  p->EnabledChecks = std::move(*enabled);
  auto waivers = stringList(obj, "waivers");
  if (!waivers) return fail(waivers.error());
  p->Waivers = std::move(*waivers);

  auto overrides = base::GetObject(obj, "overrides");
  if (!overrides) return fail(overrides.error());
  if (*overrides) {
    for (const auto& [id, value] : (*overrides)->items()) {
      std::string name = "overrides[" + id + "]";
      const base::Json wrap = asMember(name, value);
      auto entry = base::GetObject(wrap, name);
      if (!entry) return fail(entry.error());
      collectors::cis::Override o;
      if (*entry) {
        auto expected = base::GetString(**entry, "expected");
        if (!expected) return fail(expected.error().Wrap(name));
        o.Expected = expected->value_or("");
      }
      p->Overrides[id] = std::move(o);
    }
  }
  return std::shared_ptr<const collectors::cis::Profile>(std::move(p));
}

base::Result<int> Agent::probeService(const base::Context& ctx) {
  http::Request req = configRequest(config_, version_);
  req.MaxResponseBytes = 1;  // the body is not read
  auto resp = httpClient_.Do(ctx, req);
  if (!resp) return base::Fail(base::RedactError(resp.error()));
  return resp->Status;
}

base::Status Agent::FetchRemoteConfig(const base::Context& ctx) {
  lastConfigFetch_ = base::SteadyClock::now();
  auto [fctx, cancel] = base::WithTimeout(ctx, opts_.timings.configFetch);
  base::CancelOnDestroy release(cancel);

  http::Request req = configRequest(config_, version_);
  req.MaxResponseBytes = kMaxSettingsBytes;
  auto resp = httpClient_.Do(fctx, req);
  if (!resp) {
    if (base::Is(resp.error(), base::kDeadlineExceeded) && !ctx.Done()) {
      return base::Fail("config fetch timed out after " +
                        base::FormatDuration(opts_.timings.configFetch));
    }
    return base::Fail(base::RedactError(resp.error()).Wrap("fetching config"));
  }
  if (resp->Status != 200) {
    return base::Fail("config fetch failed: status " + std::to_string(resp->Status));
  }
  if (resp->Truncated) return base::Fail("decoding config: reply larger than the limit");
  auto settings = DecodeRemoteSettings(resp->Body);
  if (!settings) return base::Fail(settings.error().Wrap("decoding config"));
  if (!settings->Success) return base::Fail("API returned success=false");

  // 1. Compression, once allowed, stays allowed until the service refuses a compressed report.
  if (settings->AcceptsGzip) {
    if (auto* g = dynamic_cast<GzipAllower*>(transmitter_.get())) g->AllowGzip();
  }
  // 2. The benchmark profile, none when the reply has none: that removes an earlier one.
  for (auto& [c, taker] : metrics::Facets<metrics::ProfileTaker>(*registry_)) {
    taker->SetProfile(settings->CISProfile);
  }
  // 3. The Kubernetes scope and thresholds; values that are not positive leave a threshold be.
  for (auto& [c, watcher] : metrics::Facets<metrics::ClusterWatcher>(*registry_)) {
    watcher->SetExcludedNamespaces(settings->K8s.excluded);
    watcher->SetThresholds(settings->K8s.sustainedFor, settings->K8s.rolloutGrace);
  }

  // 4. The reporting interval.
  int64_t secs = settings->ReportingInterval.value_or(0);
  if (secs < 10 || secs > 3600) {
    return base::Fail("invalid reporting interval from server: " + std::to_string(secs) +
                      " seconds");
  }
  base::Duration next = secs * opts_.timings.intervalUnit;
  base::Duration old;
  {
    std::lock_guard lock(mu_);
    old = reportingInterval_;
    reportingInterval_ = next;
  }
  configFetched_ = true;
  if (old != next) {
    logger_.Info("reporting interval updated", {log::DurationAttr("old_interval", old),
                                                log::DurationAttr("new_interval", next),
                                                {"plan_id", settings->PlanID}});
  }
  return base::Ok();
}

}  // namespace stelvarin::agent
