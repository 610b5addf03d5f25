/*
 * Exercises the CronJob report from the run naming rule to the JSON, the snapshot and the gauges.
 * The cronJob and run helpers build the input objects, and most tests send them through
 * buildCronJobReport and compare the resulting state. The gauge tests go through the collector's
 * emitMetrics by way of CollectorTestPeer, so they also cover the order of the gauges and their
 * absence while the API server is unreachable. Expected times and ages are relative to kNow,
 * 2025-03-01T12:00:00Z, unless a test passes its own time.
 */
#include "collectors/k8s/cronjobs.h"

#include <gtest/gtest.h>

#include "collectors/k8s/collector.h"
#include "collectors/k8s/collector_test_peer.h"
#include "collectors/k8s/cron.h"
#include "collectors/k8s/observe_test_util.h"

namespace stelvarin::collectors::k8s {
namespace {

using namespace testobjects;

// The fixed creation time matters where it shows up as created_at in the JSON. No zone is set, so
// the default schedule means 03:00 UTC unless a test adds one.
CronJob cronJob(const std::string& ns, const std::string& name,
                const std::string& schedule = "0 3 * * *") {
  CronJob c;
  c.Metadata = meta(ns, name, "", "", "2025-02-01T00:00:00Z");
  c.Spec.Schedule = schedule;
  return c;
}

// A finished Job controlled by the named CronJob. A failed one always gets 3 attempts and a
// transition time of 10:05, whatever its creation time, so tests can expect these values as
// constants.
Job run(const std::string& ns, const std::string& name, const std::string& cronJobName, bool failed,
        const std::string& created) {
  Job j = failed ? failedJob(ns, name, "CronJob", cronJobName, created)
                 : completeJob(ns, name, "CronJob", cronJobName, created);
  if (failed) {
    j.Status.Failed = 3;
    j.Status.Conditions[0].LastTransitionTime = "2025-03-01T10:05:00Z";
  }
  return j;
}

// The reference points into the report, so callers must keep the report in a variable. at(0)
// throws on an empty report instead of reading past the end after the failed expectation.
const cronJobState& only(const cronJobReport& r) {
  EXPECT_EQ(r.cronJobs.size(), 1u);
  return r.cronJobs.at(0);
}

// Each row feeds its Jobs to the same single CronJob, db/backup, so differences in the result come
// from the Jobs alone.
TEST(CronJobReport, Outcomes) {
  const std::vector<CronJob> cjs = {cronJob("db", "backup")};
  struct row {
    std::string name;
    std::vector<Job> jobs;
    std::string outcome;
    int64_t failedRuns;
    std::string failureJob;  // empty: no last_failure
  };
  const std::vector<row> rows = {
      {"A failed, then B complete",
       {run("db", "backup-29000000", "backup", true, "2025-03-01T10:00:00Z"),
        run("db", "backup-29000060", "backup", false, "2025-03-01T11:00:00Z")},
       "succeeded",
       1,
       ""},
      {"both failed",
       {run("db", "backup-29000000", "backup", true, "2025-03-01T10:00:00Z"),
        run("db", "backup-29000060", "backup", true, "2025-03-01T11:00:00Z")},
       "failed",
       2,
       "backup-29000060"},
      {"equal times: the first met wins",
       {run("db", "backup-29000000", "backup", true, "2025-03-01T10:00:00Z"),
        run("db", "backup-29000001", "backup", false, "2025-03-01T10:00:00Z")},
       "failed",
       1,
       "backup-29000000"},
      {"no Jobs", {}, "", 0, ""},
      {"another owner and a running Job change nothing",
       {failedJob("db", "other-1", "CronJob", "other", "2025-03-01T12:00:00Z"),
        failedJob("db", "backup-x", "Workflow", "backup", "2025-03-01T12:00:00Z"),
        failedJob("web", "backup-y", "CronJob", "backup", "2025-03-01T12:00:00Z"),
        [] {
          Job j = completeJob("db", "backup-running", "CronJob", "backup", "2025-03-01T12:00:00Z");
          // Without conditions the Job no longer counts as finished, so the report must skip it
          // even though its owner matches.
          j.Status.Conditions.clear();
          j.Status.Active = 1;
          return j;
        }()},
       "",
       0,
       ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    cronJobReport rep = buildCronJobReport("prod", cjs, r.jobs, kNow);
    EXPECT_EQ(rep.cluster, "prod");
    const cronJobState& s = only(rep);
    EXPECT_EQ(s.LastOutcome, r.outcome);
    EXPECT_EQ(s.FailedRuns, r.failedRuns);
    if (r.failureJob.empty()) {
      EXPECT_FALSE(s.LastFailure.has_value());
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the optional.
      ASSERT_TRUE(s.LastFailure.has_value());
      EXPECT_EQ(s.LastFailure->Job, r.failureJob);
    }
  }
}

TEST(CronJobReport, FailureOfTakesTheLastFailedCondition) {
  Job j = run("db", "backup-29000000", "backup", true, "2025-03-01T10:00:00Z");
  // Placed after the helper's true condition to show that the status is tested: a "False" entry
  // must not overwrite the fields.
  j.Status.Conditions.push_back({"Failed", "False", "Ignored", "not true", "x"});
  // A second true condition replaces the helper's first one, reason, message and time together,
  // while the 3 attempts come from the Job's status and stay.
  j.Status.Conditions.push_back(
      {"Failed", "True", "DeadlineExceeded", "too slow", "2025-03-01T10:09:00Z"});
  cronJobFailure f = failureOf("backup", j);
  EXPECT_EQ(f, (cronJobFailure{"backup-29000000", "DeadlineExceeded", "too slow",
                               "2025-03-01T10:09:00Z", 3, false}));
}

TEST(CronJobReport, ScheduledRunNames) {
  EXPECT_TRUE(scheduledRunName("backup", "backup-29000000"));
  // The largest unsigned 64-bit value, still accepted; the next line adds one to it.
  EXPECT_TRUE(scheduledRunName("backup", "backup-18446744073709551615"));
  EXPECT_FALSE(scheduledRunName("backup", "backup-18446744073709551616")) << "beyond 64 bits";
  EXPECT_FALSE(scheduledRunName("backup", "backup-2900000")) << "7 digits";
  EXPECT_FALSE(scheduledRunName("backup", "backup-manual-x7k2p"));
  // The sign brings the rest to 8 characters, so the length test passes and the number parser has
  // to refuse it.
  EXPECT_FALSE(scheduledRunName("backup", "backup-+2900000"));
  // The character right after the CronJob's name is "2" rather than a dash.
  EXPECT_FALSE(scheduledRunName("backup", "backup29000000"));
  EXPECT_FALSE(scheduledRunName("backup", "other-29000000"));
  // The Job's name is the longer one here, so the prefix test, not the size test, has to refuse
  // it.
  EXPECT_FALSE(scheduledRunName("db-backup", "backup-29000000"));
}

TEST(CronJobReport, NextRun) {
  // The Berlin cases need the zone database; without it they would fail for a reason that has
  // nothing to do with the code.
  if (!lookupZone("Europe/Berlin")) GTEST_SKIP() << "no time-zone database on this machine";
  // Goes through the whole report rather than projectNextRun, so the rule that suspended CronJobs
  // have no next run is covered too. The text is returned by value because the report is a
  // temporary.
  auto next = [](CronJob cj, const std::string& now) {
    auto t = base::ParseRFC3339(now);
    return buildCronJobReport("c", {std::move(cj)}, {}, t->time).cronJobs[0].NextRun;
  };
  CronJob berlin = cronJob("db", "backup");
  berlin.Spec.TimeZone = "Europe/Berlin";
  // 03:00 in Berlin is 02:00 UTC in winter. At noon that day's run has passed, so the next one is
  // on the 11th.
  EXPECT_EQ(next(berlin, "2025-01-10T12:00:00Z"), "2025-01-11T02:00:00Z");
  // In summer Berlin is two hours ahead of UTC, so the same schedule gives 01:00 UTC.
  EXPECT_EQ(next(berlin, "2025-07-10T12:00:00Z"), "2025-07-11T01:00:00Z");
  CronJob empty = cronJob("db", "backup");
  empty.Spec.TimeZone = "";
  EXPECT_EQ(next(empty, "2025-07-10T12:00:00Z"), "2025-07-11T03:00:00Z") << "UTC";
  CronJob unknown = cronJob("db", "backup");
  unknown.Spec.TimeZone = "Mars/Olympus";
  EXPECT_EQ(next(unknown, "2025-07-10T12:00:00Z"), "");
  // parseCron yields no schedule for this form, and the report leaves the time empty instead of
  // failing.
  EXPECT_EQ(next(cronJob("db", "backup", "@every 5m"), "2025-07-10T12:00:00Z"), "");
  CronJob suspended = cronJob("db", "backup");
  suspended.Spec.Suspend = true;
  EXPECT_EQ(next(suspended, "2025-07-10T12:00:00Z"), "");
}

TEST(CronJobReport, JSONOmitRules) {
  cronJobState bare;
  bare.Namespace = "db";
  bare.Name = "backup";
  bare.Schedule = "0 3 * * *";
  // Comparing the dumped text fixes the order of the keys as well as which ones are left out.
  EXPECT_EQ(base::Dump(cronJobStateJson(bare)),
            R"({"namespace":"db","name":"backup","schedule":"0 3 * * *","suspended":false,)"
            R"("active":0,"failed_runs":0})");

  CronJob cj = cronJob("db", "backup");
  cj.Metadata.Labels["component"] = "db-backup";
  cj.Spec.TimeZone = "UTC";
  cj.Status.LastScheduleTime = "2025-03-01T03:00:00Z";
  cj.Status.LastSuccessfulTime = "2025-02-28T03:04:00Z";
  cj.Status.Active = {{"backup-29000000", "db"}};
  // The name has no number after the dash, so the failure below must carry "manual":true.
  Job failed = run("db", "backup-manual-x1", "backup", true, "2025-03-01T10:00:00Z");
  // An empty message has to vanish from the nested last_failure object while its reason stays.
  failed.Status.Conditions[0].Message = "";
  cronJobReport r = buildCronJobReport("c", {cj}, {failed}, kNow);
  EXPECT_EQ(base::Dump(cronJobStateJson(only(r))),
            R"({"database_backup":true,"created_at":"2025-02-01T00:00:00Z","namespace":"db",)"
            R"("name":"backup","schedule":"0 3 * * *","suspended":false,)"
            R"("last_schedule":"2025-03-01T03:00:00Z","last_successful":"2025-02-28T03:04:00Z",)"
            R"("next_run":"2025-03-02T03:00:00Z","time_zone":"UTC","active":1,)"
            R"("last_outcome":"failed","failed_runs":1,"last_failure":{"job":"backup-manual-x1",)"
            R"("reason":"BackoffLimitExceeded","at":"2025-03-01T10:05:00Z","attempts":3,)"
            R"("manual":true}})");

  cronJobFailure f;
  f.Job = "backup-29000000";
  EXPECT_EQ(base::Dump(cronJobFailureJson(f)), R"({"job":"backup-29000000","attempts":0})");
}

TEST(CronJobReport, SortedByNamespaceThenName) {
  // Sorting by name alone would put b/a first, so this input tells the two sort keys apart.
  cronJobReport r =
      buildCronJobReport("c", {cronJob("b", "a"), cronJob("a", "z"), cronJob("a", "b")}, {}, kNow);
  std::vector<std::string> names;
  for (const auto& s : r.cronJobs) names.push_back(s.Namespace + "/" + s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a/b", "a/z", "b/a"}));
}

// Returns what emitMetrics adds for the CronJobs. The default freshness keeps node, pod, Job and
// workload gauges out, and the reachability gauge, which comes first, is checked and removed.
std::vector<metrics::Metric> gauges(const cronJobReport& r) {
  auto c = inactiveCollector();
  freshness f;
  cycleReport rep;
  rep.summary.freshness = f;
  auto ms = CollectorTestPeer::emitMetrics(*c, &r, kNow, true, rep);
  EXPECT_EQ(ms.at(0).Name, "k8s_api_reachable");
  ms.erase(ms.begin());
  return ms;
}

TEST(CronJobGauges, FailedSeriesAndOrder) {
  std::vector<CronJob> cjs;
  std::vector<Job> jobs;
  // Counts down so that the input is in reverse order, and makes 25 failing CronJobs to go past
  // the limit of 20 series.
  for (int i = 24; i >= 0; --i) {
    char name[16];
    // Two digits make the text order match the number order, so job-02 sorts before job-10.
    std::snprintf(name, sizeof name, "job-%02d", i);
    cjs.push_back(cronJob("ns", name));
    Job j = run("ns", std::string(name) + "-29000000", name, true, "2025-03-01T10:00:00Z");
    // Longer than a label may be; the series is expected to keep the first 200 bytes.
    j.Status.Conditions[0].Message = std::string(300, 'm');
    jobs.push_back(j);
  }
  // Adds the one suspended CronJob and the only two active runs, so those gauges have values that
  // can come from nowhere else.
  CronJob suspended = cronJob("other", "paused");
  suspended.Spec.Suspend = true;
  suspended.Status.Active = {{"x", "other"}, {"y", "other"}};
  cjs.push_back(suspended);
  auto ms = gauges(buildCronJobReport("c", cjs, jobs, kNow));
  std::vector<std::string> names;
  // Folds neighbours of the same name into one entry. The 20 failure series become one name, but a
  // series out of place would show up a second time.
  for (const auto& m : ms) {
    if (names.empty() || names.back() != m.Name) names.push_back(m.Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"k8s_cronjobs_total", "k8s_cronjobs_suspended",
                                             "k8s_cronjobs_failing", "k8s_cronjob_failed",
                                             "k8s_cronjobs_active"}));
  // 25 failing CronJobs and the suspended one.
  EXPECT_EQ(ms[0].Value, 26);
  EXPECT_EQ(ms[1].Value, 1);
  // All failing CronJobs are counted here, including the five that get no series.
  EXPECT_EQ(ms[2].Value, 25);
  std::vector<const metrics::Metric*> series;
  for (const auto& m : ms) {
    if (m.Name == "k8s_cronjob_failed") series.push_back(&m);
  }
  // ASSERT because front and back are undefined on an empty vector.
  ASSERT_EQ(series.size(), 20u);
  EXPECT_EQ(series.front()->Labels.at("cronjob"), "job-00");
  EXPECT_EQ(series.back()->Labels.at("cronjob"), "job-19");
  const metrics::Labels& l = series[0]->Labels;
  EXPECT_EQ(l.at("namespace"), "ns");
  EXPECT_EQ(l.at("job"), "job-00-29000000");
  EXPECT_EQ(l.at("reason"), "BackoffLimitExceeded");
  EXPECT_EQ(l.at("message"), std::string(200, 'm'));
  EXPECT_EQ(l.at("failed_at"), "2025-03-01T10:05:00Z");
  EXPECT_EQ(l.at("attempts"), "3");
  EXPECT_EQ(l.at("manual"), "false");
  EXPECT_EQ(ms.back().Name, "k8s_cronjobs_active");
  EXPECT_EQ(ms.back().Value, 2);
}

TEST(CronJobGauges, BackupAge) {
  // A CronJob with the label that marks a database backup; its creation and success times are the
  // only inputs to its age.
  auto backup = [](const std::string& name, const std::string& created, const std::string& success,
                   bool suspended = false) {
    CronJob c = cronJob("db", name);
    c.Metadata.Labels["component"] = "db-backup";
    c.Metadata.CreationTimestamp = created;
    c.Status.LastSuccessfulTime = success;
    if (suspended) c.Spec.Suspend = true;
    return c;
  };
  // An empty result means that the gauge was not sent, which the tests must tell apart from a
  // gauge of 0.
  auto age = [](const std::vector<CronJob>& cjs) -> std::optional<double> {
    for (const auto& m : gauges(buildCronJobReport("c", cjs, {}, kNow))) {
      if (m.Name == "k8s_database_backup_max_age_seconds") return m.Value;
    }
    return std::nullopt;
  };
  // Never succeeded: the age since creation, fractions kept.
  EXPECT_EQ(age({backup("a", "2025-03-01T11:00:00.5Z", "")}), 3599.5);
  // The largest over the entries; suspended and unparsable ones are not considered.
  EXPECT_EQ(age({backup("a", "2025-03-01T11:00:00Z", "2025-03-01T11:30:00Z"),
                 backup("b", "2025-01-01T00:00:00Z", "2025-03-01T10:00:00Z"),
                 backup("c", "2020-01-01T00:00:00Z", "", true),
                 backup("d", "2020-01-01T00:00:00Z", "yesterday")}),
            7200);
  // 13:00 is an hour after kNow; the gauge must still be sent, held at 0 instead of -3600.
  EXPECT_EQ(age({backup("a", "2025-03-01T11:00:00Z", "2025-03-01T13:00:00Z")}), 0)
      << "a success in the future";
  // A suspended backup is not judged, so there is no gauge at all, not even a 0.
  EXPECT_EQ(age({backup("c", "2020-01-01T00:00:00Z", "", true)}), std::nullopt);
  EXPECT_EQ(age({cronJob("db", "not-a-backup")}), std::nullopt);
}

TEST(CronJobGauges, NoneWithoutCronJobsOrWhileUnreachable) {
  // The report is empty but not null, so it is appendCronJobGauges that has to stay silent.
  EXPECT_TRUE(gauges(cronJobReport{"c", {}}).empty());
  cronJobReport r = buildCronJobReport("c", {cronJob("a", "b")}, {}, kNow);
  auto c = inactiveCollector();
  // The report does hold a CronJob, yet with the API server unreachable only the reachability
  // gauge remains.
  EXPECT_EQ(CollectorTestPeer::emitMetrics(*c, &r, kNow, false, cycleReport{}).size(), 1u);
}

TEST(CronJobsSnapshot, NullListWithoutCronJobs) {
  // The list must come out as null rather than [] when there is nothing to push into it.
  metrics::Snapshot s = cronJobsSnapshot(cronJobReport{"prod", {}}, kNow);
  EXPECT_EQ(s.Type, "k8s_cronjobs");
  EXPECT_EQ(base::Dump(s.Payload),
            R"({"cluster":"prod","cronjobs":null,"evaluated_at":"2025-03-01T12:00:00Z"})");
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
