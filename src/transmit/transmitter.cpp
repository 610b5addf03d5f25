/*
 * Posts readings and snapshots to the service as one JSON payload and learns from its replies.
 * Send first honours the backoff window, then encodes once and runs sendWithRateLimit under Retry;
 * that calls post, which picks the compressed or plain body, and sendRequest, which sorts the HTTP
 * status into an outcome. A 2xx reply goes to handleResponse, which updates the config revision,
 * gzip use and the update hint. mu_ guards the failure state that recordOutcome writes and
 * shouldBackoff reads, revMu_ guards the revision, and the gzip flags, latency and last status are
 * atomics.
 */
#include "transmit/transmitter.h"

#include <charconv>
#include <cmath>

#include "base/json.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/time.h"
#include "http/endpoints.h"
#include "http/gzip.h"
#include "transmit/reply.h"
#include "transmit/wire.h"

namespace stelvarin::transmit {

namespace {

using std::chrono::seconds;

constexpr size_t kGzipMinBytes = 1024;
constexpr size_t kReplyMaxBytes = 64 << 10;
// Three waits allow four calls of post, the first one and one after each wait.
constexpr int kMaxRateLimitWaits = 3;
constexpr base::Duration kMaxRateLimitWait = seconds(300);
constexpr int kBackoffThreshold = 3;
constexpr base::Duration kBackoffBase = seconds(30);
constexpr base::Duration kBackoffMax = seconds(300);

}  // namespace

// Accepts whole seconds of at least 1. from_chars takes no plus sign, so one is removed first:
// "+5" gives 5. "0", "5s", " 5", an HTTP date and a number beyond int64 give nothing, because the
// whole text must be used up without an error.
std::optional<int64_t> retryAfterSeconds(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view v = *header;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || n < 1) return std::nullopt;
  return n;
}

// The result of one request: an attempt's outcome, or a usable rate-limit wait.
struct HTTPTransmitter::RequestOutcome {
  // Holds an error also when rateWait is set; sendWithRateLimit then drops it and waits instead.
  resilience::Attempt attempt;
  // Set only for a 429 whose Retry-After could be read.
  std::optional<base::Duration> rateWait;
};

HTTPTransmitter::HTTPTransmitter(std::shared_ptr<const TransmitterConfig> config,
                                 std::string hostname, std::string version, log::Logger logger,
                                 TransmitterOptions options)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      httpClient_(options.Client ? *options.Client : http::SharedClient()),
      version_(version.empty() ? "dev" : std::move(version)),
      hostname_(hostname.empty() ? "unknown" : std::move(hostname)),
      clock_(options.Clock ? std::move(options.Clock) : base::RealClock()) {}

base::Result<std::shared_ptr<HTTPTransmitter>> NewHTTPTransmitter(
    std::shared_ptr<const TransmitterConfig> config, std::string hostname, std::string version,
    std::optional<log::Logger> logger, TransmitterOptions options) {
  // Checked once here because createPayload and sendRequest use config_ without testing it.
  if (!config) return base::Fail("configuration cannot be nil");
  log::Logger l = logger ? *logger : log::Logger();
  return std::make_shared<HTTPTransmitter>(std::move(config), std::move(hostname),
                                           std::move(version), l.With("component", "transmitter"),
                                           std::move(options));
}

base::Status HTTPTransmitter::Close() {
  httpClient_.CloseIdleConnections();
  return base::Ok();
}

void HTTPTransmitter::AllowGzip() {
  // A refusal of compressed data is final for this object: a later reply that accepts gzip does
  // not turn it on again.
  if (!gzipRefused_.load()) gzipOK_.store(true);
}

std::string HTTPTransmitter::ConfigRev() const {
  std::lock_guard lock(revMu_);
  return configRev_;
}

int HTTPTransmitter::FailureCount() const {
  std::lock_guard lock(mu_);
  return consecutiveFailures_;
}

// Below 3 failures in a row there is no wait. After that the window doubles: 30 s at 3, 60 s at 4,
// 120 s at 5 and 240 s at 6, then 300 s. The steady clock keeps changes of the system time from
// stretching or cutting it.
bool HTTPTransmitter::shouldBackoff() const {
  std::lock_guard lock(mu_);
  int n = consecutiveFailures_;
  if (n < kBackoffThreshold || !lastFailure_) return false;
  base::Duration wait = kBackoffMax;
  // The bound on the exponent keeps the shift small however long the failures go on.
  if (n - kBackoffThreshold < 4) wait = std::min(kBackoffMax, kBackoffBase * (1 << (n - 3)));
  return clock_->Steady() - *lastFailure_ < wait;
}

