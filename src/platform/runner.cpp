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
    // An empty or relative element names a directory relative to wherever the agent was
    // started; a program found there is not the system's, so only absolute directories count.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = dir;
    candidate.append("/").append(name);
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

namespace {

// The pipes of one run: the two captured outputs, and the pipe that wakes the wait when the
// context ends.
struct Pipes {
  UniqueFd out_r, out_w, err_r, err_w;
  std::shared_ptr<Waker> waker;
};

base::Result<Pipes> makePipes() {
  Pipes p;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", "", errno));
  p.out_r.reset(fds[0]);
  p.out_w.reset(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", "", errno));
  p.err_r.reset(fds[0]);
  p.err_w.reset(fds[1]);
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Fail(base::ErrnoError("pipe", "", errno));
  }
  p.waker = std::make_shared<Waker>();
  p.waker->read_end.reset(fds[0]);
  p.waker->write_end.reset(fds[1]);
  return p;
}

// Starts the program at path with standard input from /dev/null and the two outputs on the
// write ends of the pipes. The child leads a process group of its own so that a time-out ends
// its children too. It starts with no blocked signals and default actions for the signals the
// agent handles or ignores (an ignored SIGPIPE would otherwise be inherited across exec).
base::Result<pid_t> spawnChild(const std::string& path, const Command& cmd, int out_fd,
                               int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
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

  // The program sees the name it was asked for as its first word.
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
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(),
                         cmd.Env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::ErrnoError("fork/exec", path, rc));
  return pid;
}

// A started child and what is read from it. Its end is observed without reaping it, so that its
// id, and with it the id of its process group, stays reserved until the group has been dealt
// with (endGroupAndReap).
class Child {
 public:
  Child(pid_t pid, Pipes& pipes, const Command& cmd, Output& out)
      : pid_(pid),
        pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
        waker_(pipes.waker),
        out_(out) {
    for (int fd : {pipes.out_r.get(), pipes.err_r.get()}) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    streams_[0] = Stream{std::move(pipes.out_r), &out.Stdout, &out.StdoutTruncated, cmd.MaxOutput,
                         cmd.OnStdout ? &cmd.OnStdout : nullptr};
    streams_[1] = Stream{std::move(pipes.err_r), &out.Stderr, &out.StderrTruncated,
                         cmd.MaxStderr.value_or(cmd.MaxOutput), nullptr};
  }

  // How the wait for the child ended.
  enum class WaitEnd {
    kDone,       // the child exited and both outputs reached their end
    kContext,    // the context ended first (or the wait failed)
    kLingering,  // the child exited, but programs it left behind still hold an output open
  };

  // Reads both outputs until the child has exited and both are at their end, the context ends,
  // or, once the child has exited, the grace period for what it left behind has passed.
  WaitEnd readOutputsUntilExit(const base::Context& ctx) {
    std::optional<base::SteadyTime> linger_until;
    while (streams_[0].fd || streams_[1].fd || !exited_) {
      if (auto err = ctx.Err()) {
        ctxErr_ = err;
        return WaitEnd::kContext;
      }
      if (exited_ && !linger_until) linger_until = base::SteadyClock::now() + kExitGrace;
      if (linger_until && base::SteadyClock::now() >= *linger_until) return WaitEnd::kLingering;
      if (auto err = pollOnce(ctx)) {
        ctxErr_ = err;
        return WaitEnd::kContext;
      }
    }
    return WaitEnd::kDone;
  }

  // Ends the whole process group when the wait did not end normally, records a child killed
  // because the context ended, and collects the child for good.
  void endGroupAndReap(WaitEnd end) {
    if (end != WaitEnd::kDone) {
      // The group may still hold the child or programs it started; end them all.
      ::kill(-pid_, SIGKILL);
      if (!exited_) {
        observeExit(0);
        if (ctxErr_) out_.Err = base::Wrap(*ctxErr_, "signal: killed");
      }
    }
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  // One poll over the open outputs, the child's process descriptor and the waker; returns an
  // error only when poll itself fails.
  std::optional<Error> pollOnce(const base::Context& ctx) {
    pollfd fds[4];
    int n = 0;
    int idx[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (streams_[i].fd) {
        idx[i] = n;
        fds[n++] = pollfd{streams_[i].fd.get(), POLLIN, 0};
      }
    }
    int pid_idx = -1;
    if (!exited_ && pidfd_) {
      pid_idx = n;
      fds[n++] = pollfd{pidfd_.get(), POLLIN, 0};
    }
    int wake_idx = n;
    fds[n++] = pollfd{waker_->read_end.get(), POLLIN, 0};
    // Without a process descriptor the child's end is noticed by polling every 10 ms.
    int cap = (!exited_ && !pidfd_) ? 10 : exited_ ? 50 : 1000;
    int r = ::poll(fds, static_cast<nfds_t>(n), pollTimeout(ctx, cap));
    if (r < 0 && errno != EINTR) return base::ErrnoError("poll", "", errno);
    if (r > 0) {
      for (int i = 0; i < 2; ++i) {
        if (idx[i] >= 0 && fds[idx[i]].revents != 0) streams_[i].Drain();
      }
      if (pid_idx >= 0 && fds[pid_idx].revents != 0) observeExit(0);
      if (fds[wake_idx].revents != 0) {
        char buf[16];
        while (::read(waker_->read_end.get(), buf, sizeof buf) > 0) {
        }
      }
    }
    if (!exited_ && !pidfd_) observeExit(WNOHANG);
    return std::nullopt;
  }

  // Records the child's end status once it has ended, leaving it unreaped.
  void observeExit(int flags) {
    for (;;) {
      siginfo_t info{};
      int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | flags);
      if (r == 0 && info.si_pid == pid_) {
        recordStatus(out_, info);
        exited_ = true;
        return;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) exited_ = true;  // not our child any more; nothing left to wait for
      return;
    }
  }

  pid_t pid_;
  UniqueFd pidfd_;
  std::shared_ptr<Waker> waker_;
  Output& out_;
  Stream streams_[2];
  bool exited_ = false;
  std::optional<Error> ctxErr_;
};

}  // namespace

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
  auto pipes = makePipes();
  if (!pipes) {
    out.Err = pipes.error();
    return out;
  }
  auto pid = spawnChild(*path, cmd, pipes->out_w.get(),
                        cmd.CombinedOutput ? pipes->out_w.get() : pipes->err_w.get());
  // Only the child holds the write ends now, so the outputs end when it (and what it started)
  // has closed them.
  pipes->out_w.reset();
  pipes->err_w.reset();
  if (!pid) {
    out.Err = pid.error();
    return out;
  }
  out.Started = true;

  auto reg = ctx.AfterCancel([waker = pipes->waker] { waker->Wake(); });
  Child child(*pid, *pipes, cmd, out);
  child.endGroupAndReap(child.readOutputsUntilExit(ctx));
  return out;
}

}  // namespace stelvarin::platform
