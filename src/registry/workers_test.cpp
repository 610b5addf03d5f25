#include "registry/workers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/sync.h"

namespace stelvarin::registry {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until pred holds.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// A task never waits for a busy worker, an idle one is reused, workers past keepIdle end, and
// destroying the pool leaves a busy task running to its end.
TEST(WorkerPool, BusyWorkersAreNotHandedTasksAndSparesEnd) {
  auto pool = std::make_unique<WorkerPool>(1, "stv-pool-test");
  auto first = std::make_shared<base::Event>();
  auto second = std::make_shared<base::Event>();
  std::atomic<pid_t> tid_a{0}, tid_b{0}, tid_c{0};
  std::atomic<int> done{0};
  ASSERT_TRUE(pool->Run([&, first] {
    tid_a = ::gettid();
    first->Wait();
    done++;
  }));
  ASSERT_TRUE(pool->Run([&, second] {
    tid_b = ::gettid();
    second->Wait();
    done++;
  }));
  ASSERT_TRUE(eventually([&] { return tid_a != 0 && tid_b != 0; }));
  EXPECT_NE(tid_a.load(), tid_b.load());
  EXPECT_EQ(pool->Workers(), 2u);

  // The first worker goes idle and takes the next task; the second, finishing while one worker
  // is already idle, ends.
  first->Set();
  ASSERT_TRUE(eventually([&] { return done == 1 && pool->Idle() == 1; }));
  ASSERT_TRUE(pool->Run([&] { tid_c = ::gettid(); }));
  ASSERT_TRUE(eventually([&] { return tid_c != 0; }));
  EXPECT_EQ(tid_c.load(), tid_a.load());
  second->Set();
  ASSERT_TRUE(eventually([&] { return done == 2 && pool->Workers() == 1; }));

  // A task still running when the pool goes keeps its worker until it returns.
  auto held = std::make_shared<base::Event>();
  auto finished = std::make_shared<base::Event>();
  ASSERT_TRUE(pool->Run([held, finished] {
    held->Wait();
    finished->Set();
  }));
  pool.reset();
  EXPECT_FALSE(finished->IsSet());
  held->Set();
  EXPECT_TRUE(finished->WaitFor(10s));
}

}  // namespace
}  // namespace stelvarin::registry
