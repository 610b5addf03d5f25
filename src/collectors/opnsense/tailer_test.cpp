#include "collectors/opnsense/tailer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "collectors/opnsense/test_util.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::opnsense {
namespace {

using namespace std::chrono_literals;

void append(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    ASSERT_GT(n, 0);
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

struct Cycle {
  std::vector<std::string> lines;
  int64_t skipped = 0;
  bool ready = false;
};

Cycle run(tailer& t, base::Time now) {
  Cycle c;
  auto r = t.each(now, [&c](std::string_view l) { c.lines.emplace_back(l); });
  EXPECT_TRUE(r) << r.error().Text();
  if (r) {
    c.skipped = r->skipped;
    c.ready = r->ready;
  }
  return c;
}

#define EXPECT_CYCLE(c, want_lines, want_skipped, want_ready) \
  do {                                                        \
    const Cycle got_ = (c);                                   \
    EXPECT_EQ(got_.lines, want_lines);                        \
    EXPECT_EQ(got_.skipped, want_skipped);                    \
    EXPECT_EQ(got_.ready, want_ready);                        \
  } while (0)

using L = std::vector<std::string>;

struct Tail : ::testing::Test {
  testing::TempDir dir;
  std::string path = dir.Path("eve.json");
  base::Time now = base::FromUnixSeconds(1760000000);
  tailer t{[this](base::Time) { return path; }};
};

TEST_F(Tail, FirstUseStartsAtTheEndOfAnExistingFile) {
  append(path, std::string(5'000'000 - 1, 'x') + "\n");
  EXPECT_CYCLE(run(t, now), L{}, 0, false);
  EXPECT_TRUE(t.primed());
  append(path, "new\n");
  EXPECT_CYCLE(run(t, now), L{"new"}, 0, true);
  EXPECT_CYCLE(run(t, now), L{}, 0, true);
}

TEST_F(Tail, AFileCreatedAfterPrimingIsReadWhole) {
  EXPECT_CYCLE(run(t, now), L{}, 0, false);
  EXPECT_CYCLE(run(t, now), L{}, 0, false);  // still missing: not ready
  append(path, "a\nb\r\n\nc\n");
  EXPECT_CYCLE(run(t, now), (L{"a", "b\r", "", "c"}), 0, true);
  // Ready never returns to false, not even when the file goes away.
  std::filesystem::remove(path);
  EXPECT_CYCLE(run(t, now), L{}, 0, true);
}

TEST_F(Tail, AJumpOverABacklogDropsTheCutLine) {
  append(path, "");
  EXPECT_CYCLE(run(t, now), L{}, 0, false);
  // 419,431 lines of 100 bytes: 40 MiB and 44 bytes.
  constexpr int kLines = 419431;
  std::string data;
  data.reserve(kLines * 100);
  char line[101];
  for (int i = 0; i < kLines; ++i) {
    std::snprintf(line, sizeof line, "%099d\n", i);
    data += line;
  }
  append(path, data);
  const int64_t size = kLines * 100;
  const int64_t jump = size - kBacklogLimit;      // into line 251658
  const int64_t cutEnd = (jump / 100 + 1) * 100;  // that line is dropped too
  auto c = run(t, now);
  EXPECT_EQ(c.skipped, cutEnd);
  EXPECT_EQ(c.skipped, (24 << 20) + 76);
  ASSERT_EQ(c.lines.size(), static_cast<size_t>((size - cutEnd) / 100));
  char first[100];
  std::snprintf(first, sizeof first, "%099d", static_cast<int>(cutEnd / 100));
  EXPECT_EQ(c.lines.front(), first);
  EXPECT_TRUE(c.ready);
}

TEST_F(Tail, OverLongLinesAreSkippedWhole) {
  append(path, "");
  run(t, now);
  append(path, std::string(200'000, 'a') + "\nnext\n");
  EXPECT_CYCLE(run(t, now), L{"next"}, 200'001, true);

  // The limit counts the line feed: 65,535 bytes and LF fit, 65,536 and LF do not.
  const std::string fits(kLineLimit - 1, 'b'), over(kLineLimit, 'c');
  append(path, fits + "\n" + over + "\nafter\n");
  EXPECT_CYCLE(run(t, now), (L{fits, "after"}), static_cast<int64_t>(kLineLimit + 1), true);

  // An over-long line that ends in a later cycle: its pieces, then its end, are skipped.
  append(path, std::string(100'000, 'd'));
  EXPECT_CYCLE(run(t, now), L{}, static_cast<int64_t>(kLineLimit), true);
  append(path, "ddd\nok\n");
  EXPECT_CYCLE(run(t, now), L{"ok"}, 100'000 - static_cast<int64_t>(kLineLimit) + 4, true);
}

TEST_F(Tail, APartialLineWaitsUntilItEnds) {
  append(path, "");
  run(t, now);
  append(path, "one\ntw");
  EXPECT_CYCLE(run(t, now), L{"one"}, 0, true);
  EXPECT_CYCLE(run(t, now), L{}, 0, true);
  append(path, "o\nthree");
  EXPECT_CYCLE(run(t, now), L{"two"}, 0, true);
  append(path, "\n");
  EXPECT_CYCLE(run(t, now), L{"three"}, 0, true);
}

TEST_F(Tail, AReplacedOrTruncatedFileIsReadFromItsStart) {
  append(path, "old\n");
  run(t, now);
  append(path, "a\n");
  EXPECT_CYCLE(run(t, now), L{"a"}, 0, true);
  // Rotation: what the renamed file got after the last cycle is not read.
  append(path, "lost\n");
  std::filesystem::rename(path, path + ".0");
  append(path, "fresh\n");
  EXPECT_CYCLE(run(t, now), L{"fresh"}, 0, true);
  // Truncation below the offset.
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  append(path, "x\n");
  EXPECT_CYCLE(run(t, now), L{"x"}, 0, true);
}

TEST_F(Tail, OnlyTheSizeSeenAtTheStatusReadIsRead) {
  // A handler that appends while the cycle reads: those bytes wait for the next cycle.
  append(path, "");
  run(t, now);
  append(path, "a\nb\n");
  std::vector<std::string> got;
  auto r = t.each(now, [&](std::string_view l) {
    got.emplace_back(l);
    if (l == "a") append(path, "c\n");
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(got, (L{"a", "b"}));
  EXPECT_CYCLE(run(t, now), L{"c"}, 0, true);
}

TEST_F(Tail, ErrorsOfTheFile) {
  // A priming status error leaves the tailer unprimed.
  std::string blocker = dir.WriteFile("notadir", "");
  tailer bad([&](base::Time) { return blocker + "/eve.json"; });
  auto r = bad.each(now, [](std::string_view) {});
  ASSERT_FALSE(r);
  EXPECT_FALSE(bad.primed());

  // A directory in the file's place fails every cycle.
  ASSERT_TRUE(std::filesystem::create_directory(path));
  run(t, now);
  auto r2 = t.each(now, [](std::string_view) {});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text(), path + " is not a regular file");
  // So does a FIFO, without waiting for a writer.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto r3 = t.each(now, [](std::string_view) {});
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().Text(), path + " is not a regular file");
}

TEST(DailyLog, UsesTheLocalDate) {
  ZoneScope zone("Asia/Kathmandu");
  // 2025-03-13T18:15:00Z is 00:00 on the 14th in Kathmandu (+05:45).
  const auto t = base::FromUnixSeconds(1741889700);
  EXPECT_EQ(dailyLog("/var/log/filter", "filter", t), "/var/log/filter/filter_20250314.log");
  EXPECT_EQ(dailyLog("/var/log/filter", "filter", t - 1s), "/var/log/filter/filter_20250313.log");
}

TEST(Tailer, MidnightSwitchDrainsThePreviousDayForTenMinutes) {
  ZoneScope zone("Asia/Kathmandu");
  testing::TempDir dir;
  const auto midnight = base::FromUnixSeconds(1741889700);  // 2025-03-14 00:00 local
  const std::string oldFile = dir.Path("filter_20250313.log");
  const std::string newFile = dir.Path("filter_20250314.log");
  tailer t([&](base::Time now) { return dailyLog(dir.path(), "filter", now); });
  append(oldFile, "before\n");
  EXPECT_CYCLE(run(t, midnight - 5min), L{}, 0, false);
  append(oldFile, "late1\n");
  append(newFile, "new1\n");
  // The switch at 00:01: the old file's rest first, then the new file from its start.
  EXPECT_CYCLE(run(t, midnight + 1min), (L{"late1", "new1"}), 0, true);
  ASSERT_NE(t.prev(), nullptr);
  append(oldFile, "late2\n");
  EXPECT_CYCLE(run(t, midnight + 10min + 59s), L{"late2"}, 0, true);
  // The first cycle at or after ten minutes past the switch drains it once more.
  append(oldFile, "late3\n");
  append(newFile, "new2\n");
  EXPECT_CYCLE(run(t, midnight + 11min), (L{"late3", "new2"}), 0, true);
  EXPECT_EQ(t.prev(), nullptr);
  append(oldFile, "never\n");
  EXPECT_CYCLE(run(t, midnight + 12min), L{}, 0, true);
}

// A seeded random script of appends (whole lines, lines finished a cycle later, over-long
// lines), renames, truncations and date changes. No line may come twice or cut; in cycles
// without a rename or truncation since the last one, delivered lines and skipped bytes make up
// every byte of the lines finished since then.
TEST(Tailer, RandomScriptLosesNothingUnexpected) {
  ZoneScope zone("Asia/Kathmandu");
  testing::TempDir dir;
  std::mt19937_64 rng(20251216);
  base::Time now = base::FromUnixSeconds(1741880000);
  tailer t([&](base::Time at) { return dailyLog(dir.path(), "filter", at); });

  int nextID = 0;
  std::set<int> delivered;
  std::string pending;      // the rest of a line begun before the last cycle
  std::string pendingFile;  // where it was begun
  size_t pendingLen = 0;    // its whole length
  int64_t finished = 0;     // bytes of the lines finished since the last cycle
  bool disturbed = false;   // a rename or truncation since the last cycle
  int renames = 0;

  const auto makeLine = [&](size_t payload) {
    const int id = nextID++;
    std::string l = std::to_string(id) + " " + std::to_string(payload) + " ";
    l.append(payload, static_cast<char>('a' + id % 26));
    return l + "\n";
  };

  run(t, now);  // primes on a missing file
  for (int step = 0; step < 400; ++step) {
    if (!pending.empty()) {
      append(pendingFile, pending);
      finished += static_cast<int64_t>(pendingLen);
      pending.clear();
    }
    const std::string file = dailyLog(dir.path(), "filter", now);
    const int action = static_cast<int>(rng() % 100);
    if (action < 70) {
      const int n = static_cast<int>(rng() % 8);
      for (int i = 0; i < n; ++i) {
        const bool longLine = rng() % 40 == 0;
        const size_t payload = longLine ? 66'000 + rng() % 100'000 : rng() % 300;
        const std::string l = makeLine(payload);
        append(file, l);
        finished += static_cast<int64_t>(l.size());
      }
      if (rng() % 4 == 0) {
        const std::string l = makeLine(rng() % 200);
        const size_t cut = 1 + rng() % (l.size() - 1);
        append(file, l.substr(0, cut));
        pending = l.substr(cut);
        pendingFile = file;
        pendingLen = l.size();
      }
    } else if (action < 78) {
      if (std::filesystem::exists(file)) {
        std::filesystem::rename(file, file + "." + std::to_string(renames++));
        disturbed = true;
      }
    } else if (action < 84) {
      // Truncated, then read before it grows again: a file that regrew past the old offset
      // could not be told from one that was only appended to.
      if (std::filesystem::exists(file)) {
        ASSERT_EQ(::truncate(file.c_str(), 0), 0);
        disturbed = true;
      }
    } else {
      now += std::chrono::minutes(30 + rng() % 600);  // often across local midnight
    }

    std::vector<std::string> lines;
    auto r = t.each(now, [&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_TRUE(r) << r.error().Text();
    int64_t bytes = r->skipped;
    for (const auto& l : lines) {
      bytes += static_cast<int64_t>(l.size() + 1);
      int id = -1;
      size_t payload = 0;
      ASSERT_EQ(std::sscanf(l.c_str(), "%d %zu ", &id, &payload), 2) << l.substr(0, 40);
      const std::string head = std::to_string(id) + " " + std::to_string(payload) + " ";
      ASSERT_EQ(l, head + std::string(payload, static_cast<char>('a' + id % 26)))
          << "line " << id << " cut";
      ASSERT_TRUE(delivered.insert(id).second) << "line " << id << " came twice";
    }
    if (!disturbed) {
      EXPECT_EQ(bytes, finished) << "step " << step;
    }
    finished = 0;
    disturbed = false;
  }
  EXPECT_GT(delivered.size(), 500u);
}

}  // namespace
}  // namespace stelvarin::collectors::opnsense
