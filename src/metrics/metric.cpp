#include "metrics/metric.h"

namespace stelvarin::metrics {

Metric Builder::make(const MetricType& type, const std::string& name, double value,
                     Labels labels) const {
  if (!hostname_.empty()) labels["host"] = hostname_;
  return Metric{timestamp_, type, name, value, std::move(labels)};
}

base::Result<Metric> Builder::Counter(const std::string& name, double value) {
  return make(kCounter, name, value, {});
}
base::Result<Metric> Builder::CounterWithLabels(const std::string& name, double value,
                                                Labels labels) {
  return make(kCounter, name, value, std::move(labels));
}
base::Result<Metric> Builder::Gauge(const std::string& name, double value) {
  return make(kGauge, name, value, {});
}
base::Result<Metric> Builder::GaugeWithLabels(const std::string& name, double value,
                                              Labels labels) {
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

Builder NewBuilder() { return Builder("", base::Now()); }

Metric QuickGaugeWithLabels(const std::string& hostname, const std::string& name, double value,
                            Labels labels) {
  labels["host"] = hostname;
  return Metric{base::Now(), kGauge, name, value, std::move(labels)};
}

}  // namespace stelvarin::metrics
