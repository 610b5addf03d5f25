// Test support for the agent's tests: the report sender that answers from a script.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "metrics/metric.h"
#include "transmit/transmitter.h"

namespace stelvarin::agent::testsupport {

// The outcome of one scripted send: the result and the HTTP status the sender then reports as
// its last one (0: no response).
struct Outcome {
  base::Status result;
  int64_t status = 0;
};

inline Outcome Accepted() { return {base::Ok(), 200}; }
inline Outcome ServerError(std::string text = "server returned HTTP 500") {
  return {base::Fail(std::move(text)), 500};
}
inline Outcome TransportFailure() { return {base::Fail("connection refused"), 0}; }
inline Outcome Rejected() {
  return {base::Fail(base::MakeError(transmit::kPayloadRejected).Wrap("server returned HTTP 400")),
          400};
}
inline Outcome BackingOff() { return {base::Fail(base::MakeError(transmit::kBackingOff)), 0}; }

// A report sender that records every post, runs a test's hook inside it, answers from a script
// (a send past the script, or a send the decider leaves alone, is accepted) and reports the
// settings revision the test scripts for each post.
class ScriptedTransmitter final : public transmit::MetricTransmitter,
                                  public transmit::GzipAllower,
                                  public transmit::ConfigRevReporter,
                                  public transmit::StatusReporter {
 public:
  struct Post {
    std::vector<metrics::Metric> readings;
    std::vector<metrics::Snapshot> snapshots;
    base::SteadyTime start;
    base::SteadyTime end;
  };

  // Runs inside Send with the post's number (from 1), before the outcome is taken.
  std::function<void(int)> onSend;
  // Decides the outcome of a post from what it carries; an absent answer falls back to the
  // script.
  std::function<std::optional<Outcome>(const Post&)> decide;

  void Script(std::vector<Outcome> outcomes) {
    std::lock_guard lock(mu_);
    for (auto& o : outcomes) script_.push_back(std::move(o));
  }
  // The revision reported after post i is revs[i-1]; the last one repeats.
  void SetRevs(std::vector<std::string> revs) {
    std::lock_guard lock(mu_);
    revs_ = std::move(revs);
  }

  base::Status Close() override {
    closes++;
    return base::Ok();
  }
  base::Status Send(const base::Context&, const std::vector<metrics::Metric>& readings,
                    const std::vector<metrics::Snapshot>& snapshots) override {
    Post p{readings, snapshots, base::SteadyClock::now(), {}};
    int n;
    {
      std::lock_guard lock(mu_);
      posts_.push_back(p);
      n = static_cast<int>(posts_.size());
    }
    if (onSend) onSend(n);
    std::optional<Outcome> decided = decide ? decide(p) : std::nullopt;
    Outcome o = Accepted();
    {
      std::lock_guard lock(mu_);
      if (!decided && !script_.empty()) {
        decided = script_.front();
        script_.pop_front();
      }
      if (decided) o = *decided;
      lastStatus_ = o.status;
      if (static_cast<size_t>(n) <= posts_.size()) {
        posts_[static_cast<size_t>(n - 1)].end = base::SteadyClock::now();
      }
      if (!revs_.empty()) rev_ = revs_[std::min(revs_.size(), static_cast<size_t>(n)) - 1];
      ended_ = n;
    }
    cv_.notify_all();
    return o.result;
  }
  void AllowGzip() override { gzipAllowed++; }
  std::string ConfigRev() const override {
    std::lock_guard lock(mu_);
    return rev_;
  }
  int64_t LastStatus() const override {
    std::lock_guard lock(mu_);
    return lastStatus_;
  }

  // Waits until n posts have ended.
  bool WaitForPosts(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_ >= n; });
  }
  std::vector<Post> Posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }
  int Count() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(posts_.size());
  }
  // Forgets the posts made so far; the numbering of later posts starts again at 1.
  void ClearPosts() {
    std::lock_guard lock(mu_);
    posts_.clear();
    ended_ = 0;
  }

  std::atomic<int> closes{0};
  std::atomic<int> gzipAllowed{0};

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Outcome> script_;
  std::vector<Post> posts_;
  int ended_ = 0;
  int64_t lastStatus_ = 0;
  std::vector<std::string> revs_;
  std::string rev_;
};

}  // namespace stelvarin::agent::testsupport
