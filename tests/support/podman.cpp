/*
 * Builds a throwaway podman installation for the test process, from configuration files to running
 * containers and an API service, and takes it down again. Start works in a fixed order:
 * configuration and environment variables first, since later podman commands read them, then the
 * image, the containers made from it, and last the service. Image and container commands pass
 * through Podman(), which blocks until the command ends; the service is a ChildProcess in service_
 * that stays alive between calls. Trouble with running containers lands in run_error_, while other
 * failures make Start return null.
 */
#include "tests/support/podman.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

namespace stelvarin::testing {

namespace {

using namespace std::chrono_literals;

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// A start error comes first because nothing ran and exit_code is then just its default of -1.
// Status 125 with "Error: x\n" on standard error gives "exit status 125: Error: x".
std::string describe(const ProcessResult& r) {
  if (!r.start_error.empty()) return r.start_error;
  std::string why = r.timed_out ? "timed out" : "exit status " + std::to_string(r.exit_code);
  std::string err = trim(r.err);
  if (!err.empty()) why += ": " + err;
  return why;
}

// Whether the API service answers a ping with 200 within a second.
bool answers(const std::string& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that the terminating NUL copied below still fits in sun_path.
  bool ok = socket.size() < sizeof addr.sun_path;
  if (ok) {
    std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  const std::string req = "GET /_ping HTTP/1.0\r\nHost: runtime\r\n\r\n";
  // A peer that has gone makes this write fail rather than kill the test, because
  // ChildProcess::Start, which runs before the first ping, ignores SIGPIPE.
  ok = ok && ::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size());
  std::string got;
  // The status line is enough, so reading stops at the first line end; a failed connect or write
  // skips the loop and leaves got empty, which counts as no answer.
  while (ok && got.find("\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) break;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.starts_with("HTTP/1.1 200") || got.starts_with("HTTP/1.0 200");
}

}  // namespace

ProcessResult PodmanSandbox::Podman(const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeout) const {
  // The options leave env alone, so podman inherits the CONTAINERS_* variables that Start put into
  // this process's environment.
  std::vector<std::string> argv = {"podman"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions o;
  o.timeout = timeout;
  return RunProcess(argv, o);
}

// why must not be null here, unlike in StartService: the failure paths write through it unchecked.
std::unique_ptr<PodmanSandbox> PodmanSandbox::Start(std::string* why) {
  auto probe = RunProcess({"podman", "--version"});
  if (!probe.start_error.empty() || probe.exit_code != 0) {
    *why = "podman is not available: " + describe(probe);
    return nullptr;
  }
  // The constructor is private, out of reach of std::make_unique. From here on an early return
  // also runs the destructor, with its container removal.
  std::unique_ptr<PodmanSandbox> s(new PodmanSandbox());
  const std::string d = s->dir_.path();
  s->dir_.WriteFile("storage.conf",
                    "[storage]\n"
                    "driver = \"vfs\"\n"
                    "graphroot = \"" +
                        d +
                        "/graph\"\n"
                        "runroot = \"" +
                        d + "/run\"\n");
  // Without the ulimits `podman run` fails in this sandbox; without the directories and the file
  // locks podman keeps its run state and locks in the host's shared places.
  s->dir_.WriteFile("containers.conf",
                    "[containers]\n"
                    "netns = \"none\"\n"
                    "default_ulimits = [\"nofile=1024:1024\", \"nproc=1024:1024\"]\n"
                    "\n[engine]\n"
                    "runtime = \"runc\"\n"
                    "cgroup_manager = \"cgroupfs\"\n"
                    "events_logger = \"file\"\n"
                    "tmp_dir = \"" +
                        d +
                        "/tmp\"\n"
                        "static_dir = \"" +
                        d +
                        "/static\"\n"
                        "volume_path = \"" +
                        d +
                        "/volumes\"\n"
                        "lock_type = \"file\"\n"
                        "\n[network]\n"
                        "network_config_dir = \"" +
                        d + "/net\"\n");
  ::setenv("CONTAINERS_STORAGE_CONF", s->dir_.Path("storage.conf").c_str(), 1);
  ::setenv("CONTAINERS_CONF", s->dir_.Path("containers.conf").c_str(), 1);

  // The image: busybox with the two applets the containers need.
  std::error_code ec;
  // ec is tested once, after the copy: if the directory could not be made, the copy into it fails
  // too.
  std::filesystem::create_directories(d + "/rootfs/bin", ec);
  std::filesystem::copy_file("/bin/busybox", d + "/rootfs/bin/busybox", ec);
  if (ec) {
    *why = "busybox-static is not installed: " + ec.message();
    return nullptr;
  }
  for (const char* applet : {"sh", "sleep"}) {
    // The link target is relative, so it resolves inside the container's /bin; busybox picks the
    // applet from the name it is called by.
    std::filesystem::create_symlink("busybox", d + "/rootfs/bin/" + applet, ec);
  }
  auto tar = RunProcess({"tar", "-C", d + "/rootfs", "-cf", d + "/rootfs.tar", "."});
  if (tar.exit_code != 0) {
    *why = "tar failed: " + describe(tar);
    return nullptr;
  }
  auto imp = s->Podman({"import", d + "/rootfs.tar", kImage});
  if (imp.exit_code != 0) {
    *why = "podman import failed: " + describe(imp);
    return nullptr;
  }
  auto id = s->Podman({"image", "inspect", "--format", "{{.Id}}", kImage});
  if (id.exit_code != 0) {
    *why = "podman image inspect failed: " + describe(id);
    return nullptr;
  }
  s->image_id_ = "sha256:" + trim(id.out);

  auto created = s->Podman({"create", "--name", "stv-created", kImage, "sleep", "600"});
  if (created.exit_code != 0) {
    *why = "podman create failed: " + describe(created);
    return nullptr;
  }
  s->created = trim(created.out);
  auto run = s->Podman({"run", "-d", "--name", "stv-sleeper", kImage, "sleep", "600"});
  if (run.exit_code != 0) {
    // Not fatal: the image, the created container and the API remain usable where containers
    // cannot run. CanRun then gives false and the other three ids stay empty.
    s->run_error_ = "podman run failed: " + describe(run);
  } else {
    s->sleeper = trim(run.out);
    // Detached, watched until it has stopped, then cleaned up so that it counts as exited
    // (`podman wait` and an attached run wait long for the clean-up that conmon would start).
    auto ex = s->Podman({"run", "-d", "--name", "stv-exited", kImage, "sh", "-c", "exit 3"});
    s->exited = trim(ex.out);
    std::string state;
    // Polls for up to 60 seconds; when the run itself failed, the loop is skipped and state stays
    // empty, which the check below also reports.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         ex.exit_code == 0 && std::chrono::steady_clock::now() < until;) {
      state = trim(
          s->Podman({"inspect", "--format", "{{.State.Status}} {{.State.ExitCode}}", "stv-exited"})
              .out);
      if (state.starts_with("stopped") || state.starts_with("exited")) break;
      std::this_thread::sleep_for(50ms);
    }
    auto cleanup = s->Podman({"container", "cleanup", "stv-exited"});
    // The space in " 3" matters: "exited 3" passes, "exited 13" does not. A container still
    // running at the deadline fails here as well.
    if (ex.exit_code != 0 || !state.ends_with(" 3") || cleanup.exit_code != 0) {
      s->run_error_ = "the exiting container did not end with status 3: " + describe(ex) + "; " +
                      state + "; " + describe(cleanup);
    }
    auto h = s->Podman({"run", "-d", "--name", "stv-healthy", "--health-cmd", "true",
                        "--health-interval", "disable", kImage, "sleep", "600"});
    s->healthy = trim(h.out);
    // With the interval disabled no timer runs the check, so it is run once by hand; status 0
    // means it passed.
    auto hc = s->Podman({"healthcheck", "run", "stv-healthy"});
    if (h.exit_code != 0 || hc.exit_code != 0) {
      // Replaces a message left by the exiting container, so RunError then tells of this step
      // alone.
      s->run_error_ =
          "the health-checked container did not start: " + describe(h) + "; " + describe(hc);
    }
  }
  if (!s->StartService(why)) return nullptr;
  return s;
}

bool PodmanSandbox::StartService(std::string* why) {
  if (service_ && service_->Running()) return true;
  // A service that has ended by itself is replaced here, and the assignment destroys its old
  // ChildProcess. --time=0 keeps podman from ending the service when it is idle.
  service_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"podman", "system", "service", "--time=0", "unix://" + Socket()});
  std::string err;
  if (!service_->Start(&err)) {
    if (why) *why = "podman system service did not start: " + err;
    return false;
  }
  auto until = std::chrono::steady_clock::now() + 30s;
  // A started process is not yet listening, so the socket is pinged until it answers. A service
  // that dies ends the wait at once, without using up the 30 seconds.
  while (!answers(Socket())) {
    if (std::chrono::steady_clock::now() > until || !service_->Running()) {
      if (why) *why = "podman system service did not start: " + service_->Stderr();
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool PodmanSandbox::StopService() {
  if (!service_) return true;
  service_->Signal(SIGTERM);
  // False means that SIGTERM did not end the service in time; the reset below then kills it
  // through the ChildProcess destructor.
  bool ended = service_->Wait(30s).has_value();
  service_.reset();
  std::error_code ec;
  std::filesystem::remove(Socket(), ec);
  return ended;
}

PodmanSandbox::~PodmanSandbox() {
  // Containers go before the service and the directory, while podman's state still exists; -t 0
  // kills them without a grace period.
  Podman({"rm", "-af", "-t", "0"}, 120s);
  StopService();
  // conmon and the clean-up programs it starts outlive the containers for a moment; removing
  // the directory under them would only have them create parts of it again.
  const std::string me = std::to_string(::getpid());
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until;) {
    bool busy = false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename();
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == me) {
        continue;
      }
      // Helpers are recognised by the sandbox path in their arguments. Kernel threads have an
      // empty command line and never match.
      std::string cmdline = ReadFileOrEmpty(e.path().string() + "/cmdline");
      if (cmdline.find(dir()) != std::string::npos) {
        busy = true;
        break;
      }
    }
    if (!busy) break;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace stelvarin::testing
