/*
 * Builds the input and the surroundings of a spool test. Numbered events are encoded to
 * newline-terminated text, a fixture writes that text below a temporary directory, and a reader
 * made over the directory logs into a memory sink where tests count messages. SetUp only computes
 * the paths, so a test creates the directories itself, or leaves them out to see how a missing
 * spool behaves.
 */
#pragma once

// Helpers shared by the spool's tests.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "log/logger.h"
#include "spool/event.h"
#include "spool/reader.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::spool::testing {

// Only the title and the dedupe key vary with i, so tests tell events apart by title.
inline Event MakeEvent(int i, std::string type = "ssh.login_failed") {
  Event e;
  e.V = 1;
  e.Type = std::move(type);
  e.Severity = "warning";
  e.Title = "failed login " + std::to_string(i);
  e.OccurredAt = "2026-03-04T05:06:07Z";
  e.DedupeKey = "key-" + std::to_string(i);
  e.Labels = {{"user", "root"}};
  return e;
}

// The range is half-open: Lines(0, 2) encodes events 0 and 1, and equal bounds give an empty
// string.
inline std::string Lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += EncodeEvent(MakeEvent(i)) + "\n";
  return out;
}

// The title numbers of the events of an "events" snapshot, in order.
inline std::vector<std::string> Titles(const metrics::Snapshot& s) {
  std::vector<std::string> out;
  for (const auto& e : s.Payload.at("events")) out.push_back(e.at("title").get<std::string>());
  return out;
}

// A spool directory below a fresh temporary directory, with a reader logging into memory.
class SpoolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    spool_ = tmp_.Path("spool");
    events_ = spool_ + "/events";
    sink_ = std::make_shared<log::MemorySink>();
    logger_ = log::Logger(sink_, log::Level::kDebug);
  }

  // The spool comes first because mkdir does not create parents. A failed ASSERT leaves only this
  // function, not the calling test.
  void MakeDirs() {
    ASSERT_EQ(::mkdir(spool_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(events_.c_str(), 0700), 0);
  }

  std::shared_ptr<Reader> NewReader(std::vector<Option> extra = {}) {
    std::vector<Option> opts{WithLogger(logger_)};
    for (auto& o : extra) opts.push_back(std::move(o));
    return New(spool_, opts);
  }

  // The path is relative to the temporary directory, not to spool_, so a test that moves spool_
  // must spell its way there in name.
  std::string WriteEventsFile(const std::string& name, const std::string& content) {
    return tmp_.WriteFile("spool/events/" + name, content, 0600);
  }

  size_t Count(const std::string& msg) const { return sink_->WithMsg(msg).size(); }

  // lstat does not follow links, so a dangling symlink still counts as existing.
  bool Exists(const std::string& path) const {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  stelvarin::testing::TempDir tmp_;
  std::string spool_, events_;
  std::shared_ptr<log::MemorySink> sink_;
  log::Logger logger_ = log::Logger::Discard();
};

}  // namespace stelvarin::spool::testing
