// Usage: log_reopen_helper LOG_PATH
// Sets up logging on LOG_PATH, takes SIGHUP on a signal thread into the hang-up queue, logs
// "helper started" and waits to be killed.
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "base/thread.h"
#include "log/setup.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  // Blocked before any thread exists, so every thread inherits the mask and only sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto hangups = std::make_shared<stelvarin::log::HangupQueue>();
  std::thread([set, hangups] {
    stelvarin::base::SetThreadName("stv-signals");
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0 && sig == SIGHUP) hangups->Post();
    }
  }).detach();
  auto logger = stelvarin::log::setupLoggingWithFile("info", "json", argv[1], hangups);
  logger.Info("helper started");
  for (;;) pause();
}
