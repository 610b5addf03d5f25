#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace stelvarin::testing {

struct ProcessOptions {
  // Variables set (or replaced) in the child's environment.
  std::map<std::string, std::string> env{};
  // Start from an empty environment instead of the test's own (env is still applied).
  bool clear_env = false;
  // Variables removed from the inherited environment.
  std::vector<std::string> unset_env{};
  // Written to the child's standard input, which is then closed. Standard input is /dev/null
  // when empty.
  std::string stdin_data{};
  // Working directory of the child; empty keeps the test's.
  std::string cwd{};
  // RunProcess kills the child (SIGKILL to its process group) when it runs longer than this.
  std::chrono::milliseconds timeout{30000};
};

struct ProcessResult {
  // The exit status when the child exited, -1 otherwise.
  int exit_code = -1;
  // The signal that ended the child, 0 when it exited.
  int term_signal = 0;
  // True when RunProcess killed the child because of its timeout.
  bool timed_out = false;
  std::string out;
  std::string err;
  // Set when the program could not be started at all (and nothing ran).
  std::string start_error;

  bool Exited() const { return term_signal == 0 && exit_code >= 0; }
};

// Runs argv[0] (looked up on PATH when it has no slash) with the remaining words as arguments,
// without a shell, and returns its exit status and everything it wrote.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// The names of the threads of process pid (0: this process), from /proc/PID/task/*/comm, in no
// particular order. Threads that end while the list is read may be missing.
std::vector<std::string> ThreadNames(pid_t pid = 0);

// A child that keeps running while the test talks to it. The child gets a process group of its
// own; destroying the object kills that group and reaps the child.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, ProcessOptions opts = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts the child; false (with the reason in *error) when it could not be started.
  bool Start(std::string* error = nullptr);
  pid_t pid() const { return pid_; }

  // What the child wrote so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output or standard error contains text; false on timeout or when the
  // child ended (and closed both streams) without writing it.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);

  // Sends a signal to the child (not to its group); false once it has been reaped.
  bool Signal(int sig);
  // Waits for the child to end and for its output to be drained; nullopt on timeout (the child
  // keeps running).
  std::optional<ProcessResult> Wait(std::chrono::milliseconds timeout);
  bool Running() const;

 private:
  void ioLoop(int out_fd, int err_fd, int in_fd);
  void waitLoop();

  std::vector<std::string> argv_;
  ProcessOptions opts_;
  pid_t pid_ = -1;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool io_done_ = false;
  bool reaped_ = false;
  int status_ = 0;
  std::thread io_thread_;
  std::thread wait_thread_;
};

}  // namespace stelvarin::testing