// Counts one result for each Send that got past the backoff, however many attempts it took. A Send
// turned away by shouldBackoff does not come here, so it neither raises the count nor extends the
// window.
void HTTPTransmitter::recordOutcome(const base::Status& result) {
  std::lock_guard lock(mu_);
  if (!result) {
    ++consecutiveFailures_;
    lastFailure_ = clock_->Steady();
    // Runs at 5, 10, 15 failures and so on, so that later requests do not keep reusing old
    // connections.
    if (consecutiveFailures_ % 5 == 0) {
      httpClient_.CloseIdleConnections();
      logger_.Info("cleared idle connections after persistent failures",
                   {{"consecutive_failures", consecutiveFailures_}});
    }
    return;
  }
  if (consecutiveFailures_ > 0) {
    logger_.Info("transmission recovered",
                 {{"previous_consecutive_failures", consecutiveFailures_}});
  }
  consecutiveFailures_ = 0;
  lastFailure_.reset();
}

std::string HTTPTransmitter::createPayload(const std::vector<metrics::Metric>& readings,
                                           const std::vector<metrics::Snapshot>& snapshots) {
  PayloadHeader header;
  header.Version = version_;
  header.Hostname = hostname_;
  header.AgentUID = agentUID_;
  header.TenantID = config_->TenantID;
  // This is the latency of the last accepted request, so a payload reports on an earlier one, not
  // on itself.
  header.LatencyMs = lastLatencyMs_.load();
  if (selfUpdateState_) header.SelfUpdate = selfUpdateState_();
  // This only logs; the full list is handed on to EncodePayload.
  if (snapshots.size() > kMaxSnapshots) {
    logger_.Warn("truncating snapshots to server limit",
                 {{"count", snapshots.size()}, {"limit", kMaxSnapshots}});
  }
  std::string body;
  std::vector<std::string> skipped;
  EncodePayload(header, readings, snapshots, body, &skipped);
  for (const auto& name : skipped) {
    nonFinite_.Warn(logger_, name, "left out a reading whose value is not a finite number",
                    {{"metric", name}});
  }
  return body;
}

base::Status HTTPTransmitter::Send(const base::Context& ctx,
                                   const std::vector<metrics::Metric>& readings,
                                   const std::vector<metrics::Snapshot>& snapshots) {
  // With nothing to send the call succeeds even during backoff and leaves the failure count alone.
  if (readings.empty() && snapshots.empty()) return base::Ok();
  if (shouldBackoff()) {
    return base::Fail(kBackingOff,
                      std::string(kBackingOff.name) + " (" + std::to_string(FailureCount()) + ")");
  }

  std::string body = createPayload(readings, snapshots);
  std::optional<std::string> compressed;
  if (gzipOK_.load() && body.size() >= kGzipMinBytes) {
    // If compression fails, compressed stays empty and the plain body is sent. body is kept in
    // either case, since post may fall back to it.
    if (auto gz = http::Gzip(body, 1)) compressed = std::move(*gz);
  }

  // The attempts share the one encoded payload, so a retry repeats the same bytes. The sleep goes
  // through clock_, so the delays follow the injected clock.
  base::Status result = resilience::Retry(
      ctx, [&]() { return sendWithRateLimit(ctx, body, compressed ? &*compressed : nullptr); },
      {.Attempts = 3,
       .Delay = seconds(2),
       .Sleep = [this](const base::Context& c, base::Duration d) { return clock_->Sleep(c, d); }});
  recordOutcome(result);

  if (!result) {
    logger_.Warn("failed to send metrics",
                 {log::ErrAttr(result.error()), {"count", readings.size()}});
    return result;
  }
  logger_.Debug("sent metrics", {{"count", readings.size()}, {"snapshots", snapshots.size()}});
  return base::Ok();
}

// Rate-limit waits happen inside a single attempt, so they do not use up the three that Send
// allows.
resilience::Attempt HTTPTransmitter::sendWithRateLimit(const base::Context& ctx,
                                                       const std::string& body,
                                                       const std::string* compressed) {
  for (int waits = 0;; ++waits) {
    RequestOutcome out = post(ctx, body, compressed);
    if (!out.rateWait) return out.attempt;
    if (waits == kMaxRateLimitWaits) {
      return std::unexpected(resilience::Permanent(base::MakeError(
          "rate limited: exceeded " + std::to_string(kMaxRateLimitWaits) + " retries")));
    }
    // The server's wait is cut to 300 s: Retry-After 3600 leads to another request after five
    // minutes. A sleep that ends early returns the context's error, or a cancellation if it has
    // none.
    if (!clock_->Sleep(ctx, std::min(*out.rateWait, kMaxRateLimitWait))) {
      return base::Fail(ctx.Err().value_or(base::MakeError(base::kCanceled)));
    }
  }
}

