#include "collectors/security/gauges.h"

namespace stelvarin::collectors::security {

void addGauge(metrics::MetricBuilder& builder, const log::Logger& logger,
              std::vector<metrics::Metric>& out, const std::string& name, base::Time t,
              double value) {
  auto m = builder.WithTimestamp(t).Gauge(name, value);
  if (!m) {
    logger.Warn("failed to create gauge metric", {{"name", name}, log::ErrAttr(m.error())});
    return;
  }
  out.push_back(std::move(*m));
}

void addGaugeWithLabels(metrics::MetricBuilder& builder, const log::Logger& logger,
                        std::vector<metrics::Metric>& out, const std::string& name,
                        metrics::Labels labels, base::Time t, double value) {
  auto m = builder.WithTimestamp(t).GaugeWithLabels(name, value, std::move(labels));
  if (!m) {
    logger.Warn("failed to create gauge metric with labels",
                {{"name", name}, log::ErrAttr(m.error())});
    return;
  }
  out.push_back(std::move(*m));
}

}  // namespace stelvarin::collectors::security
