#pragma once

// The CronJob report: every CronJob in scope with its schedule, whether it is suspended, how its
// newest finished run ended, how many of its cached runs failed, when it runs next in its own
// time zone and whether it is a database backup; and the gauges derived from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "collectors/k8s/api/object_list.h"
#include "collectors/k8s/api/objects.h"
#include "metrics/labels.h"
#include "metrics/metric.h"

namespace stelvarin::collectors::k8s {

// The newest run of a CronJob when it failed.
struct cronJobFailure {
  std::string Job;
  std::string Reason;
  std::string Message;
  std::string At;
  int64_t Attempts = 0;
  bool Manual = false;  // not named as the CronJob controller names its runs
  bool operator==(const cronJobFailure&) const = default;
};

struct cronJobState {
  bool DatabaseBackup = false;
  std::string CreatedAt;
  std::string Namespace;
  std::string Name;
  std::string Schedule;
  bool Suspended = false;
  std::string LastSchedule;
  std::string LastSuccessful;
  std::string NextRun;
  std::string TimeZone;
  int64_t Active = 0;
  std::string LastOutcome;  // "failed", "succeeded" or empty
  int64_t FailedRuns = 0;
  std::optional<cronJobFailure> LastFailure;
  bool operator==(const cronJobState&) const = default;
};

struct cronJobReport {
  std::string cluster;
  std::vector<cronJobState> cronJobs;  // by namespace, then name
};

// The JSON objects as the service reads them (empty optional members left out).
base::Json cronJobFailureJson(const cronJobFailure& f);
base::Json cronJobStateJson(const cronJobState& s);

// Jobs count only for the CronJob that controls them; running Jobs change nothing.
cronJobReport buildCronJobReport(const std::string& cluster, const objectList<CronJob>& cronJobs,
                                 const objectList<Job>& jobs, base::Time now);
// The next run after now as RFC 3339 in UTC; empty when the schedule or zone is unusable or
// nothing matches within four years.
std::string projectNextRun(base::Time now, const CronJob& cj);
cronJobFailure failureOf(std::string_view cronJobName, const Job& job);
// The CronJob's name, "-", and at least 8 digits of an unsigned 64-bit number.
bool scheduledRunName(std::string_view cronJobName, std::string_view jobName);

inline constexpr size_t kMaxFailedCronJobSeries = 20;
std::vector<metrics::Labels> failedCronJobSeries(const cronJobReport& report);

// The "k8s_cronjobs" snapshot.
metrics::Snapshot cronJobsSnapshot(const cronJobReport& report, base::Time now);

// Appends the CronJob gauges in their order; nothing for a report without CronJobs.
void appendCronJobGauges(metrics::Builder& builder, const cronJobReport& report, base::Time now,
                         std::vector<metrics::Metric>& out);

}  // namespace stelvarin::collectors::k8s
