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

  // 1. Compression, once allowed, stays allowed until the service refuses a compressed report.
  if (gzip->value_or(false)) {
    if (auto* g = dynamic_cast<GzipAllower*>(transmitter_.get())) g->AllowGzip();
  }
  // 2 and 3: the benchmark profile and the Kubernetes settings go to their collectors, which
  // join the agent with their own issues; until then they have no receiver here.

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
