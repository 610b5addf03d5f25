// The service's remote settings and the connection test.
#include "agent/agent.h"
#include "base/redact.h"
#include "http/client.h"
#include "http/endpoints.h"
#include "metrics/interfaces.h"
#include "transmit/reply.h"
#include "transmit/transmitter.h"

namespace stelvarin::agent {

namespace {

// The connection test and the settings fetch both build their request here, so the test exercises
// the same URL and key as the fetch; each caller sets its own body limit.
http::Request configRequest(const config::Config& cfg, const std::string& version) {
  http::Request req;
  req.Method = "GET";
  req.URL = http::ConfigURL(cfg.ServerURL);
  req.Headers = http::ServiceHeaders(cfg.APIKey.Reveal(), version);
  return req;
}

}  // namespace

// Any HTTP status counts as a result, 401 and 503 included; an error means that no reply came. The
// fetch time and the fetched flag stay untouched, so a probe does not count as a settings fetch.
base::Result<int> Agent::probeService(const base::Context& ctx) {
  http::Request req = configRequest(config_, version_);
  req.MaxResponseBytes = 1;  // the body is not read
  auto resp = httpClient_.Do(ctx, req);
  if (!resp) return base::Fail(base::RedactError(resp.error()));
  return resp->Status;
}

base::Status Agent::FetchRemoteConfig(const base::Context& ctx) {
  // Taken before the request goes out, so a fetch that fails on any path below still moves the
  // time of the last fetch.
  lastConfigFetch_ = clock_->Steady();
  auto [fctx, cancel] = base::WithTimeout(ctx, opts_.timings.configFetch);
  base::CancelOnDestroy release(cancel);

  http::Request req = configRequest(config_, version_);
  req.MaxResponseBytes = transmit::kMaxSettingsBytes;
  auto resp = httpClient_.Do(fctx, req);
  if (!resp) {
    // fctx also ends when ctx does, so the timeout message is kept for a deadline that passed
    // while the caller's context was still live.
    if (base::Is(resp.error(), base::kDeadlineExceeded) && !ctx.Done()) {
      return base::Fail("config fetch timed out after " +
                        base::FormatDuration(opts_.timings.configFetch));
    }
    return base::Fail(base::RedactError(resp.error()).Wrap("fetching config"));
  }
  if (resp->Status != 200) {
    return base::Fail("config fetch failed: status " + std::to_string(resp->Status));
  }
  // Checked before decoding, so a cut-off body is reported as too large and not as malformed.
  if (resp->Truncated) return base::Fail("decoding config: reply larger than the limit");
  auto settings = transmit::DecodeRemoteSettings(resp->Body);
  if (!settings) return base::Fail(settings.error().Wrap("decoding config"));
  if (!settings->Success) return base::Fail("API returned success=false");

  // 1. Compression, once allowed, stays allowed until the service refuses a compressed report.
  if (settings->AcceptsGzip) {
    if (auto* g = dynamic_cast<transmit::GzipAllower*>(&delivery_->transmitter())) g->AllowGzip();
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
  // A missing interval becomes 0 and is refused here, while 10 and 3600 themselves pass. This
  // return keeps the old interval, but steps 1 to 3 have already taken effect.
  if (secs < 10 || secs > 3600) {
    return base::Fail("invalid reporting interval from server: " + std::to_string(secs) +
                      " seconds");
  }
  // With a unit of 10 ms, 20 gives 200 ms; the range check above keeps the product within 3600
  // units.
  base::Duration next = secs * opts_.timings.intervalUnit;
  base::Duration old;
  {
    // The lock covers just the swap; the comparison and the logging below work on the local
    // copies.
    std::lock_guard lock(mu_);
    old = reportingInterval_;
    reportingInterval_ = next;
  }
  // Reached only when every step has passed; a later failed fetch does not clear it here.
  configFetched_ = true;
  if (old != next) {
    logger_.Info("reporting interval updated", {log::DurationAttr("old_interval", old),
                                                log::DurationAttr("new_interval", next),
                                                {"plan_id", settings->PlanID}});
  }
  return base::Ok();
}

}  // namespace stelvarin::agent
