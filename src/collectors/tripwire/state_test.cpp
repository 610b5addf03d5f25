/*
 * Checks the state file from both ends: the exact text that encodeState and formatStateTime
 * produce, what decodeState and parseStateTime accept or refuse, and which files loadState agrees
 * to read. The time and encoding tests run in a fixed zone, because the expected strings contain
 * its offset. The loading tests use a temporary directory and capture the log in memory, so that
 * silence and warnings can be checked along with the returned state.
 */
#include "collectors/tripwire/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "log/logger.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::tripwire {
namespace {

using ::testing::HasSubstr;

// The state file's times are written in the local zone; a zone with a non-whole-hour offset
// shows a lost minute or nanosecond.
class StateTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Asia/Kathmandu", 1);
    ::tzset();
  }
  // tzset makes the C library take up the changed TZ; without it the fixture's zone could linger
  // in later tests.
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
};

base::Time nanos(int64_t n) { return base::Time(std::chrono::nanoseconds(n)); }

TEST_F(StateTimeTest, RoundTripsNanosecondsInTheLocalZone) {
  struct Case {
    base::Time t;
    std::string text;
  };
  // 1765832645 is 21:04:05 UTC on 15 December 2025, and +05:45 makes it 02:49:05 the next day. The
  // fractions check that trailing zeros go (.1) and leading ones stay (.000000001). For -1 the
  // seconds have to round down: one nanosecond before 05:30:00 is 05:29:59.999999999.
  const Case cases[] = {
      {nanos(1765832645123456789), "2025-12-16T02:49:05.123456789+05:45"},
      {nanos(1765832645100000000), "2025-12-16T02:49:05.1+05:45"},
      {nanos(1765832645000000000), "2025-12-16T02:49:05+05:45"},
      {nanos(1765832645000000001), "2025-12-16T02:49:05.000000001+05:45"},
      {nanos(-1), "1970-01-01T05:29:59.999999999+05:30"},  // the zone's offset back then
      {kZeroTime, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatStateTime(c.t), c.text);
    auto back = parseStateTime(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  // Other zones and UTC read back to the same instant.
  EXPECT_EQ(*parseStateTime("2025-12-15T21:04:05.123456789Z"), nanos(1765832645123456789));
  EXPECT_EQ(*parseStateTime("2025-12-15T22:04:05.123456789+01:00"), nanos(1765832645123456789));
  // Year 1 at 05:45 in a zone 05:45 ahead is midnight UTC, the same instant as the zero text.
  EXPECT_EQ(*parseStateTime("0001-01-01T05:45:00+05:45"), kZeroTime);
  // A space in place of the T is refused, and so is empty text, which must not be taken for the
  // zero time.
  EXPECT_FALSE(parseStateTime("2025-12-15 21:04:05Z"));
  EXPECT_FALSE(parseStateTime(""));
}

TEST_F(StateTimeTest, EncodesSortedWithTheRecordsInTheirKeyOrder) {
  // z.txt goes in before a.txt and share before new, so the sorted output cannot come from
  // insertion order. The -1 size and the default folder check that a pin's marker and a null
  // history survive the round trip.
  state st;
  st.Canaries["/srv/z.txt"] = {std::string(64, 'b'), -1, nanos(1765832645000000000)};
  st.Canaries["/srv/a.txt"] = {std::string(64, 'a'), 7, nanos(1765832645500000000)};
  st.Folders["/srv/share"] = {nanos(1765832645000000000), 120, 1, {3, 0, 250}};
  st.Folders["/srv/new"] = {};
  const std::string want = R"({
  "canaries": {
    "/srv/a.txt": {
      "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "size": 7,
      "first_seen": "2025-12-16T02:49:05.5+05:45"
    },
    "/srv/z.txt": {
      "sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
      "size": -1,
      "first_seen": "2025-12-16T02:49:05+05:45"
    }
  },
  "folders": {
    "/srv/new": {
      "last_walk_start": "0001-01-01T00:00:00Z",
      "total": 0,
      "errors": 0,
      "history": null
    },
    "/srv/share": {
      "last_walk_start": "2025-12-16T02:49:05+05:45",
      "total": 120,
      "errors": 1,
      "history": [
        3,
        0,
        250
      ]
    }
  }
})";
  EXPECT_EQ(encodeState(st), want);
  auto back = decodeState(want);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, st);
  EXPECT_EQ(encodeState(state{}), "{\n  \"canaries\": {},\n  \"folders\": {}\n}");
}

TEST(DecodeState, NullsMissingMembersAndUnknownKeys) {
  struct Case {
    const char* text;
    size_t canaries, folders;
  };
  // The counts show that null or absent maps give no entries, while an empty record still makes
  // one. The hash "x" passes because decodeState checks its type, not its form.
  const Case cases[] = {
      {"null", 0, 0},
      {"{}", 0, 0},
      {R"({"canaries": null, "folders": null, "v": 2})", 0, 0},
      {R"({"canaries": {"/a": {"sha256": "x", "extra": [1]}}, "folders": {"/f": {}}})", 1, 1},
      {R"({"folders": {"/f": {"history": null, "total": 3}}})", 0, 1},
  };
  for (const auto& c : cases) {
    auto st = decodeState(c.text);
    ASSERT_TRUE(st) << c.text << ": " << st.error().Text();
    EXPECT_EQ(st->Canaries.size(), c.canaries) << c.text;
    EXPECT_EQ(st->Folders.size(), c.folders) << c.text;
  }
  auto st = decodeState(R"({"folders": {"/f": {"total": 3}}})");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Folders["/f"].LastWalkStart, kZeroTime);
  EXPECT_EQ(st->Folders["/f"].Total, 3);
}

