#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "metrics/labels.h"

namespace stelvarin::metrics {

// The kind of a reading: "gauge", "counter", or empty (treated like "gauge").
using MetricType = std::string;
inline const MetricType kGauge = "gauge";
inline const MetricType kCounter = "counter";

// One reading.
struct Metric {
  base::Time Timestamp;
  MetricType Type;
  std::string Name;
  double Value = 0;
  metrics::Labels Labels;
};

// One typed document sent beside the readings. A snapshot with an empty Type or a Payload that
// is not an object (absent) is malformed.
struct Snapshot {
  std::string Type;
  base::Json Payload;  // an object; null means absent
};

// Every collector implements Collector.
class Collector {
 public:
  virtual ~Collector() = default;
  // Releases what the collector holds; called once at shutdown.
  virtual base::Status Close() = 0;
  // One collection. An error means the collector's whole source failed.
  virtual base::Result<std::vector<Metric>> Collect(const base::Context& ctx) = 0;
  // Read every cycle: a disabled collector is neither collected nor asked for snapshots.
  virtual bool Enabled() = 0;
  // The collector's fixed name, unique within the registry.
  virtual std::string Name() const = 0;
};

// Optional: a check run once before the loop starts.
class HealthChecker {
 public:
  virtual ~HealthChecker() = default;
  virtual base::Status HealthCheck(const base::Context& ctx) = 0;
};

// Optional: hands out the collector's pending snapshots.
class SnapshotProvider {
 public:
  virtual ~SnapshotProvider() = default;
  virtual std::vector<Snapshot> Snapshots() = 0;
};

// Optional: told that the snapshots last handed out through Snapshots reached the service.
class SnapshotAcker {
 public:
  virtual ~SnapshotAcker() = default;
  virtual void AckSnapshots() = 0;
};

// The interface through which collectors make readings.
class MetricBuilder {
 public:
  virtual ~MetricBuilder() = default;
  virtual Metric Counter(const std::string& name, double value) = 0;
  virtual Metric CounterWithLabels(const std::string& name, double value, Labels labels) = 0;
  virtual Metric Gauge(const std::string& name, double value) = 0;
  virtual Metric GaugeWithLabels(const std::string& name, double value, Labels labels) = 0;
  virtual MetricBuilder& WithHostname(const std::string& hostname) = 0;
  virtual MetricBuilder& WithTimestamp(base::Time t) = 0;
};

// Builder stamps every reading with its timestamp and, when its host name is not empty, the
// label "host". Labels are taken by value, so a caller reusing its set cannot change readings
// already made.
class Builder final : public MetricBuilder {
 public:
  Builder(std::string hostname, base::Time timestamp)
      : hostname_(std::move(hostname)), timestamp_(timestamp) {}

  Metric Counter(const std::string& name, double value) override;
  Metric CounterWithLabels(const std::string& name, double value, Labels labels) override;
  Metric Gauge(const std::string& name, double value) override;
  Metric GaugeWithLabels(const std::string& name, double value, Labels labels) override;
  Builder& WithHostname(const std::string& hostname) override;
  Builder& WithTimestamp(base::Time t) override;

  const std::string& Hostname() const { return hostname_; }
  base::Time Timestamp() const { return timestamp_; }

 private:
  Metric make(const MetricType& type, const std::string& name, double value, Labels&& labels) const;

  std::string hostname_;
  base::Time timestamp_;
};

// NewBuilder: empty host name, stamped now.
Builder NewBuilder();

// A gauge stamped now whose labels always receive "host" = hostname, an empty one included.
Metric QuickGaugeWithLabels(const std::string& hostname, const std::string& name, double value,
                            Labels labels = {});

// The outcome of one collection cycle. Readings and an error come together when some collectors
// failed: Metrics then holds what the others gathered and Err names the failures.
struct CollectResult {
  std::vector<Metric> Metrics;
  std::optional<base::Error> Err;
};

// The collector set (implemented by the registry).
class Registry {
 public:
  virtual ~Registry() = default;
  virtual base::Status Close() = 0;
  virtual CollectResult CollectAll(const base::Context& ctx) = 0;
  virtual std::shared_ptr<Collector> GetCollector(const std::string& name) = 0;
  // One entry per collector offering HealthChecker, its success included.
  virtual std::map<std::string, base::Status> HealthCheck(const base::Context& ctx) = 0;
  virtual std::vector<std::string> ListCollectors() = 0;
  virtual base::Status Register(std::shared_ptr<Collector> collector) = 0;
  virtual std::vector<Snapshot> Snapshots() = 0;
};

}  // namespace stelvarin::metrics
