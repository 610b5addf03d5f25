#pragma once

// The runtime clients through which the container collector reads containers: the engine API
// served over a Unix-domain socket (Docker or Podman), the `podman` program, and a client that
// finds nothing. The parsers of the runtimes' answers are pure functions, declared here for the
// tests and fuzz targets.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace stelvarin::collectors::container {

// One container as the collector sees it.
struct Container {
  std::string ID;
  std::string Name;
  std::string Image;                // the image reference as the runtime reports it
  std::string ImageID;              // normalised by normalizeImageID
  std::string Status;               // the runtime's state word ("running", "exited", ...)
  std::string Health;               // "healthy", "unhealthy", "starting" or empty
  std::optional<int64_t> ExitCode;  // only for exited or dead containers
  std::optional<int64_t> Restarts;  // only where the runtime reports one
  bool operator==(const Container&) const = default;
};

// One statistics sample. Each Known flag says that its group was measured.
struct ContainerStats {
  std::string ContainerID;
  // The share of one CPU in percent. The engine client gives Docker's share over the engine's
  // own two samples when its answer carries the earlier one; the collector replaces it with the
  // share since the container's previous collection whenever it has one.
  double CPUPercent = 0;
  bool CPUKnown = false;
  // The CPU time the container has used since it started, in nanoseconds.
  uint64_t CPUTime = 0;
  bool CPUTimeKnown = false;
  uint64_t MemoryUsage = 0;
  uint64_t MemoryLimit = 0;
  bool MemoryKnown = false;
  uint64_t NetworkRxBytes = 0;
  uint64_t NetworkTxBytes = 0;
  bool NetworkKnown = false;
  uint64_t DiskReadBytes = 0;
  uint64_t DiskWriteBytes = 0;
  bool DiskKnown = false;
};

class RuntimeClient {
 public:
  virtual ~RuntimeClient() = default;
  virtual base::Status Close() = 0;
  virtual base::Result<ContainerStats> GetContainerStats(const base::Context& ctx,
                                                         const std::string& id) = 0;
  virtual bool IsAvailable() = 0;
  virtual base::Result<std::vector<Container>> ListContainers(const base::Context& ctx) = 0;
  virtual std::string Name() = 0;
};

// Finds nothing and is never available.
class NoOpClient final : public RuntimeClient {
 public:
  base::Status Close() override { return base::Ok(); }
  base::Result<ContainerStats> GetContainerStats(const base::Context&,
                                                 const std::string& id) override {
    return ContainerStats{id};
  }
  bool IsAvailable() override { return false; }
  base::Result<std::vector<Container>> ListContainers(const base::Context&) override {
    return std::vector<Container>{};
  }
  std::string Name() override { return "none"; }
};

// Where the engine API may listen, in the order they are tried.
struct SocketCandidate {
  std::string path;
  std::string runtime;  // "docker" or "podman"
};
// /var/run/docker.sock, /run/podman/podman.sock, /run/user/<uid>/podman/podman.sock.
std::vector<SocketCandidate> DefaultSocketCandidates();

// How the clients reach the machine; the defaults are the real ones, tests replace them.
struct RuntimeOptions {
  // The engine sockets detection looks for (DefaultSocketCandidates() when empty).
  std::vector<SocketCandidate> sockets;
  // The podman program: a name looked up on the search path, or a path.
  std::string podmanBinary = "podman";
  // The clock of the availability cache and the monitor's check interval (the real one when
  // none).
  std::shared_ptr<const base::Clock> clock;
};

// A client of the engine API (Docker or Podman) over a Unix-domain socket.
class DockerCompatibleClient final : public RuntimeClient {
 public:
  base::Status Close() override { return base::Ok(); }
  base::Result<ContainerStats> GetContainerStats(const base::Context& ctx,
                                                 const std::string& id) override;
  // The engine's ping answered within 2 s; cached for 300 s after a success and 60 s after a
  // failure. While the runtime is not known yet, a success also asks the version answer (5 s),
  // and the ping's headers when that does not tell.
  bool IsAvailable() override;
  base::Result<std::vector<Container>> ListContainers(const base::Context& ctx) override;
  // The runtime learned from the engine, else the socket's runtime ("unknown" for a configured
  // socket until the engine answered).
  std::string Name() override;

  const std::string& socketPath() const { return socketPath_; }

 private:
  friend std::shared_ptr<DockerCompatibleClient> NewDockerCompatibleClient(
      const std::string& socket_path, const RuntimeOptions& opts);
  DockerCompatibleClient() = default;

  base::Result<http::Response> get(const base::Context& ctx, const std::string& url) const;

  std::string socketPath_;
  http::Client httpClient_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_mutex availabilityMutex_;  // guards the fields below
  std::string runtimeType_;
  std::string runtimeName_;
  bool cachedAvailability_ = false;
  base::SteadyTime cacheExpiry_{};
};

