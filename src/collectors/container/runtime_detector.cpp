/*
 * Picks a container runtime client from the configuration and afterwards tracks whether that
 * client still answers. Detection probes candidates in a fixed order and ends with a no-op client,
 * so callers get an object rather than null. The monitor starts from a client chosen beforehand,
 * caches its availability, and runs detection again when an "auto" client is lost. Its mutex
 * guards the cached answer, the time of the last check and the client pointer, which a switch
 * replaces.
 */
#include "collectors/container/runtime.h"

namespace stelvarin::collectors::container {

std::shared_ptr<RuntimeClient> RuntimeDetector::DetectRuntime(const ContainerConfig& cfg) {
  if (cfg.ContainerRuntime != "auto") {
    return createSpecificRuntime(cfg.ContainerRuntime, cfg.ContainerSocket);
  }
  logger_.Debug("auto-detecting container runtime");
  logger_.Debug("trying runtime", {{"runtime", "docker/podman"}});
  std::shared_ptr<RuntimeClient> engine = NewDockerCompatibleClient(cfg.ContainerSocket, opts_);
  if (engine->IsAvailable()) {
    logger_.Info("detected container runtime", {{"runtime", engine->Name()}});
    return engine;
  }
  // A client that found no runtime holds nothing: closing it cannot fail in a way that matters.
  (void)engine->Close();
  logger_.Debug("trying runtime", {{"runtime", "podman-cli"}});
  auto cli = std::make_shared<PodmanCLIClient>(opts_.podmanBinary, std::chrono::seconds(15));
  if (cli->IsAvailable()) {
    logger_.Info("detected container runtime", {{"runtime", cli->Name()}});
    return cli;
  }
  (void)cli->Close();
  logger_.Info("no container runtime detected");
  return std::make_shared<NoOpClient>();
}

std::shared_ptr<RuntimeClient> RuntimeDetector::createSpecificRuntime(const std::string& runtime,
                                                                      const std::string& socket) {
  logger_.Debug("creating specific runtime client", {{"runtime", runtime}});
  if (runtime == "docker" || runtime == "podman") {
    auto c = NewDockerCompatibleClient(socket, opts_);
    // An explicitly configured runtime that is down still gets its real client, so a monitor
    // holding it can notice when the runtime comes up later.
    if (!c->IsAvailable()) logger_.Warn("container runtime not available", {{"runtime", runtime}});
    return c;
  }
  logger_.Warn("unsupported container runtime", {{"runtime", runtime}});
  return std::make_shared<NoOpClient>();
}

RuntimeMonitor::RuntimeMonitor(std::shared_ptr<RuntimeClient> client,
                               std::shared_ptr<RuntimeDetector> detector, log::Logger logger,
                               ContainerConfig cfg)
    : client_(std::move(client)),
      logger_(std::move(logger)),
      detector_(std::move(detector)),
      config_(std::move(cfg)) {
  // The members are read here because the parameters have already been moved from. Sharing the
  // detector's clock lets one substituted clock drive the interval too; without a detector or a
  // clock, real time is used.
  clock_ = detector_ && detector_->options().clock ? detector_->options().clock : base::RealClock();
  available_ = client_->IsAvailable();
  lastCheck_ = clock_->Steady();
}

bool RuntimeMonitor::IsAvailable() {
  std::lock_guard lock(mu_);
  const auto now = clock_->Steady();
  // With the 30 s interval, a call 29 s after the last check returns the cached answer, and one at
  // exactly 30 s asks the client again.
  if (now - lastCheck_ < checkInterval_) return available_;
  lastCheck_ = now;
  const bool answer = client_->IsAvailable();
  // Logging and the search below run only on a change, so a runtime that stays down does not
  // trigger a new detection at each interval.
  if (answer == available_) return answer;
  bool result = answer;
  if (answer) {
    logger_.Info("container runtime became available", {{"runtime", client_->Name()}});
  } else {
    logger_.Warn("container runtime became unavailable", {{"runtime", client_->Name()}});
    if (config_.ContainerRuntime == "auto" && detector_) {
      logger_.Info("attempting to detect alternative runtime");
      auto next = detector_->DetectRuntime(config_);
      // If nothing usable was found, the old client stays in place and later checks can still see
      // it recover.
      if (next->Name() != "none" && next->IsAvailable()) {
        logger_.Info("switched to alternative runtime",
                     {{"old_runtime", client_->Name()}, {"new_runtime", next->Name()}});
        // The old client is let go for the new one, whatever its closing says.
        (void)client_->Close();
        client_ = std::move(next);
        result = true;
      }
    }
  }
  available_ = result;
  return result;
}

// The caller shares ownership, so the object outlives a later switch, but that switch closes it;
// fetch the client anew rather than keeping it.
std::shared_ptr<RuntimeClient> RuntimeMonitor::GetClient() {
  std::lock_guard lock(mu_);
  return client_;
}

base::Status RuntimeMonitor::Close() {
  std::lock_guard lock(mu_);
  return client_->Close();
}

}  // namespace stelvarin::collectors::container
