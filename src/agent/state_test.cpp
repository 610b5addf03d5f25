/*
 * Tests the state file against real temporary directories: the exact JSON written, the fields that
 * each kind of attempt changes, and how write failures are logged. The fixture sets a local zone
 * away from UTC and collects log lines in memory, so that warnings can be counted. Write failures
 * come from the file system itself, by a directory where the file belongs or a plain file where a
 * directory is needed. The shortening of error texts is tested separately, without the fixture.
 */
#include "agent/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "tests/support/json_keys.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// 2026-12-14T12:15:05Z.
const base::Time kStart = base::FromUnixSeconds(1797250505);

// Text that does not parse yields a default Json instead of stopping the test here; comparisons
// with expected values then fail.
base::Json readDoc(const std::string& path) {
  auto j = base::ParseJson(testing::ReadFileOrEmpty(path));
  return j ? *j : base::Json();
}

using stelvarin::testing::JsonKeys;

class StateFileTest : public ::testing::Test {
 protected:
  // Kathmandu is 5:45 ahead of UTC, so a time written in the local zone would differ from the
  // expected text in both hour and minute.
  void SetUp() override {
    // The times must be written in UTC whatever the local zone.
    setenv("TZ", "Asia/Kathmandu", 1);
    tzset();
  }
  // The zone belongs to the whole process, so it is cleared here, and tzset makes the C library
  // take up the change.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }

  // newStateFile derives its logger from logger_, so its warnings end up in this sink.
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_{sink_, log::Level::kDebug};
};

TEST_F(StateFileTest, InitWritesTheDocumentBesideTheSpool) {
  testing::TempDir dir;
  ::umask(077);
  std::string spool = dir.Path("db/spool");
  // The extra 400 ms here and 900 ms in Init check that fractions are dropped: started_at shows
  // whole seconds and 90.9 s becomes 90.
  auto state = newStateFile(spool, "3.8.0", kStart + 400ms, logger_);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->path(), dir.Path("db/state.json"));
  EXPECT_FALSE(std::filesystem::exists(state->path()));  // nothing before Init

  state->Init(90s + 900ms);
  std::string text = testing::ReadFileOrEmpty(state->path());
  // Compares the raw text, not parsed JSON, so that member order, the explicit nulls and the
  // absent last_post_ok_at are checked too.
  EXPECT_EQ(text,
            "{\"v\":1,\"agent_version\":\"3.8.0\",\"started_at\":\"2026-12-14T12:15:05Z\","
            "\"pid\":" +
                std::to_string(::getpid()) +
                ",\"spool\":{\"supported\":true,\"version\":1,\"dir\":\"" + spool +
                "\"},\"interval_seconds\":90,\"last_post_attempt_at\":null,"
                "\"last_post_status\":null,\"last_error\":null,\"events_sent_total\":0,"
                "\"events_pending\":0}");
  struct stat st {};
  ASSERT_EQ(::stat(state->path().c_str(), &st), 0);
  // The umask 077 set above would cut 0644 down to 0600 at creation, so this holds only if the
  // mode is applied explicitly.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(sink_->Lines().empty());
}

TEST_F(StateFileTest, SpoolOffUsesTheFixedDirectory) {
  auto state = newStateFile("", "1.0.0", kStart, logger_);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->path(), "/var/db/stelvarin/state.json");
  // Init is not called, so nothing is written to the system directory; the document is examined in
  // memory.
  base::Json spool = state->Document().ToJson()["spool"];
  EXPECT_EQ(spool, base::Json::parse(R"({"supported":false,"version":1,"dir":""})"));
}

TEST_F(StateFileTest, AttemptsRecordOutcomeStatusAndLastSuccess) {
  testing::TempDir dir;
  auto state = newStateFile(dir.Path("spool"), "3.8.0", kStart, logger_);
  state->Init(60s);

  state->Update(kStart + 60s, base::Ok(), 200, 60s, 12, 3);
  base::Json doc = readDoc(state->path());
  // After a success all twelve keys are present, with last_post_ok_at between the attempt time and
  // the status.
  EXPECT_THAT(JsonKeys(doc),
              ElementsAre("v", "agent_version", "started_at", "pid", "spool", "interval_seconds",
                          "last_post_attempt_at", "last_post_ok_at", "last_post_status",
                          "last_error", "events_sent_total", "events_pending"));
  // The start, 12:15:05, plus 60 s; a successful post stores the same text in both time fields.
  EXPECT_EQ(doc["last_post_attempt_at"], "2026-12-14T12:16:05Z");
  EXPECT_EQ(doc["last_post_ok_at"], "2026-12-14T12:16:05Z");
  EXPECT_EQ(doc["last_post_status"], 200);
  EXPECT_TRUE(doc["last_error"].is_null());
  EXPECT_EQ(doc["events_sent_total"], 12);
  EXPECT_EQ(doc["events_pending"], 3);

  // An HTTP failure: its status and text; the last success stays.
  state->Update(kStart + 120s, base::Fail("server error: status 500"), 500, 30s, 12, 5);
  doc = readDoc(state->path());
  EXPECT_EQ(doc["last_post_attempt_at"], "2026-12-14T12:17:05Z");
  EXPECT_EQ(doc["last_post_ok_at"], "2026-12-14T12:16:05Z");
  EXPECT_EQ(doc["last_post_status"], 500);
  EXPECT_EQ(doc["last_error"], "server error: status 500");
  // The interval follows the latest call: 60 from Init and the first Update, now 30.
  EXPECT_EQ(doc["interval_seconds"], 30);
  EXPECT_EQ(doc["events_pending"], 5);

  // A transport failure has no status; the password of the URL in its text is not stored.
  state->Update(kStart + 180s,
                base::Fail("request failed: POST \"https://u:pw@h/agent/data\": refused"), 0, 30s,
                12, 5);
  doc = readDoc(state->path());
  EXPECT_TRUE(doc["last_post_status"].is_null());
  // Only the password is masked; the user name, host and path stay readable.
  EXPECT_EQ(doc["last_error"], "request failed: POST \"https://u:xxxxx@h/agent/data\": refused");
  EXPECT_EQ(doc["last_post_ok_at"], "2026-12-14T12:16:05Z");
}

