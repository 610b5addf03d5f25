#pragma once

// Gauge helpers shared by the security collectors: each stamps the collector's builder with the
// cycle's time, makes the gauge and appends it, and leaves out a gauge the builder refuses with
// a warning.

#include <string>
#include <vector>

#include "base/time.h"
#include "log/logger.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::security {

void addGauge(metrics::MetricBuilder& builder, const log::Logger& logger,
              std::vector<metrics::Metric>& out, const std::string& name, base::Time t,
              double value);

void addGaugeWithLabels(metrics::MetricBuilder& builder, const log::Logger& logger,
                        std::vector<metrics::Metric>& out, const std::string& name,
                        metrics::Labels labels, base::Time t, double value);

}  // namespace stelvarin::collectors::security
