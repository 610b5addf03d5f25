#include "registry/workers.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/thread.h"

namespace stelvarin::registry {

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable work;   // a task was queued, or the pool stops
  std::condition_variable idled;  // an idle worker took a task or ended
  // Tasks handed to idle workers and not taken yet; never more than there are idle workers.
  std::deque<Task> queue;
  size_t idle = 0;     // workers waiting for a task
  size_t workers = 0;  // workers alive, busy or idle
  size_t keepIdle = 0;
  std::string idleName;
  bool stopping = false;
};

WorkerPool::WorkerPool(size_t keepIdle, std::string idleName) : state_(std::make_shared<State>()) {
  state_->keepIdle = keepIdle;
  state_->idleName = std::move(idleName);
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
  // Only the idle workers are waited for: they end at once. A busy one may be held by a
  // collection that never returns.
  state_->idled.wait(lock, [&] { return state_->idle == 0; });
}

void WorkerPool::work(std::shared_ptr<State> s, Task task) {
  std::unique_lock lock(s->mu, std::defer_lock);
  for (;;) {
    task.run();
    // What the task holds (a collector, a cycle's state) is let go before the worker waits.
    task.run = nullptr;
    base::SetThreadName(s->idleName);
    lock.lock();
    const bool stay = !s->stopping && s->idle < s->keepIdle;
    if (stay) ++s->idle;
    lock.unlock();
    if (task.then) {
      task.then();
      task.then = nullptr;
    }
    lock.lock();
    if (!stay) break;
    s->work.wait(lock, [&] { return !s->queue.empty() || s->stopping; });
    --s->idle;
    s->idled.notify_all();
    if (s->queue.empty()) break;
    task = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
  }
  --s->workers;
}

base::Status WorkerPool::Run(std::function<void()> task, std::function<void()> then) {
  Task t{std::move(task), std::move(then)};
  {
    std::lock_guard lock(state_->mu);
    if (state_->queue.size() < state_->idle) {
      state_->queue.push_back(std::move(t));
      state_->work.notify_one();
      return base::Ok();
    }
    ++state_->workers;
  }
  try {
    std::thread(work, state_, std::move(t)).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(state_->mu);
    --state_->workers;
    return base::Fail(e.what());
  }
  return base::Ok();
}

size_t WorkerPool::Workers() const {
  std::lock_guard lock(state_->mu);
  return state_->workers;
}

size_t WorkerPool::Idle() const {
  std::lock_guard lock(state_->mu);
  return state_->idle;
}

}  // namespace stelvarin::registry
