#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "platform/notify.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::platform {
namespace {

using stelvarin::testing::TempDir;

// NOLINTBEGIN(bugprone-macro-parentheses): the argument names the variable the macro declares
#define NOTIFIER_OR_SKIP(var)                                                            \
  auto var##_made = NewFileNotifier();                                                   \
  if (!var##_made) GTEST_SKIP() << "no inotify instance: " << var##_made.error().Text(); \
  std::unique_ptr<FileNotifier> var = std::move(*var##_made)
// NOLINTEND(bugprone-macro-parentheses)

// The next event, failing the test on an error or a closed notifier.
FileEvent nextEvent(FileNotifier& n) {
  auto r = n.Next();
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  EXPECT_TRUE(r->has_value()) << r->error().Text();
  return r->has_value() ? **r : FileEvent{};
}

TEST(FileNotifierTest, NamesTheEntriesThatChangeAndMarksCreations) {
  NOTIFIER_OR_SKIP(n);
  TempDir tmp;
  const std::string dir = tmp.Path("watched");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_TRUE(n->Watch(dir).has_value());
  ASSERT_TRUE(n->Watch(dir).has_value());  // again: still one watch, events once

  const std::string f = dir + "/file";
  int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  FileEvent e = nextEvent(*n);
  EXPECT_EQ(e.Path, f);
  EXPECT_TRUE(e.Created);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  e = nextEvent(*n);
  EXPECT_EQ(e.Path, f);
  EXPECT_FALSE(e.Created);
  ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
  e = nextEvent(*n);
  EXPECT_EQ(e.Path, f);
  EXPECT_FALSE(e.Created);

  // Both sides of a rename, the arrival counting as a creation; then the deletion.
  const std::string g = dir + "/renamed";
  ASSERT_EQ(::rename(f.c_str(), g.c_str()), 0);
  e = nextEvent(*n);
  EXPECT_EQ(e.Path, f);
  EXPECT_FALSE(e.Created);
  e = nextEvent(*n);
  EXPECT_EQ(e.Path, g);
  EXPECT_TRUE(e.Created);
  ASSERT_EQ(::unlink(g.c_str()), 0);
  e = nextEvent(*n);
  EXPECT_EQ(e.Path, g);
  EXPECT_FALSE(e.Created);

  // A subdirectory is not watched with its parent: only its own creation shows.
  const std::string sub = dir + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  e = nextEvent(*n);
  EXPECT_EQ(e.Path, sub);
  EXPECT_TRUE(e.Created);
  std::ofstream(sub + "/inner") << "y";
  std::ofstream(dir + "/after") << "z";
  e = nextEvent(*n);
  EXPECT_EQ(e.Path, dir + "/after");
}

TEST(FileNotifierTest, RefusesWhatIsNotADirectory) {
  NOTIFIER_OR_SKIP(n);
  TempDir tmp;
  const std::string f = tmp.WriteFile("plain", "x", 0600);
  EXPECT_FALSE(n->Watch(f).has_value());
  EXPECT_FALSE(n->Watch(tmp.Path("missing")).has_value());
  const std::string link = tmp.Path("link");
  ASSERT_EQ(::symlink(tmp.Path("").c_str(), link.c_str()), 0);
  EXPECT_FALSE(n->Watch(link).has_value());
}

TEST(FileNotifierTest, CloseEndsAWaitingNext) {
  NOTIFIER_OR_SKIP(n);
  TempDir tmp;
  ASSERT_TRUE(n->Watch(tmp.Path("")).has_value());
  std::optional<base::Result<FileEvent>> got = base::Result<FileEvent>(FileEvent{});
  std::thread waiter([&] { got = n->Next(); });
  // Most often the waiter is inside poll by now; either way Next must give none.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  n->Close();
  waiter.join();
  EXPECT_FALSE(got.has_value());
  n->Close();
  EXPECT_FALSE(n->Next().has_value());
}

TEST(FileNotifierTest, MoreEventsThanTheKernelQueuesGiveTheOverflowError) {
  NOTIFIER_OR_SKIP(n);
  long queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  TempDir tmp;
  const std::string dir = tmp.Path("many");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_TRUE(n->Watch(dir).has_value());
  // Each creation is one event and the notifier has not read any yet.
  for (long i = 0; i < queued + 100; ++i) {
    const std::string p = dir + "/f" + std::to_string(i);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
  }
  bool lost = false;
  for (long i = 0; i <= queued + 1 && !lost; ++i) {
    auto r = n->Next();
    ASSERT_TRUE(r.has_value());
    if (!r->has_value()) {
      EXPECT_TRUE(base::Is(r->error(), kEventsLost)) << r->error().Text();
      lost = true;
    }
  }
  EXPECT_TRUE(lost);
}

}  // namespace
}  // namespace stelvarin::platform
