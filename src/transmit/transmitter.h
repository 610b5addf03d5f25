#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "http/client.h"
#include "log/logger.h"
#include "metrics/metric.h"
#include "resilience/retry.h"
#include "selfupdate/offer.h"

namespace stelvarin::transmit {

// The service refused the report's content; the readings are not worth keeping.
inline constexpr base::ErrorKind kPayloadRejected{"payload rejected"};
// A send refused without a request because earlier sends kept failing.
inline constexpr base::ErrorKind kBackingOff{"backing off after consecutive transmission failures"};

// The report sender.
class MetricTransmitter {
 public:
  virtual ~MetricTransmitter() = default;
  virtual base::Status Close() = 0;
  virtual base::Status Send(const base::Context& ctx, const std::vector<metrics::Metric>& readings,
                            const std::vector<metrics::Snapshot>& snapshots) = 0;
};

// Optional operations of a transmitter, found with dynamic_cast.
class GzipAllower {
 public:
  virtual ~GzipAllower() = default;
  virtual void AllowGzip() = 0;
};
class ConfigRevReporter {
 public:
  virtual ~ConfigRevReporter() = default;
  virtual std::string ConfigRev() const = 0;
};
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual int64_t LastStatus() const = 0;
};

// A "Retry-After" value as the transmitter takes it: a whole number of seconds of at least 1
// (an optional "+" before it); none for a missing header and for anything else, such as a date.
std::optional<int64_t> retryAfterSeconds(const std::optional<std::string>& header);

// The settings a transmitter reads at every post.
struct TransmitterConfig {
  std::string TenantID;
  base::Secret APIKey;
  std::string ServerURL;  // without a trailing "/"
};

// Seams for tests; the defaults are the process's shared client and the real clock, whose
// steady time times the back-off and the posts and on which the retries and rate-limit waits
// sleep.
struct TransmitterOptions {
  std::optional<http::Client> Client;
  std::shared_ptr<const base::Clock> Clock;
};

// Posts reports to the service's "/agent/data" with retries, rate-limit waits, a back-off after
// repeated failures and compression once the service allows it. Send is called by one task at a
// time; the other operations may be called from any task.
class HTTPTransmitter final : public MetricTransmitter,
                              public GzipAllower,
                              public ConfigRevReporter,
                              public StatusReporter {
 public:
  HTTPTransmitter(std::shared_ptr<const TransmitterConfig> config, std::string hostname,
                  std::string version, log::Logger logger, TransmitterOptions options);

  base::Status Close() override;
  base::Status Send(const base::Context& ctx, const std::vector<metrics::Metric>& readings,
                    const std::vector<metrics::Snapshot>& snapshots) override;
  void AllowGzip() override;
  std::string ConfigRev() const override;
  int64_t LastStatus() const override { return lastStatus_.load(); }

  // Set once before the first send.
  void SetAgentUID(std::string id) { agentUID_ = std::move(id); }
  void SetUpdateHintHandler(selfupdate::HintHandler fn) { onUpdateHint_ = std::move(fn); }
  void SetSelfUpdateState(selfupdate::StateFunc fn) { selfUpdateState_ = std::move(fn); }

  // The measured duration of the last successful post in milliseconds, -1 before the first.
  int64_t LastLatencyMs() const { return lastLatencyMs_.load(); }
  bool GzipEnabled() const { return gzipOK_.load(); }
  int FailureCount() const;

 private:
  struct RequestOutcome;

  bool shouldBackoff() const;
  void recordOutcome(const base::Status& result);
  std::string createPayload(const std::vector<metrics::Metric>& readings,
                            const std::vector<metrics::Snapshot>& snapshots);
  resilience::Attempt sendWithRateLimit(const base::Context& ctx, const std::string& body,
                                        const std::string* compressed);
  RequestOutcome post(const base::Context& ctx, const std::string& body,
                      const std::string* compressed);
  RequestOutcome sendRequest(const base::Context& ctx, const std::string& body,
                             const char* encoding);
  void handleResponse(const http::Response& resp);

  std::shared_ptr<const TransmitterConfig> config_;
  log::Logger logger_;
  http::Client httpClient_;
  std::string version_;
  std::string hostname_;
  std::string agentUID_;
  std::atomic<int64_t> lastLatencyMs_{-1};
  std::atomic<int64_t> lastStatus_{0};
  selfupdate::HintHandler onUpdateHint_;
  selfupdate::StateFunc selfUpdateState_;
  mutable std::mutex revMu_;
  std::string configRev_;
  std::atomic<bool> gzipOK_{false};
  std::atomic<bool> gzipRefused_{false};
  std::shared_ptr<const base::Clock> clock_;
  log::WarnOnce nonFinite_;

  mutable std::mutex mu_;
  int consecutiveFailures_ = 0;
  std::optional<base::SteadyTime> lastFailure_;
};

// Makes the transmitter; "configuration cannot be nil" without a configuration. It takes the
// shared HTTP client of this moment unless options name another.
base::Result<std::shared_ptr<HTTPTransmitter>> NewHTTPTransmitter(
    std::shared_ptr<const TransmitterConfig> config, std::string hostname, std::string version,
    std::optional<log::Logger> logger = std::nullopt, TransmitterOptions options = {});

}  // namespace stelvarin::transmit
