#include "platform/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/file.h"
#include "base/strings.h"

extern char** environ;

namespace stelvarin::platform {

namespace {

using base::Error;
using base::UniqueFd;

constexpr auto kExitGrace = std::chrono::seconds(2);

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// Wakes the poll loop when the context is cancelled. Shared with the cancel callback, which may
// run on another thread after Run has returned.
struct Waker {
  UniqueFd read_end;
  UniqueFd write_end;
  void Wake() const {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(write_end.get(), &c, 1);
  }
};

// One captured stream.
struct Stream {
  UniqueFd fd;
  std::string* out = nullptr;
  bool* truncated = nullptr;
  size_t cap = 0;
  // When set, every piece read goes here instead of out.
  const std::function<void(std::string_view)>* sink = nullptr;

  // Reads what is there; returns false at end of file or on an error.
  bool Drain() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0 && sink != nullptr) {
        (*sink)(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n > 0) {
        size_t keep = out->size() < cap ? std::min(cap - out->size(), static_cast<size_t>(n)) : 0;
        out->append(buf, keep);
        if (keep < static_cast<size_t>(n)) *truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      fd.reset();
      return false;
    }
  }
};

void recordStatus(Output& out, const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    out.ExitCode = info.si_status;
    out.Signal = 0;
    if (out.ExitCode != 0) {
      out.Err = base::MakeError(kExitError, "exit status " + std::to_string(out.ExitCode));
    }
    return;
  }
  out.ExitCode = -1;
  out.Signal = info.si_status;
  // Lower-case descriptions: "signal: killed", "signal: terminated".
  const char* descr = sigdescr_np(out.Signal);
  std::string text = descr != nullptr ? base::ToLower(descr) : std::to_string(out.Signal);
  out.Err = base::MakeError(kExitError, "signal: " + text);
}

// Milliseconds until the deadline for poll, -1 without one; capped so that a deadline that
// some other call never notices is still observed.
int pollTimeout(const base::Context& ctx, int cap_ms) {
  auto dl = ctx.Deadline();
  if (!dl) return cap_ms;
  auto left = *dl - base::SteadyClock::now();
  if (left <= std::chrono::nanoseconds::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (cap_ms >= 0 && ms > cap_ms) return cap_ms;
  return ms > 1 << 30 ? 1 << 30 : static_cast<int>(ms);
}

}  // namespace

base::Result<std::string> LookPath(const std::string& name,
                                   const std::optional<std::string>& search_path) {
  if (name.empty()) return base::Fail("exec: no command");
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return base::Fail(base::MakeError(
        kNotFound, "exec: " + base::Quote(name) + ": executable file not found in $PATH"));
  }
  std::string path;
  if (search_path) {
    path = *search_path;
  } else if (const char* env = std::getenv("PATH")) {
    path = env;
  } else {
    path = "/usr/local/bin:/usr/bin:/bin";
  }
  for (const auto& dir : base::Split(path, ":")) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return base::Fail(base::MakeError(
      kNotFound, "exec: " + base::Quote(name) + ": executable file not found in $PATH"));
}

Output Run(const base::Context& ctx, std::string name, std::vector<std::string> args) {
  Command cmd;
  cmd.Name = std::move(name);
  cmd.Args = std::move(args);
  return Run(ctx, cmd);
}

