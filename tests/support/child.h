#pragma once

// A part of a test that runs in a forked child, for what must not touch the test program itself
// (a namespace of its own). The child writes what it found to a pipe and ends with ExitChild:
// status 0 when it ran, kChildRefused when the machine refused what it needed (its text says
// why, for GTEST_SKIP), anything else for a failure.

#include <functional>
#include <string>

namespace stelvarin::testing {

inline constexpr int kChildRefused = 77;

// Writes text to out and ends the child with code, running nothing of the parent's.
[[noreturn]] void ExitChild(int out, int code, const std::string& text);

struct ChildRun {
  bool exited = false;  // false when a signal ended it (or it could not start)
  int code = -1;
  std::string out;
};

// Runs body(out) in a forked child and waits for it; body ends the child with ExitChild.
ChildRun RunInChild(const std::function<void(int out)>& body);

}  // namespace stelvarin::testing
