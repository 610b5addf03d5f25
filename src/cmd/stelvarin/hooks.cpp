/*
 * Runs the agent until it ends by itself or a shutdown signal arrives, and turns the result into
 * an exit status. The run goes on a detached thread that reports back through a shared result and
 * a context cancelled on completion, while the calling thread waits on the signal queue. A
 * separate function plants decoy files and lists their configuration forms.
 */
#include "cmd/stelvarin/hooks.h"

#include <mutex>
#include <optional>
#include <thread>

#include "agent/agent.h"
#include "base/build_info.h"
#include "base/thread.h"
#include "collectors/tripwire/plant.h"

namespace stelvarin::cmd {

namespace {
constexpr auto kShutdownTimeout = std::chrono::seconds(30);
}

int runConsoleMode(const config::Config& cfg, const StartInfo& info) {
  const log::Logger& logger = info.logger;
  // SIGINT and SIGTERM are queued from here on, so one that arrives while the agent is being
  // built is served once it runs.
  std::shared_ptr<SignalQueue> signals =
      info.signals ? info.signals->SubscribeShutdown() : std::make_shared<SignalQueue>();

  auto built = agent::Agent::New(&cfg, logger, base::BuildVersion());
  if (!built) {
    logger.Error("failed to create agent", {log::ErrAttr(built.error())});
    return 1;
  }
  std::shared_ptr<agent::Agent> a = std::move(*built);
  // Both lambdas hold the agent by shared pointer, and the run task copies its one, so the agent
  // stays alive while that detached thread still uses it.
  return superviseAgent(AgentRun{[a](const base::Context& ctx) { return a->Run(ctx); },
                                 [a](const base::Context& ctx) { return a->Shutdown(ctx); }},
                        logger, signals);
}

int superviseAgent(const AgentRun& agent, const log::Logger& logger,
                   const std::shared_ptr<SignalQueue>& signals) {
  auto [run_ctx, cancel_run] = base::WithCancel(base::Context::Background());
  base::CancelOnDestroy release_run(cancel_run);

  // The run task holds only shared state: the process may end without waiting for it.
  struct RunResult {
    std::mutex mu;
    std::optional<base::Status> status;
  };
  auto result = std::make_shared<RunResult>();
  // This context serves only as a completion notice: cancelling it wakes the wait for signals
  // below.
  auto [done_ctx, mark_done] = base::WithCancel(base::Context::Background());
  std::thread([run = agent.Run, ctx = run_ctx, result, mark_done] {
    base::SetThreadName("stv-loop");
    auto st = run(ctx);
    {
      std::lock_guard lock(result->mu);
      result->status = st;
    }
    // Must come after the status is stored, since the waiting thread reads the status as soon as
    // it wakes.
    mark_done();
  }).detach();

  if (auto sig = signals->Wait(done_ctx)) {
    logger.Info("received shutdown signal", {{"signal", SignalText(*sig)}});
    // Cancelling comes first, so the run is already told to end when Shutdown starts. Shutdown
    // gets a context of its own because the run's context is now cancelled.
    cancel_run();
    auto [shutdown_ctx, cancel_shutdown] =
        base::WithTimeout(base::Context::Background(), kShutdownTimeout);
    base::CancelOnDestroy release_shutdown(cancel_shutdown);
    if (auto st = agent.Shutdown(shutdown_ctx); !st) {
      logger.Error("error during graceful shutdown", {log::ErrAttr(st.error())});
      return 1;
    }
    return 0;
  }

  base::Status st;
  {
    std::lock_guard lock(result->mu);
    st = result->status.value_or(base::Ok());
  }
  // A run that ends by cancellation counts as a normal exit and returns 0.
  if (!st && !base::Is(st.error(), base::kCanceled)) {
    logger.Error("agent failed", {log::ErrAttr(st.error())});
    return 1;
  }
  logger.Info("agent exited");
  return 0;
}

base::Result<std::vector<std::string>> plantCanaries(const std::string& dir) {
  auto r = collectors::tripwire::PlantCanaries(dir);
  // On an error the caller gets only the error, not the decoys listed in r.planted.
  if (r.err) return base::Fail(*r.err);
  std::vector<std::string> lines;
  for (const auto& p : r.planted) lines.push_back(p.Config());
  return lines;
}

}  // namespace stelvarin::cmd