HTTPTransmitter::RequestOutcome HTTPTransmitter::post(const base::Context& ctx,
                                                      const std::string& body,
                                                      const std::string* compressed) {
  // gzipRefused_ is checked again here because compressed was made before the first attempt, and
  // an earlier attempt may have met the refusal since.
  if (compressed != nullptr && !gzipRefused_.load()) {
    RequestOutcome out = sendRequest(ctx, *compressed, "gzip");
    // Only a rejected payload points at the compression. Success, rate limits, a 401 and network
    // or server errors are returned as they are.
    if (out.attempt || !base::Is(out.attempt.error().Err(), kPayloadRejected)) return out;
    // The refusal is stored first, so that an AllowGzip call that comes between the two stores
    // cannot turn compression back on.
    gzipRefused_.store(true);
    gzipOK_.store(false);
    logger_.Warn("a compressed report was refused; sending uncompressed from now on",
                 {log::ErrAttr(out.attempt.error().Err())});
  }
  // After a refusal the plain body goes out at once, within the same attempt.
  return sendRequest(ctx, body, nullptr);
}

HTTPTransmitter::RequestOutcome HTTPTransmitter::sendRequest(const base::Context& ctx,
                                                             const std::string& body,
                                                             const char* encoding) {
  http::Request req;
  req.Method = "POST";
  req.URL = http::DataURL(config_->ServerURL);
  req.Headers.emplace_back("Content-Type", "application/json");
  if (encoding != nullptr) req.Headers.emplace_back("Content-Encoding", encoding);
  for (auto& h : http::ServiceHeaders(config_->APIKey.Reveal(), version_)) req.Headers.push_back(h);
  req.Body = body;
  req.MaxResponseBytes = kReplyMaxBytes;
  std::optional<base::SteadyTime> arrived;
  // Takes the time when the headers arrive, so that the latency leaves out reading the body.
  req.OnHeaders = [&] { arrived = clock_->Steady(); };

  base::SteadyTime start = clock_->Steady();
  auto resp = httpClient_.Do(ctx, req);
  if (!resp) {
    // 0 stands for no HTTP status at all, and replaces the status of an earlier request.
    lastStatus_.store(0);
    return {base::Fail(base::Wrap(base::RedactError(resp.error()), "request failed")),
            std::nullopt};
  }
  int status = resp->Status;
  lastStatus_.store(status);

  // 429, 401, 408 and 425 must be tested before the general 4xx branch, which would otherwise
  // report them as a rejected payload.
  if (status == 429) {
    auto retry_after = resp->Header("Retry-After");
    logger_.Warn("rate limited by server",
                 {{"retry_after", retry_after.value_or("")},
                  {"plan_interval", resp->Header("X-RateLimit-Interval").value_or("")},
                  {"host", resp->Header("X-RateLimit-Host").value_or("")}});
    if (auto secs = retryAfterSeconds(retry_after)) {
      // Beyond the cap the value only matters as "long"; avoid overflowing the duration.
      int64_t capped = std::min<int64_t>(*secs, 1 << 30);
      return {base::Fail(base::MakeError("rate limited: retry after " +
                                         base::FormatDuration(seconds(capped)))),
              seconds(capped)};
    }
    // Without a usable Retry-After there is no rateWait, so this counts as an ordinary failed
    // attempt and is left to Retry.
    return {base::Fail("rate limited: status 429, Retry-After " +
                       base::Quote(retry_after.value_or(""))),
            std::nullopt};
  }
  if (status == 401) {
    return {std::unexpected(resilience::Permanent(
                base::MakeError("authentication denied: wrong tenant_id or api_key"))),
            std::nullopt};
  }
  if (status == 408 || status == 425) {
    return {base::Fail("server returned status " + std::to_string(status)), std::nullopt};
  }
  if (status >= 400 && status <= 499) {
    return {std::unexpected(resilience::Permanent(
                base::Wrap(base::MakeError(kPayloadRejected),
                           "server rejected payload: status " + std::to_string(status)))),
            std::nullopt};
  }
  if (status >= 200 && status <= 299) {
    // The report counts as delivered whatever the reply body holds; handleResponse returns nothing
    // and a bad body is only logged.
    handleResponse(*resp);
    auto elapsed = arrived.value_or(clock_->Steady()) - start;
    lastLatencyMs_.store(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    return {{}, std::nullopt};
  }
  // Statuses outside 2xx and 4xx end here, such as 302 or 503, as failures not marked permanent.
  return {base::Fail("server returned status " + std::to_string(status)), std::nullopt};
}

void HTTPTransmitter::handleResponse(const http::Response& resp) {
  if (resp.BodyError || resp.Body.empty()) return;

  auto reply = DecodeServiceReply(resp.Body);
  if (!reply) {
    logger_.Debug("could not parse server response", {log::ErrAttr(reply.error())});
    return;
  }
  // An empty revision means that the reply had none, so the one already known is kept.
  if (!reply->ConfigRev.empty()) {
    std::lock_guard lock(revMu_);
    configRev_ = reply->ConfigRev;
  }
  if (reply->AcceptsGzip) AllowGzip();
  // The offer can be present without a version, and is then ignored. The callback runs after
  // revMu_ is released, so it may call ConfigRev, and it runs within Send, which waits for it to
  // return.
  if (reply->Update && !reply->Update->Version.empty() && onUpdateHint_) {
    onUpdateHint_(*reply->Update);
  }
}

}  // namespace stelvarin::transmit
