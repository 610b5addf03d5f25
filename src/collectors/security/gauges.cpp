/*
 * Each call appends one metric at the end of out, so the order in which a collector calls these is
 * the order of its gauges.
 */
#include "collectors/security/gauges.h"

namespace stelvarin::collectors::security {

void addGauge(metrics::MetricBuilder& builder, std::vector<metrics::Metric>& out,
              const std::string& name, base::Time t, double value) {
  out.push_back(builder.WithTimestamp(t).Gauge(name, value));
}

void addGaugeWithLabels(metrics::MetricBuilder& builder, std::vector<metrics::Metric>& out,
                        const std::string& name, metrics::Labels labels, base::Time t,
                        double value) {
  // labels is this function's own copy, so it can be moved.
  out.push_back(builder.WithTimestamp(t).GaugeWithLabels(name, value, std::move(labels)));
}

}  // namespace stelvarin::collectors::security
