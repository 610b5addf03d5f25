#pragma once

// A private podman for tests: storage, run state, locks and configuration in a temporary
// directory, an image made from busybox-static (no registry needed), a few containers and the
// engine API served on a socket in that directory. Nothing of the host's container storage is
// touched: CONTAINERS_STORAGE_CONF and CONTAINERS_CONF are set in this process's environment,
// so every podman run of the test program, the code under test's included, uses the sandbox.

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::testing {

class PodmanSandbox {
 public:
  static constexpr const char* kImage = "localhost/stv-test:1";

  // Sets the sandbox up. Null, with the reason in *why, when podman is missing, the image
  // cannot be imported or the API service does not start.
  static std::unique_ptr<PodmanSandbox> Start(std::string* why);
  // Removes every container and stops the API service.
  ~PodmanSandbox();
  PodmanSandbox(const PodmanSandbox&) = delete;
  PodmanSandbox& operator=(const PodmanSandbox&) = delete;

  const std::string& dir() const { return dir_.path(); }
  // The engine API socket.
  std::string Socket() const { return dir_.Path("api.sock"); }
  // Runs podman with the sandbox's configuration.
  ProcessResult Podman(const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // The image's full id ("sha256:" and 64 hex digits).
  const std::string& ImageID() const { return image_id_; }

  // Whether containers can run here (`podman run`); when not, why.
  bool CanRun() const { return run_error_.empty(); }
  const std::string& RunError() const { return run_error_; }

  // Ids of the containers made at start: created only; and, when CanRun, a sleeper, one that
  // exited with status 3 and a sleeper with a passed health check.
  std::string created, sleeper, exited, healthy;

  // Stops and restarts the API service (the socket file goes away while it is stopped).
  bool StopService();
  bool StartService(std::string* why = nullptr);

 private:
  PodmanSandbox() = default;

  TempDir dir_;
  std::unique_ptr<ChildProcess> service_;
  std::string image_id_;
  std::string run_error_;
};

}  // namespace stelvarin::testing
