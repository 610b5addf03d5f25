#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace stelvarin::registry {

// Long-lived threads that run the registry's collection tasks, so that a cycle does not pay for
// making and ending a thread per collector. A task goes to an idle worker, or to a worker made
// for it when none is idle: a task never waits for another task, and a worker held by a
// collection that overran its limit is not handed anything until it returns. A worker that
// finishes while keepIdle others already wait for work ends, so the pool shrinks back once such
// a collection has returned. A task names its worker as it likes; an idle worker carries
// idleName.
//
// Workers hold only the pool's shared state and the task they run, so a task may outlive the
// pool; destroying the pool ends the idle workers and lets busy ones end after their task.
class WorkerPool {
 public:
  WorkerPool(size_t keepIdle, std::string idleName);
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a worker, then `then` (when given) once the worker counts as idle again: a task
  // handed to the pool from the moment `then` starts finds this worker, so a caller that waits
  // for what `then` signals can hand out its next tasks without a worker being made for them.
  // Fails only when no worker was idle and no thread could be made; nothing has run then.
  base::Status Run(std::function<void()> task, std::function<void()> then = {});

  // Workers alive now, busy or idle, and those of them waiting for a task.
  size_t Workers() const;
  size_t Idle() const;

 private:
  struct State;
  struct Task {
    std::function<void()> run;
    std::function<void()> then;
  };
  // The body of one worker: first, then whatever the pool hands it, until it ends.
  static void work(std::shared_ptr<State> state, Task first);

  std::shared_ptr<State> state_;
};

}  // namespace stelvarin::registry
