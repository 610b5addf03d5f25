#pragma once

// Choosing the runtime client at start and watching whether it stays available.

#include <memory>
#include <mutex>

#include "collectors/container/client.h"
#include "config/config.h"
#include "log/logger.h"

namespace stelvarin::collectors::container {

using config::ContainerConfig;

class RuntimeDetector {
 public:
  explicit RuntimeDetector(log::Logger logger, RuntimeOptions opts = {})
      : logger_(std::move(logger)), opts_(std::move(opts)) {}
  // The client for the configuration: the configured runtime, or in "auto" mode the first
  // available of the engine socket and the podman program, else the no-op client.
  std::shared_ptr<RuntimeClient> DetectRuntime(const ContainerConfig& cfg);
  const RuntimeOptions& options() const { return opts_; }

 private:
  std::shared_ptr<RuntimeClient> createSpecificRuntime(const std::string& runtime,
                                                       const std::string& socket);

  log::Logger logger_;
  RuntimeOptions opts_;
};

// Re-checks the client's availability at most every 30 s and, in "auto" mode, looks for another
// runtime when the current one goes away.
class RuntimeMonitor {
 public:
  RuntimeMonitor(std::shared_ptr<RuntimeClient> client, std::shared_ptr<RuntimeDetector> detector,
                 log::Logger logger, ContainerConfig cfg);
  bool IsAvailable();
  std::shared_ptr<RuntimeClient> GetClient();
  base::Status Close();

 private:
  std::mutex mu_;
  std::shared_ptr<RuntimeClient> client_;
  log::Logger logger_;
  std::shared_ptr<RuntimeDetector> detector_;
  ContainerConfig config_;
  bool available_ = false;
  base::SteadyTime lastCheck_{};
  base::Duration checkInterval_ = std::chrono::seconds(30);
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace stelvarin::collectors::container
