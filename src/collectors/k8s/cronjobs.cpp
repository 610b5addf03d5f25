/*
 * Folds the cached Jobs and CronJobs into one report, then turns that report into a JSON snapshot
 * and gauges. buildCronJobReport walks the Jobs once, tallying finished runs under a namespace and
 * owner key, and then looks up each CronJob under the same key. The snapshot and the gauges read
 * only the finished report, so both describe the same moment. Nothing here keeps state between
 * calls, and the current time is passed in.
 */
#include "collectors/k8s/cronjobs.h"

#include <algorithm>
#include <map>

#include "base/decimal.h"
#include "collectors/k8s/cron.h"
#include "collectors/k8s/health.h"
#include "collectors/k8s/label_text.h"

namespace stelvarin::collectors::k8s {

base::Json cronJobFailureJson(const cronJobFailure& f) {
  base::Json j = base::Json::object();
  j["job"] = f.Job;
  if (!f.Reason.empty()) j["reason"] = f.Reason;
  if (!f.Message.empty()) j["message"] = f.Message;
  if (!f.At.empty()) j["at"] = f.At;
  // Written even at 0, unlike the optional texts around it, so a reader can rely on the key.
  j["attempts"] = f.Attempts;
  if (f.Manual) j["manual"] = true;
  return j;
}

base::Json cronJobStateJson(const cronJobState& s) {
  base::Json j = base::Json::object();
  if (s.DatabaseBackup) j["database_backup"] = true;
  if (!s.CreatedAt.empty()) j["created_at"] = s.CreatedAt;
  j["namespace"] = s.Namespace;
  j["name"] = s.Name;
  j["schedule"] = s.Schedule;
  // suspended, active and failed_runs are written even when false or 0; only the optional members
  // depend on having a value.
  j["suspended"] = s.Suspended;
  if (!s.LastSchedule.empty()) j["last_schedule"] = s.LastSchedule;
  if (!s.LastSuccessful.empty()) j["last_successful"] = s.LastSuccessful;
  if (!s.NextRun.empty()) j["next_run"] = s.NextRun;
  if (!s.TimeZone.empty()) j["time_zone"] = s.TimeZone;
  j["active"] = s.Active;
  if (!s.LastOutcome.empty()) j["last_outcome"] = s.LastOutcome;
  j["failed_runs"] = s.FailedRuns;
  if (s.LastFailure) j["last_failure"] = cronJobFailureJson(*s.LastFailure);
  return j;
}

bool scheduledRunName(std::string_view cronJobName, std::string_view jobName) {
  // The size test comes first because it keeps the index on the dash in range: a Job named exactly
  // like the CronJob stops here.
  if (jobName.size() <= cronJobName.size() || !jobName.starts_with(cronJobName) ||
      jobName[cronJobName.size()] != '-') {
    return false;
  }
  const std::string_view rest = jobName.substr(cronJobName.size() + 1);
  if (rest.size() < 8) return false;
  // The whole rest has to parse, so "manual-x7k2p" fails although it is long enough, and so does
  // 18446744073709551616, one more than 64 bits can hold.
  return base::ParseDecimal<uint64_t>(rest).has_value();
}

cronJobFailure failureOf(std::string_view cronJobName, const Job& job) {
  cronJobFailure f;
  f.Job = job.Metadata.Name;
  f.Attempts = job.Status.Failed;
  // Judged from the name alone: "backup-manual-x1" under the CronJob "backup" counts as manual,
  // "backup-29000000" does not.
  f.Manual = !scheduledRunName(cronJobName, job.Metadata.Name);
  // There is no break, so the last true Failed condition wins. Without one, Reason, Message and At
  // stay empty and the JSON leaves them out.
  for (const JobCondition& c : job.Status.Conditions) {
    if (c.Type != "Failed" || c.Status != "True") continue;
    f.Reason = c.Reason;
    f.Message = c.Message;
    f.At = c.LastTransitionTime;
  }
  return f;
}

std::string projectNextRun(base::Time now, const CronJob& cj) {
  auto schedule = parseCron(cj.Spec.Schedule);
  if (!schedule) return "";
  const date::time_zone* zone = nullptr;
  // A missing or empty zone leaves the pointer null, and the schedule is then read in UTC.
  if (cj.Spec.TimeZone && !cj.Spec.TimeZone->empty()) {
    zone = lookupZone(*cj.Spec.TimeZone);
    // Going on with a null zone would quietly compute the run in UTC, so an unknown zone yields no
    // time at all.
    if (!zone) return "";
  }
  auto next = schedule->next(now, zone);
  if (!next) return "";
  return base::FormatRFC3339UTC(*next);
}

cronJobReport buildCronJobReport(const std::string& cluster, const objectList<CronJob>& cronJobs,
                                 const objectList<Job>& jobs, base::Time now) {
  // The newest finished run seen so far for one owner. The Job pointer borrows from the caller's
  // list, so it must not leave this call.
  struct outcome {
    base::Time when;
    bool failed = false;
    const Job* job = nullptr;
  };
  std::map<std::string, int64_t, std::less<>> failedRuns;
  std::map<std::string, outcome, std::less<>> outcomes;
  for (const Job& job : jobs) {
    // The owner text carries the kind as well as the name, so a Workflow named "backup" gets
    // another key than the CronJob "backup" and is never looked up below.
    const std::string owner = jobOwner(job);
    if (owner.empty()) continue;
    const jobOutcome o = jobFinished(job);
    if (!o.finished()) continue;
    std::string key = job.Metadata.Namespace + "|" + owner;
    // Counted before the creation time is parsed: a failed Job with an unreadable time still adds
    // to the tally, though it cannot become the newest run.
    if (o.failed) failedRuns[key]++;
    auto created = base::ParseRFC3339(job.Metadata.CreationTimestamp);
    if (!created) continue;
    // Only a strictly later creation time replaces an entry, so of two runs created at the same
    // moment the first in the list stays.
    auto it = outcomes.find(key);
    if (it == outcomes.end()) {
      outcomes.emplace(std::move(key), outcome{created->time, o.failed, &job});
    } else if (created->time > it->second.when) {
      it->second = outcome{created->time, o.failed, &job};
    }
  }

  cronJobReport report;
  report.cluster = cluster;
  report.cronJobs.reserve(cronJobs.size());
  for (const CronJob& cj : cronJobs) {
    cronJobState s;
    auto label = cj.Metadata.Labels.find("component");
    s.DatabaseBackup = label != cj.Metadata.Labels.end() && label->second == "db-backup";
    s.CreatedAt = cj.Metadata.CreationTimestamp;
    s.Namespace = cj.Metadata.Namespace;
    s.Name = cj.Metadata.Name;
    s.Schedule = cj.Spec.Schedule;
    s.Suspended = cj.Spec.Suspend.value_or(false);
    s.LastSchedule = cj.Status.LastScheduleTime;
    s.LastSuccessful = cj.Status.LastSuccessfulTime;
    s.TimeZone = cj.Spec.TimeZone.value_or("");
    s.Active = static_cast<int64_t>(cj.Status.Active.size());
    // Must be spelled exactly like the key built from the Jobs above, for example
    // "db|CronJob/backup", or no run is ever matched.
    const std::string key = s.Namespace + "|CronJob/" + s.Name;
    if (auto f = failedRuns.find(key); f != failedRuns.end()) s.FailedRuns = f->second;
    // Only the newest run decides the outcome. A failure at 10:00 followed by a success at 11:00
    // gives "succeeded" with no LastFailure, while FailedRuns stays at 1.
    if (auto o = outcomes.find(key); o != outcomes.end()) {
      if (o->second.failed) {
        s.LastOutcome = "failed";
        s.LastFailure = failureOf(s.Name, *o->second.job);
      } else {
        s.LastOutcome = "succeeded";
      }
    }
    if (!s.Suspended) s.NextRun = projectNextRun(now, cj);
    report.cronJobs.push_back(std::move(s));
  }
  // The order also decides which CronJobs get a series when failedCronJobSeries reaches its limit.
  std::sort(report.cronJobs.begin(), report.cronJobs.end(),
            [](const cronJobState& a, const cronJobState& b) {
              if (a.Namespace != b.Namespace) return a.Namespace < b.Namespace;
              return a.Name < b.Name;
            });
  return report;
}

std::vector<metrics::Labels> failedCronJobSeries(const cronJobReport& report) {
  std::vector<metrics::Labels> out;
  for (const cronJobState& s : report.cronJobs) {
    // The limit applies to the labelled series only. With 25 failing CronJobs the first 20 in
    // report order get one, while k8s_cronjobs_failing still says 25.
    if (out.size() >= kMaxFailedCronJobSeries) break;
    if (s.LastOutcome != "failed" || !s.LastFailure) continue;
    const cronJobFailure& f = *s.LastFailure;
    // The message is free text of any length, so it is cut before it becomes a label value.
    const std::string message = cutBytes(f.Message, kMaxLabelBytes);
    const std::string attempts = std::to_string(f.Attempts);
    out.push_back(metrics::Labels{{"namespace", s.Namespace},
                                  {"cronjob", s.Name},
                                  {"job", f.Job},
                                  {"reason", f.Reason},
                                  {"message", message},
                                  {"failed_at", f.At},
                                  {"attempts", attempts},
                                  {"manual", f.Manual ? "true" : "false"}});
  }
  return out;
}

metrics::Snapshot cronJobsSnapshot(const cronJobReport& report, base::Time now) {
  base::Json list = nullptr;  // null when the report holds no CronJob
  for (const cronJobState& s : report.cronJobs) list.push_back(cronJobStateJson(s));
  base::Json j = base::Json::object();
  j["cluster"] = report.cluster;
  j["cronjobs"] = std::move(list);
  j["evaluated_at"] = base::FormatRFC3339UTC(now);
  return metrics::Snapshot{"k8s_cronjobs", std::move(j)};
}

void appendCronJobGauges(metrics::Builder& builder, const cronJobReport& report, base::Time now,
                         std::vector<metrics::Metric>& out) {
  if (report.cronJobs.empty()) return;
  builder.WithTimestamp(now);
  int64_t suspended = 0;
  int64_t failing = 0;
  int64_t active = 0;
  // Empty until a backup with a readable time is found, which keeps "no backup to judge" apart
  // from an age of 0.
  std::optional<double> maxAge;
  for (const cronJobState& s : report.cronJobs) {
    if (s.Suspended) suspended++;
    if (s.LastOutcome == "failed") failing++;
    active += s.Active;
    if (!s.DatabaseBackup || s.Suspended) continue;
    // A backup that never succeeded is aged from its creation. A success time that is present but
    // unreadable does not fall back to it; the entry is skipped.
    const std::string& since = s.LastSuccessful.empty() ? s.CreatedAt : s.LastSuccessful;
    auto t = base::ParseRFC3339(since);
    if (!t) continue;
    // A success stamped ahead of now counts as age 0: 13:00 seen at 12:00 would otherwise give
    // -3600.
    const double age = std::max(0.0, std::chrono::duration<double>(now - t->time).count());
    maxAge = std::max(maxAge.value_or(0.0), age);
  }
  out.push_back(builder.Gauge("k8s_cronjobs_total", static_cast<double>(report.cronJobs.size())));
  out.push_back(builder.Gauge("k8s_cronjobs_suspended", static_cast<double>(suspended)));
  out.push_back(builder.Gauge("k8s_cronjobs_failing", static_cast<double>(failing)));
  for (metrics::Labels& l : failedCronJobSeries(report)) {
    out.push_back(builder.GaugeWithLabels("k8s_cronjob_failed", 1, std::move(l)));
  }
  out.push_back(builder.Gauge("k8s_cronjobs_active", static_cast<double>(active)));
  if (maxAge) out.push_back(builder.Gauge("k8s_database_backup_max_age_seconds", *maxAge));
}

}  // namespace stelvarin::collectors::k8s
