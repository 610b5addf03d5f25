#pragma once

// The CronJob part of the cycle: the report over the CronJobs and Jobs outside the excluded
// namespaces, and how often its "k8s_cronjobs" snapshot goes out.

#include <optional>
#include <string>

#include "base/time.h"
#include "collectors/k8s/api/object_list.h"
#include "collectors/k8s/api/objects.h"
#include "collectors/k8s/cronjobs.h"
#include "collectors/k8s/exporters/exporter_report.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::k8s {

class cronJobCollection {
 public:
  explicit cronJobCollection(std::string clusterName) : clusterName_(std::move(clusterName)) {}

  // The report of the CronJobs and the Jobs they control, both left out in the namespaces that
  // skip excludes (skip may be empty).
  cronJobReport collectCronJobs(objectList<CronJob> cronJobs, const objectList<Job>& jobs,
                                const namespaceFilter& skip, base::Time now) const;
  // The report's snapshot, stamped now, once every has passed on the steady clock (at) since the
  // last one.
  std::optional<metrics::Snapshot> dueSnapshot(const cronJobReport& report, base::Time now,
                                               base::SteadyTime at, base::Duration every);

 private:
  std::string clusterName_;
  snapshotCadence snapshots_;
};

}  // namespace stelvarin::collectors::k8s
