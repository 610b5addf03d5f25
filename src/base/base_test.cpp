/*
 * Tests the base library's building blocks one after another: errors, time and duration text,
 * UTF-8 strings, thread names, paths, cancellation contexts, file writes and JSON. Pure functions
 * are run through tables of input and wanted output, while contexts are driven with real threads
 * and short real waits, and files with real directories. Several expectations follow Go's
 * conventions for quoting, durations and paths, so a changed result there is a changed format for
 * whatever reads it. The time zone tests alter the process environment and rely on their fixture
 * to restore it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/time.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::base {
namespace {

using namespace std::chrono_literals;

// A kind used by no other code, so Is can find it only if Wrap carried it along.
constexpr ErrorKind kTestKind{"test kind"};

// Each Wrap puts its text in front, outermost first, and leaves the kind alone. ErrnoError derives
// the kind from the error number, here ENOENT to kNotExist, so callers can test for it without
// reading the text.
TEST(Error, WrapKeepsKindThroughLayers) {
  Error e = MakeError(kTestKind, "payload rejected");
  Error w = Wrap(Wrap(e, "failed to send"), "cycle");
  EXPECT_EQ(w.Text(), "cycle: failed to send: payload rejected");
  EXPECT_TRUE(Is(w, kTestKind));
  EXPECT_FALSE(Is(w, kCanceled));
  EXPECT_TRUE(Is(ErrnoError("open", "/nope", ENOENT), kNotExist));
  EXPECT_EQ(ErrnoError("open", "/nope", ENOENT).Text(), "open /nope: No such file or directory");
}

// The detail is looked up by its C++ type, so a local struct serves as the key. Asking for another
// type, or asking an error without a detail, gives a null pointer, which callers must check before
// use.
TEST(Error, AttachedDetailIsFoundThroughWrappingByItsType) {
  struct Status {
    int code;
  };
  Error e = MakeError("k8s API /x: 403 Forbidden");
  e.SetDetail(Status{403});
  Error w = Wrap(Wrap(e, "list"), "cycle");
  ASSERT_NE(As<Status>(w), nullptr);
  EXPECT_EQ(As<Status>(w)->code, 403);
  EXPECT_EQ(As<int>(w), nullptr);  // another type
  EXPECT_EQ(As<Status>(MakeError("plain")), nullptr);
}

// Runs a test in a zone whose offset is not a whole number of hours, so that dropped offset
// minutes would show. The environment belongs to the whole process, hence the restore in TearDown.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // The value is copied, because the setenv below may invalidate the pointer getenv returned.
    // had_ keeps an unset TZ apart from an empty one, which the C library treats differently.
    old_ = old ? old : "";
    had_ = old != nullptr;
    setenv("TZ", "Asia/Kathmandu", 1);  // +05:45
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library caches the zone, so changing the variable back is not enough without this
    // call.
    tzset();
  }
  std::string old_;
  bool had_ = false;
};

// 21:04:05 plus 5:45 is 02:49:05 on the next day, so the date has to move as well. The offset
// 20700 is 5 * 3600 + 45 * 60. The whole-second formats drop the fraction, and the nanosecond ones
// trim its trailing zeros, so 500 ms becomes ".5" and no fraction leaves no point.
TEST_F(ZoneTest, RFC3339UsesLocalOffsetAndWholeSeconds) {
  Time t = FromUnixSeconds(1765832645) + 123456789ns;  // 2025-12-15T21:04:05.123456789Z
  EXPECT_EQ(FormatRFC3339(t), "2025-12-16T02:49:05+05:45");
  EXPECT_EQ(FormatRFC3339UTC(t), "2025-12-15T21:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(t, true), "2025-12-15T21:04:05.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnixSeconds(1765832645) + 500ms, true), "2025-12-15T21:04:05.5Z");
  // A given offset, whatever the local zone is.
  EXPECT_EQ(FormatRFC3339NanoOffset(t, -3 * 3600), "2025-12-15T18:04:05.123456789-03:00");
  EXPECT_EQ(FormatRFC3339NanoOffset(FromUnixSeconds(1765832645), 0), "2025-12-15T21:04:05Z");
  EXPECT_EQ(FormatRFC3339NanoOffset(FromUnixSeconds(1765832645), 20700),
            "2025-12-16T02:49:05+05:45");
  // Multiplying such seconds into nanoseconds would overflow 64 bits, so FromUnixSeconds holds
  // them to the limits.
  EXPECT_EQ(UnixSeconds(FromUnixSeconds(INT64_MAX)), kMaxUnixSeconds);
  EXPECT_EQ(UnixSeconds(FromUnixSeconds(INT64_MIN)), kMinUnixSeconds);
}

// INT64_MAX nanoseconds are 9223372036.854775807 seconds, which is 2262-04-11T23:47:16.854775807Z;
// one nanosecond more must fail. The +01:00 row reads as the following day but is the same
// instant, so the range applies after the offset is taken off.
TEST_F(ZoneTest, ParseRFC3339) {
  struct Case {
    const char* text;
    bool ok;
    int64_t unix;
    int offset;
  } cases[] = {
      {"2025-12-15T21:04:05Z", true, 1765832645, 0},
      {"2025-12-16T02:49:05+05:45", true, 1765832645, 20700},
      {"2025-12-15T20:04:05-01:00", true, 1765832645, -3600},
      {"2025-12-15t21:04:05.999z", true, 1765832645, 0},
      {"2024-02-29T00:00:00Z", true, 1709164800, 0},
      {"2025-02-29T00:00:00Z", false, 0, 0},
      {"2025-12-15 21:04:05Z", false, 0, 0},
      {"2025-12-15T21:04:05", false, 0, 0},
      {"2025-12-15T21:04:05.Z", false, 0, 0},
      {"2025-12-15T24:00:00Z", false, 0, 0},
      {"2025-12-15T21:04:05+0545", false, 0, 0},
      {"", false, 0, 0},
      // The range of a nanosecond count.
      {"2262-04-11T23:47:16.854775807Z", true, 9223372036, 0},
      {"2262-04-12T00:47:16.854775807+01:00", true, 9223372036, 3600},
      {"2262-04-11T23:47:16.854775808Z", false, 0, 0},
      {"2262-04-11T23:47:17Z", false, 0, 0},
      {"9999-12-31T23:59:59Z", false, 0, 0},
      {"1677-09-21T00:12:43.145224191Z", false, 0, 0},
      {"0000-01-01T00:00:00Z", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // Guards the access to r: a row that wrongly fails is reported above and must not be read
    // here.
    if (r && c.ok) {
      EXPECT_EQ(UnixSeconds(r->time), c.unix) << c.text;
      EXPECT_EQ(r->offset_seconds, c.offset) << c.text;
    }
  }
  // Kept out of the table because whole seconds could not show that the very last nanosecond of
  // the range is reached.
  auto earliest = ParseRFC3339("1677-09-21T00:12:43.145224192Z");
  ASSERT_TRUE(earliest.has_value());
  EXPECT_EQ(UnixNanos(earliest->time), INT64_MIN);
}

// Years outside the nanosecond clock's range parse wide without overflowing it: the instant is
// held to the range, and the exact seconds are kept beside it.
TEST(Time, ParseRFC3339OutsideTheClockRange) {
  // The strict parser refuses them.
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00Z"));
  // Year 1 lies far below the earliest instant, so time sticks at the minimum while unix_seconds
  // stays exact. InRange tells callers whether time can be relied on.
  auto zero = ParseRFC3339Wide("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->unix_seconds, -62135596800);
  EXPECT_EQ(zero->nanos, 0);
  EXPECT_EQ(zero->time, Time::min());
  EXPECT_FALSE(zero->InRange());
  auto late = ParseRFC3339Wide("9999-12-31T23:59:59.5+01:00");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->time, Time::max());
  // The +01:00 offset is taken off the exact seconds too: 253402300799 - 3600 = 253402297199. The
  // half second is kept apart in nanos.
  EXPECT_EQ(late->unix_seconds, 253402300799 - 3600);  // 9999-12-31T23:59:59Z less an hour
  EXPECT_EQ(late->nanos, 500000000);
  auto now = ParseRFC3339Wide("2025-12-15T21:04:05.000000001Z");
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->InRange());
  EXPECT_EQ(UnixNanos(now->time), 1765832645000000001);
}

// Below one second the largest fitting unit is used with a decimal fraction. From one second on,
// the text starts at the largest non-zero unit and keeps the zeros after it, so 3600s is "1h0m0s".
// Hours are the largest unit: 26h stays 26h.
TEST(Duration, GoText) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5µs"},
      {150ms, "150ms"},
      {1500ms, "1.5s"},
      {30s, "30s"},
      {60s, "1m0s"},
      {3600s, "1h0m0s"},
      {5400s + 500ms, "1h30m0.5s"},
      {-2s, "-2s"},
      {26h + 3min, "26h3m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// Valid UTF-8 such as "é" passes through unescaped, while a byte that belongs to no character is
// written as \xff, so the quoted text is itself valid UTF-8.
TEST(Strings, QuoteLikeGo) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
}

TEST(Strings, RuneCountCountsInvalidBytesAsOne) {
  EXPECT_EQ(RuneCount("h\xc3\xa9llo"), 5u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  EXPECT_EQ(RuneCount("\xe2\x82"), 2u);  // truncated sequence: two invalid bytes
  // The bad byte becomes U+FFFD, which takes three bytes, so the result can be longer than the
  // input.
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // a surrogate
}

TEST(Strings, CutUTF8EndsOnACharacterBoundary) {
  const std::string euro = "\xe2\x82\xac";       // 3 bytes
  const std::string smile = "\xf0\x9f\x98\x80";  // 4 bytes
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abcdef", 4, "abcd"},
      {"abc", 0, ""},
      {"ab\xc3\xa9", 3, "ab"},  // the 2-byte character would end at 4
      {"ab\xc3\xa9", 4, "ab\xc3\xa9"},
      {"a" + euro + "b", 2, "a"},
      {"a" + euro + "b", 3, "a"},
      {"a" + euro + "b", 4, "a" + euro},
      {"a" + smile, 4, "a"},
      {"a" + smile + "b", 5, "a" + smile},
      {smile + smile, 7, smile},
      // Invalid bytes are characters of their own and may be cut between.
      {"a\xff\xfe\xfd", 3, "a\xff\xfe"},
      {"\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80"},
      // A truncated sequence is two invalid bytes, not one character.
      {"ab\xe2\x82z", 4, "ab\xe2\x82"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutUTF8(c.in, c.max), c.want) << Quote(c.in) << " to " << c.max;
  }
  // A cut of valid text stays valid at every limit.
  const std::string text = "x" + euro + smile + "\xc3\xa9y" + smile;
  // The text has 15 bytes, and limits 0 to 15 put the cut at every place inside and between its
  // characters. At limit 3 the cut is "x": the euro sign would need 1 + 3 = 4 bytes.
  for (size_t max = 0; max <= text.size(); ++max) {
    std::string_view cut = CutUTF8(text, max);
    EXPECT_LE(cut.size(), max);
    EXPECT_TRUE(ValidUTF8(cut)) << max;
    EXPECT_TRUE(text.starts_with(cut));
    // Nothing more fits: the next character would cross the limit.
    if (cut.size() < text.size()) {
      char32_t cp;
      EXPECT_GT(cut.size() + DecodeRune(text, cut.size(), cp), max) << max;
    }
  }
}

TEST(Thread, LongNameIsCutOnACharacterBoundary) {
  // 16 bytes: the last "é" would cross the system's 15-byte limit.
  const std::string name = "stv-ab\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  // Written in the thread and read after join, which orders the two, so no lock is needed. Using a
  // separate thread leaves the test runner's own name alone.
  std::string got;
  std::thread([&] {
    SetThreadName(name);
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    got = buf;
  }).join();
  // "stv-ab" takes 6 bytes and each "é" takes 2, so four of them end at 14; the fifteenth byte
  // would be half a character.
  EXPECT_EQ(got, name.substr(0, 14));
}

// A ".." above the root vanishes, while a relative path keeps the ones it cannot resolve:
// "a/b/../../.." uses two up and leaves "..". JoinPath skips empty parts and gives "" when nothing
// is left, not the "." that CleanPath gives for "".
TEST(Path, CleanAndJoinLikeGo) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"a/../b", "b"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/b/../../..", ".."},
      {"/a/b/c/..", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath({"/var/db", "", "spool/", "state.json"}), "/var/db/spool/state.json");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(DirPath("/var/db/stelvarin/spool"), "/var/db/stelvarin");
  EXPECT_EQ(DirPath("file"), ".");
  EXPECT_EQ(BasePath("/a/b/"), "b");
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [sibling, cancel_sibling] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  cancel_parent();
  ASSERT_TRUE(sibling.Err().has_value());
  EXPECT_EQ(sibling.Err()->Text(), "context canceled");
  EXPECT_TRUE(Is(*sibling.Err(), kCanceled));
  // A context derived from a parent that has already ended starts out ended with the parent's
  // reason.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

// The child asks for 10 s but keeps the parent's 30 ms, the earlier of the two. The 5 s bound
// leaves room for a slow machine and is still well under the 10 s that an ignored deadline would
// take.
TEST(Context, DeadlineEndsSleepAndInheritsToChildren) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithTimeout(ctx, 10s);
  auto start = SteadyClock::now();
  EXPECT_FALSE(child.Sleep(10s));
  EXPECT_LT(SteadyClock::now() - start, 5s);
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(Is(*child.Err(), kDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
}

TEST(Context, CancelWakesSleeperAndRunsCallbacks) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  auto reg = ctx.AfterCancel([&] { ++calls; });
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(ctx.Sleep(10s));
  // Needed before calls is read: the canceling thread wakes sleepers first and runs the callbacks
  // afterwards, so Sleep can return while the callback has not run yet.
  t.join();
  // A second cancel finds the reason already set and returns, so the count stays at 1.
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(Context::Background().Sleep(1ms));
}

TEST(Context, ReassignedRegistrationUnregistersTheOldCallbackOnly) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int old_calls = 0, new_calls = 0;
  Context::Registration reg = ctx.AfterCancel([&] { ++old_calls; });
  reg = ctx.AfterCancel([&] { ++new_calls; });
  // Assigning a registration from another context must still remove the old callback from ctx,
  // which is why the second callback never counts. Only the one held by kept is left to run, hence
  // new_calls is 1.
  reg = Context::Background().AfterCancel([] {});
  reg = Context::Registration();
  Context::Registration kept = ctx.AfterCancel([&] { ++new_calls; });
  cancel();
  EXPECT_EQ(old_calls, 0);
  EXPECT_EQ(new_calls, 1);
}

TEST(Context, PassedDeadlineDoesNotRunCallbacksInTheCaller) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1ms);
  std::mutex mu;
  int calls = 0;
  auto reg = ctx.AfterCancel([&] {
    std::lock_guard lock(mu);  // would deadlock if run from the Err() below
    ++calls;
  });
  std::this_thread::sleep_for(5ms);
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(ctx.Err().has_value());
    EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));
  }
  // Err above has recorded the deadline and dropped the callbacks, so this cancel neither runs
  // them nor changes the reason.
  cancel();
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));
}

// The second write goes over an existing file and also takes the path that syncs to disk. Missing
// parent directories are not created; the write fails instead.
TEST(File, AtomicWriteSetsModeAndReplaces) {
  testing::TempDir dir;
  std::string p = dir.Path("state.json");
  ASSERT_TRUE(WriteFileAtomic(p, "one", {.mode = 0644}));
  ASSERT_TRUE(WriteFileAtomic(p, "two", {.mode = 0644, .sync = true}));
  EXPECT_EQ(*ReadFile(p), "two");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Nothing but the target is left in the directory.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  auto missing = WriteFileAtomic(dir.Path("no/such/dir/x"), "x");
  EXPECT_FALSE(missing);
  EXPECT_TRUE(Is(ReadFile(dir.Path("absent")).error(), kNotExist));
}

// WriteFileAtomicAt must resolve both its temporary file and the target against the descriptor.
// Going back to the path would put the data into the new, empty "a".
TEST(File, AtomicWriteAtStaysInTheOpenedDirectory) {
  testing::TempDir dir;
  ASSERT_EQ(::mkdir(dir.Path("a").c_str(), 0700), 0);
  UniqueFd fd(::open(dir.Path("a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // The directory moves away and another takes its name; the handle still names the first.
  ASSERT_EQ(::rename(dir.Path("a").c_str(), dir.Path("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Path("a").c_str(), 0700), 0);
  ASSERT_TRUE(WriteFileAtomicAt(fd.get(), "x.jsonl", "data", {.mode = 0600}));
  EXPECT_EQ(testing::ReadFileOrEmpty(dir.Path("moved/x.jsonl")), "data");
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path("a")));
  // One entry in the moved directory means the temporary file is gone there too.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path("moved")),
                          std::filesystem::directory_iterator()),
            1);
}

// The getters return a result holding an optional: an error for a wrong type, an empty optional
// for a missing or null member, otherwise the value. Hence the two steps in *GetInt(...).value().
// Dump swaps invalid UTF-8 for U+FFFD instead of failing, and keeps the members in the order they
// were added.
TEST(Json, DumpNeverThrowsAndGettersAreStrict) {
  Json j = {{"s", std::string("bad\xff")}, {"n", 5}, {"f", 1.5}, {"b", true}, {"z", nullptr}};
  EXPECT_EQ(Dump(j), "{\"s\":\"bad\xEF\xBF\xBD\",\"n\":5,\"f\":1.5,\"b\":true,\"z\":null}");
  EXPECT_EQ(*GetInt(j, "n").value(), 5);
  EXPECT_FALSE(GetInt(j, "f").has_value());
  auto big = ParseJson(R"({"max":9223372036854775807,"over":9223372036854775808,"neg":-3})");
  ASSERT_TRUE(big);
  EXPECT_EQ(*GetInt(*big, "max").value(), INT64_MAX);
  EXPECT_EQ(*GetInt(*big, "neg").value(), -3);
  // One above INT64_MAX is refused and not wrapped to a negative number.
  ASSERT_FALSE(GetInt(*big, "over").has_value());
  EXPECT_EQ(GetInt(*big, "over").error().Text(), "member \"over\" is not a whole number");
  EXPECT_FALSE(GetString(j, "n").has_value());
  EXPECT_EQ(GetString(j, "n").error().Text(), "member \"n\" has type number, want string");
  EXPECT_FALSE(GetString(j, "z").value().has_value());
  EXPECT_FALSE(GetBool(j, "missing").value().has_value());
  EXPECT_FALSE(ParseJson("{\"a\":1} x").has_value());
  EXPECT_TRUE(ParseJson(" {\"a\":1} ").has_value());

  // Nesting is bounded; brackets inside strings do not count.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(ParseJson(nested(kMaxJsonDepth)).has_value());
  auto deep = ParseJson(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "invalid JSON: nested deeper than 256 levels");
  // The string also holds an escaped quote followed by a brace, so the depth count has to skip
  // escapes to know where the string ends.
  EXPECT_TRUE(ParseJson("[\"" + std::string(1000, '[') + "\\\"{\"]").has_value());
  EXPECT_FALSE(ParseJson(std::string(100000, '{')).has_value());
}

}  // namespace
}  // namespace stelvarin::base
