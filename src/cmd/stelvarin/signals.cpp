/*
 * Moves process signals from one detached thread into queues that other tasks wait on. Install has
 * to run before other threads start: a thread inherits its creator's signal mask, and one with
 * these signals unblocked could receive them instead of sigwait.
 */
#include "cmd/stelvarin/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "base/thread.h"

namespace stelvarin::cmd {

bool SignalQueue::Post(int sig) {
  {
    std::lock_guard lock(mu_);
    if (pending_) return false;
    pending_ = sig;
  }
  cv_.notify_all();
  return true;
}

std::optional<int> SignalQueue::Wait(const base::Context& ctx) {
  // Taking the mutex before notifying keeps a cancellation from slipping between a waiter's check
  // of ctx.Done() and its wait, where the wake-up would be lost.
  auto reg = ctx.AfterCancel([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (!pending_ && !ctx.Done()) {
    if (auto d = ctx.Deadline()) {
      cv_.wait_until(lock, *d);
    } else {
      cv_.wait(lock);
    }
  }
  if (!pending_) return std::nullopt;
  int sig = *pending_;
  pending_.reset();
  return sig;
}

std::shared_ptr<ProcessSignals> ProcessSignals::Install() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::shared_ptr<ProcessSignals> s(new ProcessSignals());
  // The thread's own reference keeps the object alive after the caller drops its copy, since loop
  // has no return.
  std::thread([s] {
    base::SetThreadName("stv-signals");
    s->loop();
  }).detach();
  return s;
}

std::shared_ptr<SignalQueue> ProcessSignals::SubscribeShutdown() {
  std::lock_guard lock(mu_);
  subscribed_ = true;
  return shutdown_;
}

void ProcessSignals::loop() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      hangups_->Post();
      continue;
    }
    bool subscribed;
    {
      std::lock_guard lock(mu_);
      subscribed = subscribed_;
    }
    if (subscribed) {
      shutdown_->Post(sig);
      continue;
    }
    // Not yet subscribed: the signal ends the process as it would without any handling.
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    // While the signal stays blocked in this thread, raise would only leave it pending.
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }
}

const char* SignalText(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "signal";
  }
}

}  // namespace stelvarin::cmd
