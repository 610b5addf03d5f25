/*
 * Turns names, values and labels into stamped readings. Builder's four reading methods differ only
 * in type and label source and all end in make, which applies the stored host name and time;
 * QuickGaugeWithLabels builds its gauge without a Builder.
 */
#include "metrics/metric.h"

#include "metrics/text.h"

namespace stelvarin::metrics {

Metric Builder::make(const MetricType& type, const std::string& name, double value,
                     Labels&& labels) const {
  // The builder's name replaces a "host" the caller passed: "other" becomes "web1" under a builder
  // for "web1". With an empty name, the caller's "host" stays.
  if (!hostname_.empty()) labels.insert_or_assign("host", hostname_);
  // Built where the result lies (named return value), not moved there from a temporary.
  Metric m;
  m.Timestamp = timestamp_;
  AssignText(m.Type, type);
  AssignText(m.Name, name);
  m.Value = value;
  m.Labels = std::move(labels);
  return m;
}

Metric Builder::Counter(const std::string& name, double value) {
  return make(kCounter, name, value, Labels());
}
Metric Builder::CounterWithLabels(const std::string& name, double value, Labels labels) {
  return make(kCounter, name, value, std::move(labels));
}
Metric Builder::Gauge(const std::string& name, double value) {
  return make(kGauge, name, value, Labels());
}
Metric Builder::GaugeWithLabels(const std::string& name, double value, Labels labels) {
  return make(kGauge, name, value, std::move(labels));
}
Builder& Builder::WithHostname(const std::string& hostname) {
  hostname_ = hostname;
  return *this;
}
Builder& Builder::WithTimestamp(base::Time t) {
  timestamp_ = t;
  return *this;
}

// The time is read once, here, so a builder kept for later keeps stamping it until WithTimestamp
// is called.
Builder NewBuilder() { return Builder("", base::Now()); }

Metric QuickGaugeWithLabels(const std::string& hostname, const std::string& name, double value,
                            Labels labels) {
  labels.insert_or_assign("host", hostname);
  return Metric{base::Now(), kGauge, name, value, std::move(labels)};
}

}  // namespace stelvarin::metrics