TEST(DecodeState, WrongTypesAreCorrupt) {
  // The first two are not JSON, the next three parse but are no object, and the rest hold one bad
  // member in an otherwise valid shape. 1.5 is not whole, 1e30 exceeds int64_t, and month 13 fails
  // in the time parser.
  const char* cases[] = {
      "",
      "{",
      "[]",
      "\"text\"",
      "3",
      R"({"canaries": []})",
      R"({"canaries": {"/a": "x"}})",
      R"({"canaries": {"/a": {"sha256": 1}}})",
      R"({"canaries": {"/a": {"size": "7"}}})",
      R"({"canaries": {"/a": {"size": 1.5}}})",
      R"({"canaries": {"/a": {"size": 1e30}}})",
      R"({"canaries": {"/a": {"first_seen": 0}}})",
      R"({"canaries": {"/a": {"first_seen": "2025-13-01T00:00:00Z"}}})",
      R"({"folders": {"/f": {"history": [1, "2"]}}})",
      R"({"folders": {"/f": {"history": {}}}})",
      R"({"folders": {"/f": {"errors": true}}})",
      R"({"folders": {"/f": {"last_walk_start": "yesterday"}}})",
      R"({"folders": 1})",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(decodeState(c)) << c;
  }
  // Nesting far beyond a state file's is refused before it is parsed.
  EXPECT_FALSE(decodeState(std::string(10000, '[') + std::string(10000, ']')));
  EXPECT_FALSE(decodeState(std::string(kMaxStateBytes + 1, ' ')));
}

// An absent file, an absent directory and an empty path are treated alike. The logger takes even
// debug lines, so the empty sink shows that nothing at all was logged.
TEST(LoadState, MissingFileIsSilent) {
  testing::TempDir dir;
  auto sink = std::make_shared<log::MemorySink>();
  log::Logger logger(sink, log::Level::kDebug);
  EXPECT_EQ(loadState(dir.Path("none.json"), logger), state{});
  EXPECT_EQ(loadState(dir.Path("no/such/dir/none.json"), logger), state{});
  EXPECT_EQ(loadState("", logger), state{});
  EXPECT_TRUE(sink->Lines().empty());
}

// A baseline is read only from where save writes it; one that another user could have put or
// swapped in is not used: the warning says so and everything is learned afresh.
TEST(LoadState, AStateSaveWouldNotWriteIsRelearned) {
  // The planted text is valid, so an empty result below comes from where the file lies or from its
  // mode; the last load, of the same text at real, returns it in full.
  state planted;
  planted.Canaries["/srv/docs/pw.txt"] = {std::string(64, 'a'), 7, nanos(1765832645000000000)};
  const std::string text = encodeState(planted);
  testing::TempDir dir;
  const std::string real = dir.WriteFile("real/tripwire.json", text);
  ASSERT_EQ(::symlink(real.c_str(), dir.Path("real/linked.json").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Path("real").c_str(), dir.Path("linked-dir").c_str()), 0);
  dir.WriteFile("open/tripwire.json", text);
  // chmod sets the exact bits whatever the umask, and 0777 appears in the expected error.
  ASSERT_EQ(::chmod(dir.Path("open").c_str(), 0777), 0);
  dir.WriteFile("changeable/tripwire.json", text, 0662);
  struct Row {
    std::string path, error;
  };
  // The error names the part of the path that was refused: the directory in the two middle rows,
  // the file itself in the others.
  const std::vector<Row> rows = {
      {dir.Path("real/linked.json"), dir.Path("real/linked.json") + " is a symbolic link"},
      {dir.Path("linked-dir/tripwire.json"), dir.Path("linked-dir") + " is a symbolic link"},
      {dir.Path("open/tripwire.json"), dir.Path("open") + " is group/world writable (0777)"},
      {dir.Path("changeable/tripwire.json"),
       dir.Path("changeable/tripwire.json") + " is group/world writable (0662)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto sink = std::make_shared<log::MemorySink>();
    EXPECT_EQ(loadState(r.path, log::Logger(sink, log::Level::kDebug)), state{});
    auto warned = sink->WithMsg("tripwire baseline unreadable; relearning");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["level"], "WARN");
    EXPECT_EQ(warned[0]["path"], r.path);
    EXPECT_EQ(warned[0]["error"], r.error);
  }
  auto sink = std::make_shared<log::MemorySink>();
  EXPECT_EQ(loadState(real, log::Logger(sink, log::Level::kDebug)), planted);
  EXPECT_TRUE(sink->Lines().empty());
}

}  // namespace
}  // namespace stelvarin::collectors::tripwire
