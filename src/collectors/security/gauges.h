#pragma once

// Gauge helpers shared by the security collectors: each stamps the collector's builder with the
// cycle's time, makes the gauge and appends it.

#include <string>
#include <vector>

#include "base/time.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::security {

void addGauge(metrics::MetricBuilder& builder, std::vector<metrics::Metric>& out,
              const std::string& name, base::Time t, double value);

void addGaugeWithLabels(metrics::MetricBuilder& builder, std::vector<metrics::Metric>& out,
                        const std::string& name, metrics::Labels labels, base::Time t,
                        double value);

}  // namespace stelvarin::collectors::security
