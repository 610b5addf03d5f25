/*
 * Runs child programs for tests, either to completion with RunProcess or side by side with the
 * test through ChildProcess. Start spawns the child with pipes and then two threads: ioLoop moves
 * data between the pipes and the strings, waitLoop collects the exit status. Both publish under
 * mu_ and wake waiters through cv_, and Wait needs both to have finished before it builds a
 * result. RunProcess is a ChildProcess with a deadline. The child leads its own process group, so
 * that a kill can reach its descendants too.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace stelvarin::testing {
namespace {

std::string errnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Builds the child's environment as "NAME=value" entries.
std::vector<std::string> childEnv(const ProcessOptions& opts) {
  std::vector<std::string> env;
  if (!opts.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      // Skipping names that are set below avoids duplicates: an inherited "A=1" with env A=2
      // yields just "A=2". Since unset_env filters inherited entries alone, a name in both env and
      // unset_env ends up set.
      if (opts.env.contains(name)) continue;
      if (std::find(opts.unset_env.begin(), opts.unset_env.end(), name) != opts.unset_env.end()) {
        continue;
      }
      env.push_back(std::move(entry));
    }
  }
  for (const auto& [name, value] : opts.env) {
    std::string entry = name;
    entry += '=';
    entry += value;
    env.push_back(std::move(entry));
  }
  return env;
}

// The pointers lead into words, which must outlive the result and stay unmodified; the closing
// null is what exec expects.
std::vector<char*> cArray(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// Resetting to -1 makes a second call harmless and marks the end as closed for ioLoop.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, ProcessOptions opts)
    : argv_(std::move(argv)), opts_(std::move(opts)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    {
      std::lock_guard lock(mu_);
      // waitLoop reaps under mu_, so while reaped_ is false the process id still belongs to this
      // child.
      if (!reaped_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
      }
    }
    if (wait_thread_.joinable()) wait_thread_.join();
    // Members of the child's group that outlived it would keep the pipes open.
    ::kill(-pid_, SIGKILL);
  }
  // ioLoop normally ends when both output pipes reach end of file, so this join comes after the
  // kills.
  if (io_thread_.joinable()) io_thread_.join();
}

bool ChildProcess::Start(std::string* error) {
  auto fail = [error](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  if (argv_.empty()) return fail("no program given");
  // A failed start leaves pid_ at -1, so Start may be tried again; after a success the object is
  // used up.
  if (pid_ > 0) return fail("already started");
  // A child that closes its standard input early must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);

  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {out, err, in}) closeFd(p[0]), closeFd(p[1]);
  };
  // O_CLOEXEC keeps these ends out of other children; the copies made by dup2 at 0, 1 and 2 do not
  // carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      (!opts_.stdin_data.empty() && ::pipe2(in, O_CLOEXEC) != 0)) {
    // Saved first, because the closes may change errno.
    int e = errno;
    close_all();
    return fail(errnoText("pipe", e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in[0] >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!opts_.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts_.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals stay ignored across exec, so without this the child would inherit the SIGPIPE
  // setting made above.
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group whose id is the child's pid, which is why kill(-pid) addresses the
  // group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> words = argv_;
  std::vector<std::string> env = childEnv(opts_);
  std::vector<char*> c_argv = cArray(words);
  std::vector<char*> c_env = cArray(env);
  pid_t pid = -1;
  int rc = argv_[0].find('/') == std::string::npos
               ? ::posix_spawnp(&pid, c_argv[0], &actions, &attr, c_argv.data(), c_env.data())
               : ::posix_spawn(&pid, c_argv[0], &actions, &attr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    close_all();
    return fail(errnoText(argv_[0].c_str(), rc));
  }
  pid_ = pid;
  // The parent must drop its copies of the child's ends: with a write end still open here, ioLoop
  // would never see end of file.
  closeFd(out[1]);
  closeFd(err[1]);
  closeFd(in[0]);
  // Non-blocking, so that a child that does not read its input cannot stall ioLoop while its
  // output pipes fill up. From the next line on, ioLoop owns the three descriptors.
  if (in[1] >= 0) ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  io_thread_ = std::thread(&ChildProcess::ioLoop, this, out[0], err[0], in[1]);
  wait_thread_ = std::thread(&ChildProcess::waitLoop, this);
  return true;
}

void ChildProcess::ioLoop(int out_fd, int err_fd, int in_fd) {
  size_t written = 0;
  const std::string& input = opts_.stdin_data;
  char buf[8192];
  // Pending input does not keep the loop going: once both outputs are closed, the rest is dropped.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_fd >= 0) fds[out_i = n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[err_i = n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[in_i = n++] = {in_fd, POLLOUT, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, int& fd, std::string& sink) {
      // Hang-ups and errors count as events too; the read then returns what is left, or 0 at the
      // end. A round takes at most 8192 bytes per stream, so 20000 bytes need at least three.
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        std::lock_guard lock(mu_);
        sink.append(buf, static_cast<size_t>(got));
        cv_.notify_all();
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(fd);
      }
    };
    drain(out_i, out_fd, out_);
    drain(err_i, err_fd, err_);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      ssize_t put = ::write(in_fd, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      // Closing after the last byte gives the child its end of file. EPIPE, from a child that
      // closed its input early, also lands here.
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        closeFd(in_fd);
      }
    }
  }
  closeFd(in_fd);
  std::lock_guard lock(mu_);
  io_done_ = true;
  cv_.notify_all();
}

void ChildProcess::waitLoop() {
  // Wait without reaping first, so that Signal never hits a recycled process id.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  // Taken after the blocking wait, so other callers are not held up while the child runs; the
  // waitpid below returns promptly because the child has already ended.
  std::lock_guard lock(mu_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  reaped_ = true;
  cv_.notify_all();
}

std::string ChildProcess::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    // Searches everything since the start, so text written before the call counts. io_done_ ends
    // the wait early, hence the second search to tell a match from a finished child.
    return out_.find(text) != std::string::npos || err_.find(text) != std::string::npos || io_done_;
  }) && (out_.find(text) != std::string::npos || err_.find(text) != std::string::npos);
}

bool ChildProcess::Signal(int sig) {
  std::lock_guard lock(mu_);
  // The test on pid_ also matters before Start: kill with -1 would signal every process the user
  // may signal.
  if (pid_ <= 0 || reaped_) return false;
  return ::kill(pid_, sig) == 0;
}

bool ChildProcess::Running() const {
  std::lock_guard lock(mu_);
  return pid_ > 0 && !reaped_;
}

std::optional<ProcessResult> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (pid_ <= 0) return std::nullopt;
  // A descendant that keeps a pipe open delays this past the child's own end. The output is
  // copied, so repeated calls give the same result.
  if (!cv_.wait_for(lock, timeout, [&] { return reaped_ && io_done_; })) return std::nullopt;
  ProcessResult r;
  if (WIFEXITED(status_)) r.exit_code = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) r.term_signal = WTERMSIG(status_);
  r.out = out_;
  r.err = err_;
  return r;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  ChildProcess child(argv, opts);
  ProcessResult r;
  if (!child.Start(&r.start_error)) return r;
  if (auto done = child.Wait(opts.timeout)) return *done;
  ::kill(-child.pid(), SIGKILL);
  child.Signal(SIGKILL);
  auto killed = child.Wait(std::chrono::seconds(30));
  if (killed) r = *killed;
  // Set after the assignment, which would otherwise overwrite it. The second wait keeps the output
  // captured before the kill.
  r.timed_out = true;
  return r;
}

std::vector<std::string> ThreadNames(pid_t pid) {
  const std::string dir =
      pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
  std::vector<std::string> names;
  std::error_code ec;
  // A process that does not exist sets ec, and the list comes back empty.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = ReadFileOrEmpty(it->path() / "comm");
    if (name.empty()) continue;  // the thread ended meanwhile
    if (name.back() == '\n') name.pop_back();
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace stelvarin::testing
