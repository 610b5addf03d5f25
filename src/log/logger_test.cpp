/*
 * Checks the text and JSON that the logger produces, either by calling FormatLine with fixed times
 * or by logging into a MemorySink and reading the lines back. Tests whose output depends on the
 * time zone or on exact bytes share a fixture that changes the process-wide TZ variable and puts
 * it back afterwards. The level and WarnOnce tests look only at which records arrive, so they run
 * without it. Each test builds its own sinks and loggers, so no records carry over from one test
 * to the next.
 */
#include "log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"

namespace stelvarin::log {
namespace {

using ::testing::ElementsAre;

// Local time is Asia/Kathmandu (+05:45) for the whole test, so offsets that are not whole hours
// show up in the output.
class LoggerTest : public ::testing::Test {
 protected:
  // The old value is copied into a string because setenv may invalidate the pointer getenv
  // returned. tzset makes the C library read the changed variable before a line is formatted.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) old_tz_ = tz;
    setenv("TZ", "Asia/Kathmandu", 1);
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // absent is removed rather than set to an empty text.
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

// Compares the whole line byte for byte, which pins key order, quote escaping, number form and the
// final line break. 12:15:05Z plus 5:45 gives 18:00:05, and the 987 ms are dropped, not rounded
// up.
TEST_F(LoggerTest, LineHasFixedKeysThenLoggerThenCallAttributes) {
  // 2026-12-14T12:15:05Z plus a fraction that must not be written.
  base::Time t = base::FromUnixSeconds(1797250505) + std::chrono::milliseconds(987);
  std::string line =
      FormatLine(t, Level::kWarn, "disk \"full\"", {{"component", "disk"}, {"mount", "/var"}},
                 {{"used", 93.5}, {"ok", false}, {"dirs", {"a", "b"}}});
  EXPECT_EQ(line,
            "{\"time\":\"2026-12-14T18:00:05+05:45\",\"level\":\"WARN\",\"msg\":\"disk "
            "\\\"full\\\"\",\"component\":\"disk\",\"mount\":\"/var\",\"used\":93.5,\"ok\":false,"
            "\"dirs\":[\"a\",\"b\"]}\n");
}

// Values, many of which come from outside, are cut to a bound with a marker of their length;
// the message too. Other values stay as they are.
TEST_F(LoggerTest, LongValuesAreCutWithTheirLength) {
  const std::string at_bound(kMaxValueBytes, 'a');
  // A two-byte character across the bound is left out whole.
  const std::string across = std::string(kMaxValueBytes - 1, 'b') + "\xC3\xA9" + "tail";
  base::Json long_list = base::Json::array();
  // The 300 quoted items alone take 1800 bytes, so the encoding is past the 1024-byte bound.
  for (int i = 0; i < 300; ++i) long_list.push_back("item");
  struct Case {
    std::string name;
    base::Json value;
    base::Json want;
  };
  // The marker gives the length before the cut, not the length kept: 1023 + 2 + 4 = 1029 bytes, of
  // which 1023 stay. The long list is expected back as a string, since its cut encoding is no
  // longer a list.
  const std::vector<Case> cases = {
      {"at the bound", at_bound, at_bound},
      {"one byte more", at_bound + "a", at_bound + "\u2026[1025 bytes]"},
      {"a character across the bound", across,
       std::string(kMaxValueBytes - 1, 'b') + "\u2026[1029 bytes]"},
      {"a number", 12345, 12345},
      {"a short list", {"a", "b"}, {"a", "b"}},
      {"a long list", long_list,
       std::string(base::CutUTF8(base::Dump(long_list), kMaxValueBytes)) + "\u2026[" +
           std::to_string(base::Dump(long_list).size()) + " bytes]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<MemorySink>();
    // The value goes in both as a logger attribute and as a call attribute, under different keys,
    // so neither replaces the other and both ways into the line are checked.
    Logger(sink, Level::kInfo).With("from", c.value).Info("m", {{"v", c.value}});
    auto records = sink->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["v"], c.want);
    EXPECT_EQ(records[0]["from"], c.want);
  }
  auto sink = std::make_shared<MemorySink>();
  Logger(sink, Level::kInfo).Info(std::string(5000, 'm'));
  EXPECT_EQ(sink->Records().at(0)["msg"], std::string(kMaxValueBytes, 'm') + "\u2026[5000 bytes]");
  // The fixed keys and time take 61 bytes and the marker 15, so about 1100 bytes are expected,
  // under the limit of 1124.
  EXPECT_LT(sink->Lines().at(0).size(), kMaxValueBytes + 100);
}

// Info stamps the current time, so only the shape can be checked: 19 characters of date and time,
// then the six of the offset, starting at index 19.
TEST_F(LoggerTest, TimeIsWholeSecondsWithLocalOffset) {
  auto sink = std::make_shared<MemorySink>();
  Logger(sink, Level::kInfo).Info("x");
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 1u);
  std::string time = records[0]["time"];
  // YYYY-MM-DDTHH:MM:SS+05:45: no fraction, the zone's offset.
  ASSERT_EQ(time.size(), 25u) << time;
  EXPECT_EQ(time.substr(19), "+05:45") << time;
  EXPECT_EQ(time.find('.'), std::string::npos) << time;
  EXPECT_TRUE(base::ParseRFC3339(time).has_value()) << time;
}

TEST_F(LoggerTest, UtcTimeEndsInZ) {
  // Replaces the fixture's zone for this test only; TearDown still restores the value saved before
  // SetUp.
  setenv("TZ", "UTC", 1);
  tzset();
  std::string line = FormatLine(base::FromUnixSeconds(1797250505), Level::kInfo, "m", {}, {});
  EXPECT_EQ(line, "{\"time\":\"2026-12-14T12:15:05Z\",\"level\":\"INFO\",\"msg\":\"m\"}\n");
}

TEST_F(LoggerTest, DerivedKeyReplacesTheEarlierOne) {
  auto sink = std::make_shared<MemorySink>();
  Logger base_logger(sink, Level::kInfo);
  // The change filter's logger: component "delta", then "delta_tracker" for its tracker.
  Logger tracker = base_logger.With({{"component", "delta"}, {"host", "h1"}})
                       .With({{"component", "delta_tracker"}});
  tracker.Info("tracking", {{"n", 3}});
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  size_t first = line.find("\"component\"");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(line.find("\"component\"", first + 1), std::string::npos) << line;
  // The new value stands ahead of host, where the old one stood, instead of moving to the end. The
  // closing brace in the text shows that the call's attribute comes last.
  EXPECT_NE(
      line.find("\"msg\":\"tracking\",\"component\":\"delta_tracker\",\"host\":\"h1\",\"n\":3}"),
      std::string::npos)
      << line;
  // The parent logger keeps its own value.
  sink->Clear();
  base_logger.With({{"component", "delta"}}).Info("parent");
  EXPECT_EQ(sink->Records()[0]["component"], "delta");
}

// The call's value wins but takes the logger's position, giving b, then x, then y.
TEST_F(LoggerTest, CallAttributeWithLoggerKeyIsWrittenOnce) {
  std::string line = FormatLine(base::FromUnixSeconds(0), Level::kInfo, "m",
                                {{"component", "a"}, {"x", 1}}, {{"component", "b"}, {"y", 2}});
  EXPECT_NE(line.find("\"msg\":\"m\",\"component\":\"b\",\"x\":1,\"y\":2}"), std::string::npos)
      << line;
}

TEST_F(LoggerTest, InvalidUtf8IsReplacedNotDropped) {
  // 0xff can't occur in UTF-8, and 0xc3 starts a two-byte character that never ends. The line must
  // still parse, with U+FFFD (ef bf bd) in place of the bad byte in the message.
  std::string line = FormatLine(base::FromUnixSeconds(0), Level::kInfo, "bad \xff byte", {},
                                {{"v", std::string("\xc3")}});
  auto parsed = base::ParseJson(line);
  ASSERT_TRUE(parsed.has_value()) << line;
  EXPECT_EQ((*parsed)["msg"], "bad \xef\xbf\xbd byte");
}

// Matching neither folds case nor trims spaces, so "WARN" and " error" both fall back to info.
TEST(LevelTest, ExactLowerCaseTextsElseInfo) {
  struct Case {
    const char* text;
    Level want;
  };
  for (const Case& c :
       {Case{"debug", Level::kDebug}, Case{"info", Level::kInfo}, Case{"warn", Level::kWarn},
        Case{"error", Level::kError}, Case{"INFO", Level::kInfo}, Case{"Debug", Level::kInfo},
        Case{"WARN", Level::kInfo}, Case{"warning", Level::kInfo}, Case{"", Level::kInfo},
        Case{" error", Level::kInfo}}) {
    EXPECT_EQ(ParseLevel(c.text), c.want) << "\"" << c.text << "\"";
  }
}

TEST(LevelTest, RecordsBelowTheLevelAreNotWritten) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(sink, ParseLevel("warn"));
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e");
  std::vector<std::string> got;
  for (auto& r : sink->Records())
    got.push_back(std::string(r["msg"]) + "/" + std::string(r["level"]));
  EXPECT_THAT(got, ElementsAre("w/WARN", "e/ERROR"));
}

TEST(LevelTest, DiscardWritesNothing) {
  Logger logger = Logger::Discard();
  // kError is the highest level, so a logger that refuses it refuses the lower ones too.
  EXPECT_FALSE(logger.Enabled(Level::kError));
  logger.Error("nothing");  // must not crash
}

// The key decides, not the message: "second a" is held back although its text is new, while "b" is
// unaffected. Clear reports true only when it removed a key, so the second call returns false.
TEST(WarnOnceTest, OncePerKeyUntilCleared) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(sink, Level::kInfo);
  WarnOnce once;
  EXPECT_TRUE(once.Warn(logger, "a", "first a"));
  EXPECT_FALSE(once.Warn(logger, "a", "second a"));
  EXPECT_TRUE(once.Warn(logger, "b", "first b"));
  EXPECT_TRUE(once.Clear("a"));
  EXPECT_FALSE(once.Clear("a"));
  EXPECT_TRUE(once.Warn(logger, "a", "third a"));
  std::vector<std::string> got;
  for (auto& r : sink->Records()) got.push_back(r["msg"]);
  EXPECT_THAT(got, ElementsAre("first a", "first b", "third a"));
}

}  // namespace
}  // namespace stelvarin::log