TEST_F(StateFileTest, FailingWriteWarnsOncePerKindUntilAWriteSucceeds) {
  testing::TempDir dir;
  auto state = newStateFile(dir.Path("spool"), "3.8.0", kStart, logger_);
  // A non-empty directory where the file belongs: every write fails at the rename, each time
  // with another temporary name.
  dir.WriteFile("state.json/keep", "x");
  state->Init(60s);
  for (int i = 1; i <= 3; ++i) state->Update(kStart + i * 60s, base::Ok(), 200, 60s, i, 0);
  auto warnings = sink_->WithMsg("could not write agent state file");
  // Four writes have failed, one in Init and three in the loop. Their texts differ in the
  // temporary name but share one key, "rename: " and the reason, hence a single warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["level"], "WARN");
  EXPECT_EQ(warnings[0]["component"], "state");
  EXPECT_EQ(warnings[0]["path"], state->path());
  // The log carries the full error with its file names; the shortened key serves only for
  // comparison.
  EXPECT_THAT(std::string(warnings[0]["error"]), StartsWith("rename "));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // The next successful write carries everything recorded meanwhile.
  std::filesystem::remove_all(dir.Path("state.json"));
  state->Update(kStart + 240s, base::Ok(), 202, 60s, 4, 0);
  base::Json doc = readDoc(state->path());
  EXPECT_EQ(doc["last_post_status"], 202);
  EXPECT_EQ(doc["events_sent_total"], 4);
  // The success itself logs nothing, so the count is unchanged.
  EXPECT_EQ(sink_->WithMsg("could not write agent state file").size(), 1u);

  // A new failure after the success is logged again.
  std::filesystem::remove(dir.Path("state.json"));
  dir.WriteFile("state.json/keep", "x");
  state->Update(kStart + 300s, base::Ok(), 200, 60s, 5, 0);
  // The kind of failure is the same as at first, but the success in between cleared the remembered
  // key.
  EXPECT_EQ(sink_->WithMsg("could not write agent state file").size(), 2u);
}

TEST_F(StateFileTest, MissingDirectoryThatCannotBeCreatedWarns) {
  testing::TempDir dir;
  std::string blocker = dir.WriteFile("blocker", "x");
  // The parent directory of state.json would be blocker, a plain file, so neither Init nor Update
  // can write.
  auto state = newStateFile(blocker + "/spool", "3.8.0", kStart, logger_);
  state->Init(60s);
  state->Update(kStart, base::Fail("x"), 0, 60s, 0, 0);
  auto warnings = sink_->WithMsg("could not write agent state file");
  ASSERT_EQ(warnings.size(), 1u);
  // This text has no ": ", so the whole of it is the key; it is the same for both failures, which
  // gives one warning.
  EXPECT_EQ(warnings[0]["error"], blocker + " is not a directory");
}

TEST(WriteErrorKeyTest, LeavesFileNamesOut) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The cases cover one and two file names, a colon inside a name, an operation without a name, an
  // unknown first word and a text without a colon. The last three come back unchanged.
  for (const Case& c : {
           Case{"open /d/.state.json.tmp123: Permission denied", "open: Permission denied"},
           Case{"rename /d/.state.json.tmp9 /d/state.json: Is a directory",
                "rename: Is a directory"},
           Case{"mkdir /a: b/c: Not a directory", "mkdir: Not a directory"},
           Case{"write: No space left on device", "write: No space left on device"},
           Case{"something else: entirely", "something else: entirely"},
           Case{"plain", "plain"},
       }) {
    EXPECT_EQ(writeErrorKey(base::Error(c.text)), c.want) << c.text;
  }
}

}  // namespace
}  // namespace stelvarin::agent
