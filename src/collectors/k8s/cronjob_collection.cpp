// The CronJob part of the cycle.
#include "collectors/k8s/cronjob_collection.h"

namespace stelvarin::collectors::k8s {

// Both lists go through the same filter, so the report sees no Job from a skipped namespace.
// cronJobs is this function's own value and is filtered in place; jobs is const, so its filtering
// needs a second list, which is made only when there is a filter.
cronJobReport cronJobCollection::collectCronJobs(objectList<CronJob> cronJobs,
                                                 const objectList<Job>& jobs,
                                                 const namespaceFilter& skip,
                                                 base::Time now) const {
  if (!skip) return buildCronJobReport(clusterName_, cronJobs, jobs, now);
  cronJobs.eraseIf([&](const CronJob& cj) { return skip(cj.Metadata.Namespace); });
  objectList<Job> kept = jobs;
  kept.eraseIf([&](const Job& j) { return skip(j.Metadata.Namespace); });
  return buildCronJobReport(clusterName_, cronJobs, kept, now);
}

// The steady time at decides whether a snapshot is due, while now is the time the snapshot is
// built with. When none is due, nothing is built.
std::optional<metrics::Snapshot> cronJobCollection::dueSnapshot(const cronJobReport& report,
                                                                base::Time now, base::SteadyTime at,
                                                                base::Duration every) {
  if (!snapshots_.take(at, every)) return std::nullopt;
  return cronJobsSnapshot(report, now);
}

}  // namespace stelvarin::collectors::k8s