// With a socket path, that socket with runtime "unknown"; with none, the first existing
// candidate socket (or the Docker one when none exists).
std::shared_ptr<DockerCompatibleClient> NewDockerCompatibleClient(const std::string& socket_path,
                                                                  const RuntimeOptions& opts = {});

// A client that runs the podman program (15 s per run).
class PodmanCLIClient final : public RuntimeClient {
 public:
  explicit PodmanCLIClient(std::string binary = "podman",
                           base::Duration timeout = std::chrono::seconds(15))
      : binary_(std::move(binary)), timeout_(timeout) {}
  base::Status Close() override { return base::Ok(); }
  base::Result<ContainerStats> GetContainerStats(const base::Context& ctx,
                                                 const std::string& id) override;
  // Whether podman answered its last listing or availability run. Only after a failed one (or
  // before any) is it asked again, with `podman info`: that run starts several helper programs
  // and costs a second or more of CPU, while a listing that works shows podman works.
  bool IsAvailable() override;
  base::Result<std::vector<Container>> ListContainers(const base::Context& ctx) override;
  std::string Name() override { return "podman"; }

 private:
  base::Result<std::string> run(const base::Context& ctx,
                                const std::vector<std::string>& args) const;

  std::string binary_;
  base::Duration timeout_;
  // The outcome of the last `podman ps` or `podman info`. A statistics run does not count: it
  // fails for a container that stopped after the listing.
  std::atomic<bool> answered_{false};
};

// "sha256:" in front of a non-empty id without ":".
std::string normalizeImageID(std::string_view id);

// The health word and exit code a runtime's status text shows ("Up 3 minutes (healthy)",
// "Exited (137) 2 hours ago").
struct StatusInfo {
  std::string health;
  std::optional<int64_t> exitCode;
};
StatusInfo parseStatus(std::string_view status);

// "podman" when the engine's /version answer names Podman (platform or component), else
// "docker"; none when the answer does not decode.
std::optional<std::string> detectRuntimeFromVersion(std::string_view body);
// The same from the headers of the engine's ping answer ("Libpod-Api-Version", "Server",
// "Api-Version"); none when they do not tell.
std::optional<std::string> detectRuntimeFromPing(const http::Response& ping);

// The engine's statistics answer, as far as the collector reads it.
struct apiStats {
  bool hasCPU = false;       // "cpu_stats" {"cpu_usage" {"total_usage"}} present
  uint64_t cpuTotal = 0;     // nanoseconds
  uint64_t systemUsage = 0;  // "cpu_stats" "system_cpu_usage", all CPUs of the host
  uint64_t onlineCPUs = 0;   // "online_cpus"
  uint64_t perCPUCount = 0;  // the length of "percpu_usage"
  // The engine's earlier sample ("precpu_stats"); Docker fills it, Podman's one-shot answer not.
  bool hasPreCPU = false;  // its "cpu_usage" {"total_usage"} present
  uint64_t preCPUTotal = 0;
  uint64_t preSystemUsage = 0;
  uint64_t memoryUsage = 0;
  uint64_t memoryLimit = 0;
  bool hasNetworks = false;  // "networks" present as an object
  uint64_t rxBytes = 0;      // summed over the networks
  uint64_t txBytes = 0;
  bool hasBlkio = false;  // "io_service_bytes_recursive" present as an array
  uint64_t diskRead = 0;
  uint64_t diskWrite = 0;
};
base::Result<apiStats> parseAPIStats(std::string_view body);
// The sample of an answer. The CPU share is the engine's, over its two samples, when the answer
// carries the earlier one: (usage delta / system delta) x CPUs x 100, where the CPUs are
// "online_cpus" or, when that is 0, the length of "percpu_usage"; it needs CPUs, an earlier
// system usage other than 0, a system usage that grew and a usage that did not fall.
ContainerStats convertAPIStats(const std::string& id, const apiStats& s);
// The engine's container list ("/containers/json").
base::Result<std::vector<Container>> parseAPIContainers(std::string_view body);

// `podman ps --all --format json` and `podman stats --no-stream --format json`.
base::Result<std::vector<Container>> parsePodmanPS(std::string_view output);
base::Result<ContainerStats> parsePodmanStats(const std::string& id, std::string_view output);

// Sizes such as "1.5MB", "2GiB", "512B" in bytes; none for "--", an unknown unit or a size
// of 2^64 bytes or more.
std::optional<uint64_t> parseSize(std::string_view text);
// The program's CPU time, a duration text such as "1.062387913s", "850.5ms", "1m2.5s" or
// "3h0m0s" (units h, m, s, ms, us or µs, ns), in nanoseconds; none for anything else or a time
// of 2^64 ns or more.
std::optional<uint64_t> parseCPUTime(std::string_view text);
// "1.5MB / 2GB" -> both sizes.
std::optional<std::pair<uint64_t, uint64_t>> parsePair(std::string_view text);

// A container id as one path segment: every byte but A-Z, a-z, 0-9, "-" and "_" as %XX.
std::string escapePathSegment(std::string_view id);

}  // namespace stelvarin::collectors::container
