// The service's remote settings and the connection test.
#include "agent/agent.h"
#include "http/client.h"
#include "http/endpoints.h"

namespace stelvarin::agent {

namespace {

// The settings reply is small; a larger body is not a settings document.
constexpr size_t kMaxSettingsBytes = 8 << 20;

http::Request configRequest(const config::Config& cfg, const std::string& version) {
  http::Request req;
  req.Method = "GET";
  req.URL = http::ConfigURL(cfg.ServerURL);
  req.Headers = http::ServiceHeaders(cfg.APIKey.Reveal(), version);
  return req;
}

// The Kubernetes part of the settings, decoded with the rest of the reply.
struct k8sSettings {
  std::vector<std::string> excluded;
  base::Duration sustainedFor{0};
  base::Duration rolloutGrace{0};
};

// Whole seconds as a duration; a count beyond what a duration holds saturates (a huge grace
// means "never", not a wrapped-around negative one).
base::Duration secondsSaturated(int64_t secs) {
  using ns = base::Duration;
  constexpr int64_t kMax = ns::max().count() / 1000000000;
  if (secs > kMax) return ns::max();
  if (secs < -kMax) return ns::min();
  return std::chrono::seconds(secs);
}

base::Result<k8sSettings> decodeK8sSettings(const base::Json& data) {
  k8sSettings out;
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

}  // namespace

base::Result<int> Agent::probeService(const base::Context& ctx) {
  http::Request req = configRequest(config_, version_);
  req.MaxResponseBytes = 1;  // the body is not read
  auto resp = httpClient_.Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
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
    return base::Fail(resp.error().Wrap("fetching config"));
  }
  if (resp->Status != 200) {
    return base::Fail("config fetch failed: status " + std::to_string(resp->Status));
  }
  if (resp->Truncated) return base::Fail("decoding config: reply larger than the limit");
  auto doc = base::ParseJson(resp->Body);
  if (!doc) return base::Fail(doc.error().Wrap("decoding config"));
  if (!doc->is_object()) return base::Fail("decoding config: reply is not a JSON object");

  auto success = base::GetBool(*doc, "success");
  if (!success) return base::Fail(success.error().Wrap("decoding config"));
  if (!success->value_or(false)) return base::Fail("API returned success=false");
  auto data_member = base::GetObject(*doc, "data");
  if (!data_member) return base::Fail(data_member.error().Wrap("decoding config"));
  static const base::Json kEmpty = base::Json::object();
  const base::Json& data = *data_member ? **data_member : kEmpty;

  auto interval = base::GetInt(data, "reporting_interval");
  auto gzip = base::GetBool(data, "accepts_gzip");
  auto plan = base::GetString(data, "plan_id");
  if (!interval) return base::Fail(interval.error().Wrap("decoding config"));
  if (!gzip) return base::Fail(gzip.error().Wrap("decoding config"));
  if (!plan) return base::Fail(plan.error().Wrap("decoding config"));
  auto k8s = decodeK8sSettings(data);
  if (!k8s) return base::Fail(k8s.error().Wrap("decoding config"));

  // 1. Compression, once allowed, stays allowed until the service refuses a compressed report.
  if (gzip->value_or(false)) {
    if (auto* g = dynamic_cast<GzipAllower*>(transmitter_.get())) g->AllowGzip();
  }
  // 2. The benchmark profile goes to its collector, which joins the agent with its own issue.
  // 3. The Kubernetes scope and thresholds; values that are not positive leave a threshold be.
  if (k8sCollector_) {
    k8sCollector_->SetExcludedNamespaces(k8s->excluded);
    k8sCollector_->SetThresholds(k8s->sustainedFor, k8s->rolloutGrace);
  }

  // 4. The reporting interval.
  int64_t secs = interval->value_or(0);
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
                                                {"plan_id", plan->value_or("")}});
  }
  return base::Ok();
}

}  // namespace stelvarin::agent