Output Run(const base::Context& ctx, const Command& cmd) {
  Output out;
  if (auto err = ctx.Err()) {
    out.Err = *err;
    return out;
  }
  auto path = LookPath(cmd.Name, cmd.SearchPath);
  if (!path) {
    out.Err = path.error();
    return out;
  }

  int out_pipe[2];
  int err_pipe[2];
  int wake_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    out.Err = base::ErrnoError("pipe", "", errno);
    return out;
  }
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    out.Err = base::ErrnoError("pipe", "", errno);
    return out;
  }
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
  if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    out.Err = base::ErrnoError("pipe", "", errno);
    return out;
  }
  auto waker = std::make_shared<Waker>();
  waker->read_end.reset(wake_pipe[0]);
  waker->write_end.reset(wake_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child leads a process group of its own so that a time-out ends its children too. It
  // starts with no blocked signals and default actions for the signals the agent handles or
  // ignores (an ignored SIGPIPE would otherwise be inherited across exec).
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, s);
  }
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_storage;
  argv_storage.reserve(cmd.Args.size() + 1);
  argv_storage.push_back(cmd.Name);
  for (const auto& a : cmd.Args) argv_storage.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<char*> envp;
  std::vector<std::string> env_storage;
  if (cmd.Env) {
    env_storage = *cmd.Env;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(),
                         cmd.Env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  out_w.reset();
  err_w.reset();
  if (rc != 0) {
    out.Err = base::ErrnoError("fork/exec", *path, rc);
    return out;
  }
  out.Started = true;

  auto reg = ctx.AfterCancel([waker] { waker->Wake(); });

  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (int fd : {out_r.get(), err_r.get()}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  Stream streams[2];
  streams[0] = Stream{std::move(out_r), &out.Stdout, &out.StdoutTruncated, cmd.MaxOutput,
                      cmd.OnStdout ? &cmd.OnStdout : nullptr};
  streams[1] = Stream{std::move(err_r), &out.Stderr, &out.StderrTruncated,
                      cmd.MaxStderr.value_or(cmd.MaxOutput), nullptr};

  // The child's end is observed without reaping it, so that its id, and with it the id of its
  // process group, stays reserved until the group has been dealt with below.
  bool reaped = false;
  auto tryReap = [&](int flags) {
    for (;;) {
      siginfo_t info{};
      int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | flags);
      if (r == 0 && info.si_pid == pid) {
        recordStatus(out, info);
        reaped = true;
        return;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) reaped = true;  // not our child any more; nothing left to wait for
      return;
    }
  };

  std::optional<Error> ctx_err;
  // Once the program has exited, programs it left behind may hold its output open; their
  // output is read for a short grace period, then the group is ended.
  std::optional<base::SteadyTime> linger_until;
  bool lingered = false;
  while (streams[0].fd || streams[1].fd || !reaped) {
    if (auto err = ctx.Err()) {
      ctx_err = err;
      break;
    }
    if (reaped && !linger_until) linger_until = base::SteadyClock::now() + kExitGrace;
    if (linger_until && base::SteadyClock::now() >= *linger_until) {
      lingered = true;
      break;
    }
    pollfd fds[4];
    int n = 0;
    int idx[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd) {
        idx[i] = n;
        fds[n++] = pollfd{streams[i].fd.get(), POLLIN, 0};
      }
    }
    int pid_idx = -1;
    if (!reaped && pidfd) {
      pid_idx = n;
      fds[n++] = pollfd{pidfd.get(), POLLIN, 0};
    }
    int wake_idx = n;
    fds[n++] = pollfd{waker->read_end.get(), POLLIN, 0};
    // Without a process descriptor the child's end is noticed by polling every 10 ms.
    int cap = (!reaped && !pidfd) ? 10 : reaped ? 50 : 1000;
    int r = ::poll(fds, static_cast<nfds_t>(n), pollTimeout(ctx, cap));
    if (r < 0 && errno != EINTR) {
      ctx_err = base::ErrnoError("poll", "", errno);
      break;
    }
    if (r > 0) {
      for (int i = 0; i < 2; ++i) {
        if (idx[i] >= 0 && fds[idx[i]].revents != 0) streams[i].Drain();
      }
      if (pid_idx >= 0 && fds[pid_idx].revents != 0) tryReap(0);
      if (fds[wake_idx].revents != 0) {
        char buf[16];
        while (::read(waker->read_end.get(), buf, sizeof buf) > 0) {
        }
      }
    }
    if (!reaped && !pidfd) tryReap(WNOHANG);
  }

  if (ctx_err || lingered) {
    // The group may still hold the child or programs it started; end them all.
    ::kill(-pid, SIGKILL);
    if (!reaped) {
      tryReap(0);
      if (ctx_err) out.Err = base::Wrap(*ctx_err, "signal: killed");
    }
  }
  // Collect the child for good.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return out;
}

}  // namespace stelvarin::platform
