#pragma once

// Runs external programs by name with a deadline. No shell is involved: the arguments reach the
// program exactly as given. Standard input is /dev/null, standard output and standard error are
// captured separately up to a size cap, and a program still running when the context ends is
// killed together with its process group and reaped before Run returns.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace stelvarin::platform {

// The program ran and ended with a non-zero status or by a signal ("exit status 1",
// "signal: killed").
inline constexpr base::ErrorKind kExitError{"exit status"};
// The program was not found on the search path ("exec: \"pkg\": executable file not found in
// $PATH").
inline constexpr base::ErrorKind kNotFound{"executable file not found in $PATH"};

inline constexpr size_t kDefaultMaxOutput = 8u << 20;

struct Command {
  // The program: looked up on the search path unless it contains a "/".
  std::string Name;
  std::vector<std::string> Args;
  // Bytes kept of each of standard output and standard error; the rest is read and dropped.
  size_t MaxOutput = kDefaultMaxOutput;
  // Replaces $PATH for the lookup of Name.
  std::optional<std::string> SearchPath;
  // The program's whole environment ("NAME=value" entries) instead of this process's. It does
  // not change where Name is looked up (that is $PATH or SearchPath).
  std::optional<std::vector<std::string>> Env;
  // Receives standard output piece by piece as it arrives, on the calling thread, instead of
  // Output::Stdout, which then stays empty. MaxOutput does not apply: every byte is handed on.
  std::function<void(std::string_view)> OnStdout;
  // Bytes kept of standard error; MaxOutput when absent.
  std::optional<size_t> MaxStderr;
};

struct Output {
  std::string Stdout;
  std::string Stderr;
  bool StdoutTruncated = false;
  bool StderrTruncated = false;
  bool Started = false;
  // The exit status; -1 when the program was ended by a signal or did not run.
  int ExitCode = -1;
  // The signal that ended the program, 0 when it exited.
  int Signal = 0;
  // None when the program exited with status 0. Otherwise: a lookup or start failure (kNotFound
  // or the errno text), a non-zero exit (kExitError), or, when the context ended first, the
  // context's error (kCanceled, kDeadlineExceeded) wrapped as "signal: killed: ...".
  std::optional<base::Error> Err;

  bool ok() const { return !Err.has_value(); }
};

// Runs cmd until it ends or ctx ends.
Output Run(const base::Context& ctx, const Command& cmd);

// Shorthand for Run with the default cap and search path.
Output Run(const base::Context& ctx, std::string name, std::vector<std::string> args);

// LookPath finds name on search_path (":"-separated; $PATH when absent). Only absolute elements
// are searched: an empty or relative element, which would mean the working directory, is
// skipped. A name with a "/" is checked as it is.
base::Result<std::string> LookPath(const std::string& name,
                                   const std::optional<std::string>& search_path = std::nullopt);

}  // namespace stelvarin::platform
