#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "log/log_file.h"

namespace stelvarin::cmd {

// A queue with room for one signal number: Post never blocks and drops a signal while one is
// pending.
class SignalQueue {
 public:
  bool Post(int sig);
  // Waits until a signal is pending or ctx ends; returns the signal, or nullopt when ctx ended.
  std::optional<int> Wait(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> pending_;
};

// The process's signal handling. Install blocks SIGHUP, SIGINT and SIGTERM in the calling thread
// (so in every thread started after it), ignores SIGPIPE and starts the one thread that takes the
// signals with sigwait: SIGHUP goes to the hang-up queue of the log-reopen task; SIGINT and SIGTERM
// go to the shutdown queue once SubscribeShutdown was called, and before that end the process as
// the signal's default action would.
class ProcessSignals {
 public:
  static std::shared_ptr<ProcessSignals> Install();

  const std::shared_ptr<log::HangupQueue>& hangups() const { return hangups_; }
  // From now on SIGINT and SIGTERM are queued for the shutdown sequence instead of ending the
  // process.
  std::shared_ptr<SignalQueue> SubscribeShutdown();

 private:
  ProcessSignals() = default;
  void loop();

  std::shared_ptr<log::HangupQueue> hangups_ = std::make_shared<log::HangupQueue>();
  std::shared_ptr<SignalQueue> shutdown_ = std::make_shared<SignalQueue>();
  std::mutex mu_;
  bool subscribed_ = false;
};

// The lower-case description of a signal that the shutdown log line names: "interrupt" for
// SIGINT, "terminated" for SIGTERM, "hangup" for SIGHUP, "signal" for any other.
const char* SignalText(int sig);

}  // namespace stelvarin::cmd
