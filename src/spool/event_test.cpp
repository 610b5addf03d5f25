/*
 * Checks the event record from text to file: the parsing rules, the encoding with its predicted
 * size, and the writing of batches into a spool directory. The parsing rules are a table of lines,
 * each with the error it must give, most of them made from one valid line by swapping a single
 * member. The encoding tests compare exact text, parse it back and hold the size against the real
 * encoding. The writing tests work on real directories below a temporary one, and look at file
 * modes, links and leftovers as well as the returned status.
 */
#include "spool/event.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "base/json.h"
#include "base/strings.h"
#include "spool/test_helpers.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::spool {
namespace {

// n counts copies, not bytes: rep(k3, 200) is 200 characters but 600 bytes, which is how the table
// tells limits in characters from limits in bytes.
std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A valid line with one member replaced (or added) by the raw JSON text given.
std::string with(const std::string& key, const std::string& raw) {
  // The smallest line that passes ParseEvent: detail and labels may be missing, the other members
  // may not.
  base::Json j = base::Json::parse(R"({"v":1,"type":"web.probe","severity":"info","title":"t",)"
                                   R"("occurred_at":"2026-01-02T03:04:05Z","dedupe_key":"k"})");
  std::string out = "{";
  bool replaced = false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (out.size() > 1) out += ",";
    out += "\"" + it.key() + "\":";
    if (it.key() == key) {
      // raw goes in unchecked, so it can be broken JSON, or carry further members: for title,
      // "first","title":"" makes a line with two titles.
      out += raw;
      replaced = true;
    } else {
      out += it.value().dump();
    }
  }
  // Members the base line lacks, such as detail, labels or extra, are added at the end.
  if (!replaced) out += ",\"" + key + "\":" + raw;
  return out + "}";
}

// Adds the quotes and escapes nothing, so a case can pass JSON escapes or invalid bytes through to
// the decoder as they are.
std::string str(const std::string& s) { return "\"" + s + "\""; }

// n different labels: labels(2) is {"k0":"v","k1":"v"}. The keys must differ, since a repeated one
// would count once and the limit would not be reached.
std::string labels(int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += "\"k" + std::to_string(i) + "\":\"v\"";
  }
  return out + "}";
}

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores only.
struct ParseCase {
  const char* name;
  std::string line;
  std::string want_error;  // empty: valid; a text ending in '*' is a prefix
};

// GoogleTest finds this by its name and argument type and uses it to print a parameter. Without it
// a failure would dump the whole structure, with lines of thousands of characters.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseEventTable : public ::testing::TestWithParam<ParseCase> {};

// The body for every row: an empty want_error demands success, any other text demands failure with
// that message.
TEST_P(ParseEventTable, ValidatesEveryRule) {
  const ParseCase& c = GetParam();
  auto ev = ParseEvent(c.line);
  if (c.want_error.empty()) {
    ASSERT_TRUE(ev.has_value()) << ev.error().Text();
    return;
  }
  ASSERT_FALSE(ev.has_value());
  // back() needs a non-empty string, which the early return above makes sure of.
  if (c.want_error.back() == '*') {
    // Cuts off the asterisk and compares only that many characters, for messages whose tail comes
    // from the JSON decoder or the time parser.
    std::string prefix = c.want_error.substr(0, c.want_error.size() - 1);
    EXPECT_EQ(ev.error().Text().substr(0, prefix.size()), prefix) << ev.error().Text();
  } else {
    EXPECT_EQ(ev.error().Text(), c.want_error);
  }
}

// Pins down that the decoder refused the line, not a rule checked after it, and leaves the
// decoder's own wording open.
const std::string kBad = "not a valid event object: *";
const std::string k3 = "\xe2\x82\xac";  // one character of three bytes
// 0xff occurs nowhere in valid UTF-8. The parser replaces each such byte by one U+FFFD, so 200 of
// them are a title of exactly 200 characters.
const std::string kInvalid = "\xff";    // one byte that is not UTF-8

// Limits are tested in pairs, the last accepted value and the first refused one: 200 and 201
// characters, 32 and 33 labels, 1000 and 1001 nested arrays. VersionHuge is one more than the
// largest int64_t. LabelsDuplicateKeyCountsOnce cuts the closing brace off 32 labels and adds k0
// again, which must still count as 32. The Order cases break several rules at once and fix which
// is reported, so moving a check in ParseEvent shows up here. The function at the end takes the
// test names from the rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseEventTable,
    ::testing::Values(
        ParseCase{"Valid", with("v", "1"), ""},
        // Not an object.
        ParseCase{"NullIsEmptyEvent", "null", "unsupported v=0"}, ParseCase{"Array", "[]", kBad},
        ParseCase{"String", "\"x\"", kBad}, ParseCase{"Number", "7", kBad},
        ParseCase{"Empty", "", kBad}, ParseCase{"Truncated", R"({"v":1,"type":"web.pr)", kBad},
        ParseCase{"TrailingData", with("v", "1") + " x", kBad},
        // Version.
        ParseCase{"VersionTwo", with("v", "2"), "unsupported v=2"},
        ParseCase{"VersionMissing", R"({"type":"web.probe"})", "unsupported v=0"},
        ParseCase{"VersionNegative", with("v", "-1"), "unsupported v=-1"},
        ParseCase{"VersionText", with("v", "\"1\""), kBad},
        ParseCase{"VersionFraction", with("v", "1.5"), kBad},
        ParseCase{"VersionFloatOne", with("v", "1.0"), kBad},
        ParseCase{"VersionNullIsZero", with("v", "null"), "unsupported v=0"},
        // Type pattern.
        ParseCase{"TypeOneWord", with("type", str("web")), "invalid type \"web\""},
        ParseCase{"TypeUpper", with("type", str("Web.probe")), "invalid type \"Web.probe\""},
        ParseCase{"TypeThreeWords", with("type", str("k8s.web_edge.probe_2")), ""},
        ParseCase{"TypeTrailingDot", with("type", str("web.")), "invalid type \"web.\""},
        ParseCase{"TypeLeadingDot", with("type", str(".web.probe")), "invalid type \".web.probe\""},
        ParseCase{"TypeDoubleDot", with("type", str("web..probe")), "invalid type \"web..probe\""},
        ParseCase{"TypeDash", with("type", str("web-x.probe")), "invalid type \"web-x.probe\""},
        ParseCase{"TypeQuoted", with("type", str("a\\\"b\\n")), "invalid type \"a\\\"b\\n\""},
        ParseCase{"TypeNumber", with("type", "5"), kBad},
        // Severities.
        ParseCase{"SeverityWarning", with("severity", str("warning")), ""},
        ParseCase{"SeverityCritical", with("severity", str("critical")), ""},
        ParseCase{"SeverityUpper", with("severity", str("Info")), "invalid severity \"Info\""},
        ParseCase{"SeverityEmpty", with("severity", str("")), "invalid severity \"\""},
        // dedupe_key.
        ParseCase{"DedupeEmpty", with("dedupe_key", str("")), "dedupe_key must be 1-200 chars"},
        ParseCase{"Dedupe200", with("dedupe_key", str(rep("k", 200))), ""},
        ParseCase{"Dedupe201", with("dedupe_key", str(rep("k", 201))),
                  "dedupe_key must be 1-200 chars"},
        ParseCase{"Dedupe200Wide", with("dedupe_key", str(rep(k3, 200))), ""},
        // title: characters, not bytes; an invalid byte counts one.
        ParseCase{"TitleEmpty", with("title", str("")), "title must be 1-200 chars"},
        ParseCase{"Title200Wide", with("title", str(rep(k3, 200))), ""},
        ParseCase{"Title201Wide", with("title", str(rep(k3, 201))), "title must be 1-200 chars"},
        ParseCase{"Title200InvalidBytes", with("title", str(rep(kInvalid, 200))), ""},
        ParseCase{"Title201InvalidBytes", with("title", str(rep(kInvalid, 201))),
                  "title must be 1-200 chars"},
        ParseCase{"TitleEscapedChars", with("title", str(rep("\\u00e9", 200))), ""},
        // detail.
        ParseCase{"Detail4000", with("detail", str(rep("d", 4000))), ""},
        ParseCase{"Detail4001", with("detail", str(rep("d", 4001))),
                  "detail longer than 4000 chars"},
        ParseCase{"Detail4000Wide", with("detail", str(rep(k3, 4000))), ""},
        ParseCase{"Detail4000InvalidBytes", with("detail", str(rep(kInvalid, 4000))), ""},
        ParseCase{"Detail4001InvalidBytes", with("detail", str(rep(kInvalid, 4001))),
                  "detail longer than 4000 chars"},
        // labels.
        ParseCase{"Labels32", with("labels", labels(32)), ""},
        ParseCase{"Labels33", with("labels", labels(33)), "more than 32 labels"},
        ParseCase{"LabelsNull", with("labels", "null"), ""},
        ParseCase{"LabelValueNumber", with("labels", R"({"a":1})"), kBad},
        ParseCase{"LabelValueNull", with("labels", R"({"a":null})"), ""},
        ParseCase{"LabelsArray", with("labels", "[]"), kBad},
        ParseCase{"LabelsDuplicateKeyCountsOnce",
                  with("labels", labels(32).substr(0, labels(32).size() - 1) + ",\"k0\":\"w\"}"),
                  ""},
        // occurred_at.
        ParseCase{"TimeZ", with("occurred_at", str("2026-01-02T03:04:05Z")), ""},
        ParseCase{"TimeOffset", with("occurred_at", str("2026-01-02T03:04:05+05:45")), ""},
        ParseCase{"TimeFraction", with("occurred_at", str("2026-01-02T03:04:05.123-01:00")), ""},
        ParseCase{"TimeBlank", with("occurred_at", str("2026-01-02 03:04:05Z")),
                  "occurred_at is not RFC3339: *"},
        ParseCase{"TimeNoZone", with("occurred_at", str("2026-01-02T03:04:05")),
                  "occurred_at is not RFC3339: *"},
        ParseCase{"TimeEmpty", with("occurred_at", str("")), "occurred_at is not RFC3339: *"},
        // Unknown, differently cased and repeated members.
        ParseCase{"UnknownMembersIgnored",
                  with("extra", R"({"a":[1,2.5,{"b":null,"c":[true]}],"d":"x"})"), ""},
        ParseCase{"UnknownArrayIgnored", with("x", R"([[],{},"s",null])"), ""},
        ParseCase{"KeysIgnoreCase",
                  R"({"V":1,"TYPE":"web.probe","Severity":"info","Title":"t",)"
                  R"("Occurred_At":"2026-01-02T03:04:05Z","DEDUPE_KEY":"k"})",
                  ""},
        ParseCase{"DuplicateLastWins", with("title", R"("" ,"title":"second")"), ""},
        ParseCase{"DuplicateLastWinsInvalid", with("title", R"("first","title":"")"),
                  "title must be 1-200 chars"},
        // JSON syntax as the decoder must take it.
        ParseCase{"SpacesAround", " \t" + with("v", " 1 ") + " \r\n", ""},
        ParseCase{"EscapesInKeysAndValues",
                  R"({"\u0076":1,"type":"web.probe","severity":"info","title":"a\/\"\\\b\f\n\r\t",)"
                  R"("occurred_at":"2026-01-02T03:04:05Z","dedupe_key":"\ud83d\ude00\ud800x"})",
                  ""},
        ParseCase{"ControlCharacterInString", with("title", "\"a\tb\""), kBad},
        ParseCase{"BadEscape", with("title", R"("a\x")"), kBad},
        ParseCase{"ShortUnicodeEscape", with("title", R"("\u12")"), kBad},
        ParseCase{"UnterminatedString", R"({"v":1,"title":"abc)", kBad},
        ParseCase{"TrailingComma", R"({"v":1,})", kBad},
        ParseCase{"MissingColon", R"({"v" 1})", kBad},
        ParseCase{"MissingComma", R"({"v":1 "type":"a.b"})", kBad},
        ParseCase{"BareKey", R"({v:1})", kBad}, ParseCase{"LeadingZero", with("extra", "01"), kBad},
        ParseCase{"BareMinus", with("extra", "-"), kBad},
        ParseCase{"FractionWithoutDigits", with("extra", "1."), kBad},
        ParseCase{"ExponentWithoutDigits", with("extra", "1e+"), kBad},
        ParseCase{"NumbersInUnknown", with("extra", "[-0,0.5,1e10,-2E-3,123456789012345678901234]"),
                  ""},
        ParseCase{"BadLiteral", with("extra", "nul"), kBad},
        ParseCase{"BadLiteralTrue", with("extra", "trUe"), kBad},
        ParseCase{"UnclosedArray", with("extra", "[1,2"), kBad},
        ParseCase{"ArrayTrailingComma", with("extra", "[1,]"), kBad},
        ParseCase{"ObjectInArrayBadKey", with("extra", "[{1:2}]"), kBad},
        ParseCase{"DeepNestingRefused", with("extra", rep("[", 1001) + rep("]", 1001)), kBad},
        ParseCase{"NestingAtTheLimit", with("extra", rep("[", 1000) + rep("]", 1000)), ""},
        ParseCase{"VersionHuge", with("v", "9223372036854775808"), kBad},
        ParseCase{"VersionExponent", with("v", "1e0"), kBad},
        ParseCase{"TwoDocuments", with("v", "1") + with("v", "1"), kBad},
        // The first failing rule is the one reported.
        ParseCase{"OrderVersionFirst", R"({"v":2,"type":"x","severity":"bad"})", "unsupported v=2"},
        ParseCase{"OrderTypeBeforeSeverity", R"({"v":1,"type":"x","severity":"bad"})",
                  "invalid type \"x\""},
        ParseCase{"OrderDedupeBeforeTitle",
                  R"({"v":1,"type":"a.b","severity":"info","title":"","dedupe_key":""})",
                  "dedupe_key must be 1-200 chars"},
        ParseCase{"OrderLabelsBeforeTime",
                  R"({"v":1,"type":"a.b","severity":"info","title":"t","dedupe_key":"k",)"
                  R"("occurred_at":"x","labels":)" +
                      labels(33) + "}",
                  "more than 32 labels"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// The table only sees whether a line passes; this looks at what ends up in the record when title
// and labels are repeated and an unknown member follows.
TEST(ParseEvent, KeepsTheDecodedValues) {
  auto ev = ParseEvent(R"({"v":1,"type":"web.probe","severity":"critical","title":"first",)"
                       R"("title":"second","detail":"d","occurred_at":"2026-01-02T03:04:05Z",)"
                       R"("dedupe_key":"k","labels":{"a":"1"},"labels":{"b":"2","c":null},)"
                       R"("extra":1})");
  ASSERT_TRUE(ev.has_value()) << ev.error().Text();
  EXPECT_EQ(ev->Title, "second");
  EXPECT_EQ(ev->Detail, "d");
  EXPECT_EQ(ev->Severity, "critical");
  // The second labels object replaces the first instead of being merged with it, so "a" is gone,
  // and the null value is kept as an empty label.
  std::map<std::string, std::string> want{{"b", "2"}, {"c", ""}};
  EXPECT_EQ(ev->Labels, want);
}

TEST(ParseEvent, DecodesEscapes) {
  auto ev = ParseEvent(
      R"({"v":1,"type":"web.probe","severity":"info","title":"a\/\"\\\u00e9\ud83d\ude00\udc00",)"
      R"("occurred_at":"2026-01-02T03:04:05Z","dedupe_key":"k"})");
  ASSERT_TRUE(ev.has_value()) << ev.error().Text();
  EXPECT_EQ(ev->Title, "a/\"\\\xc3\xa9\xf0\x9f\x98\x80\xEF\xBF\xBD");
}

// Two invalid bytes in a row must give two replacement characters, not one for the pair, as the
// length limits count each byte.
TEST(ParseEvent, InvalidBytesBecomeReplacementCharacters) {
  auto ev = ParseEvent(with("title", "\"a\xff\xfe\""));
  ASSERT_TRUE(ev.has_value()) << ev.error().Text();
  EXPECT_EQ(ev->Title, "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(EncodeEvent, WritesKeysInFieldOrderAndLeavesOutEmptyOnes) {
  Event e = testing::MakeEvent(1);
  // With Detail empty as well, neither key may appear in the text, not even with an empty value.
  e.Labels.clear();
  EXPECT_EQ(EncodeEvent(e),
            R"({"v":1,"type":"ssh.login_failed","severity":"warning","title":"failed login 1",)"
            R"("occurred_at":"2026-03-04T05:06:07Z","dedupe_key":"key-1"})");
  e.Detail = "why";
  // Given as z before a on purpose: Labels is a std::map, so they are written in key order, a
  // first.
  e.Labels = {{"z", "1"}, {"a", "2"}};
  EXPECT_EQ(EncodeEvent(e),
            R"({"v":1,"type":"ssh.login_failed","severity":"warning","title":"failed login 1",)"
            R"("detail":"why","occurred_at":"2026-03-04T05:06:07Z","dedupe_key":"key-1",)"
            R"("labels":{"a":"2","z":"1"}})");
  auto back = ParseEvent(EncodeEvent(e));
  ASSERT_TRUE(back.has_value());
  // Compares all fields through the defaulted operator==, so a field added to Event but not to the
  // encoder or decoder fails here once MakeEvent or this test gives it a value of its own.
  EXPECT_EQ(*back, e);
}

// EncodedSize adds up lengths without building the text, so each kind of character and each
// optional member needs a case that holds it against the real encoding.
TEST(EncodedSize, MatchesTheEncoding) {
  std::vector<Event> cases;
  Event e = testing::MakeEvent(1);
  cases.push_back(e);
  e.Labels.clear();
  cases.push_back(e);
  // Six characters with the sign; a size that assumed a one-digit version would be wrong here.
  e.V = -12345;
  // Covers each branch of the size count. The quote, the backslash and the five control characters
  // with short escapes take two bytes each, \x01 and \x1f take six each, and \x7f and the UTF-8
  // bytes count as they are. With the two quotes around it, this title of 21 bytes takes 40.
  e.Title = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f") + "\xe2\x82\xac\xf0\x9f\x98\x80";
  // Some encoders escape <, & and U+2028; this one must leave them alone, and the size counts them
  // unescaped.
  e.Detail = "detail <&> \u2028";
  cases.push_back(e);
  // Three labels need three colons and two commas, the 3 * 2 - 1 = 5 in EncodedSize. Keys are
  // escaped like values, and an empty key or value still costs its two quotes.
  e.Labels = {{"a\"", "\n"}, {"", ""}, {"k", "v"}};
  cases.push_back(e);
  // Takes the other way through EncodedSize: the invalid bytes make the sum unusable, and the size
  // comes from encoding the event.
  e.DedupeKey = "bad \xff\xfe utf-8 \xe2\x82";  // replaced when encoded
  cases.push_back(e);
  for (const auto& c : cases) EXPECT_EQ(EncodedSize(c), EncodeEvent(c).size()) << EncodeEvent(c);
}

// Gives each test its own temporary directory with nothing in it yet, so the spool and its parent
// have to be created by the code under test.
class WriteEventsTest : public ::testing::Test {
 protected:
  // Must be declared before spool_, whose initialiser uses it: members are initialised in the
  // order of their declaration.
  stelvarin::testing::TempDir tmp_;
  // Two levels deep, so that a missing "var" proves that not even the parent of the spool was
  // created.
  std::string spool_ = tmp_.Path("var/spool");
  std::string file(const std::string& name) { return spool_ + "/events/" + name; }
};

TEST_F(WriteEventsTest, EmptyBatchTouchesNothing) {
  ASSERT_TRUE(WriteEvents(spool_, "agent-auth-1", {}).has_value());
  struct stat st;
  // lstat fails when there is no such entry. Unlike stat, it would also notice a dangling link.
  EXPECT_NE(::lstat(tmp_.Path("var").c_str(), &st), 0);
}

TEST_F(WriteEventsTest, OneInvalidEventRejectsTheBatchBeforeAnythingIsCreated) {
  std::vector<Event> batch{testing::MakeEvent(0), testing::MakeEvent(1), testing::MakeEvent(2)};
  // The bad event stands between two good ones: the first must not be written although it has
  // already passed its check.
  batch[1].Severity = "urgent";
  auto st = WriteEvents(spool_, "agent-auth-1", batch);
  ASSERT_FALSE(st.has_value());
  // The number is the event's index in the batch, counted from 0.
  EXPECT_EQ(st.error().Text(), "event 1: invalid severity \"urgent\"");
  struct stat s;
  EXPECT_NE(::lstat(tmp_.Path("var").c_str(), &s), 0);

  batch[1] = testing::MakeEvent(1);
  // Now the last event is the bad one, so both events before it are encoded and checked before the
  // batch is refused.
  batch[2].V = 3;
  EXPECT_EQ(WriteEvents(spool_, "x", batch).error().Text(), "event 2: unsupported v=3");
}

TEST_F(WriteEventsTest, WritesOneLinePerEventIntoPrivateDirectories) {
  std::vector<Event> batch{testing::MakeEvent(0), testing::MakeEvent(1)};
  ASSERT_TRUE(WriteEvents(spool_, "edge-exposure-17", batch).has_value());
  EXPECT_EQ(stelvarin::testing::ReadFileOrEmpty(file("edge-exposure-17.jsonl")),
            testing::Lines(0, 2));
  struct stat st;
  ASSERT_EQ(::stat(spool_.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those
  // would fail the test too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((spool_ + "/events").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(file("edge-exposure-17.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only the finished file is in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(spool_ + "/events"),
                          std::filesystem::directory_iterator()),
            1);
}

// The second batch is the shorter one, so a leftover line of the first would show if the file were
// added to or only partly overwritten.
TEST_F(WriteEventsTest, SecondBatchUnderTheSameNameReplacesTheFirst) {
  ASSERT_TRUE(WriteEvents(spool_, "a", {testing::MakeEvent(0), testing::MakeEvent(1)}));
  ASSERT_TRUE(WriteEvents(spool_, "a", {testing::MakeEvent(5)}));
  EXPECT_EQ(stelvarin::testing::ReadFileOrEmpty(file("a.jsonl")), testing::Lines(5, 6));
}

TEST_F(WriteEventsTest, PlantedLinksDoNotRedirectTheWrite) {
  // The first write is there to create the events directory, so that the links can be planted in
  // it.
  ASSERT_TRUE(WriteEvents(spool_, "first", {testing::MakeEvent(0)}));
  std::string victim = tmp_.WriteFile("victim", "keep\n");
  // Links at the temporary name a naive writer would use and at the target itself.
  ASSERT_EQ(::symlink(victim.c_str(), file("a.jsonl.tmp").c_str()), 0);
  // Replacing the file has to replace this link itself. Opening the name for writing would follow
  // it and overwrite the victim.
  ASSERT_EQ(::symlink(victim.c_str(), file("a.jsonl").c_str()), 0);
  ASSERT_TRUE(WriteEvents(spool_, "a", {testing::MakeEvent(1)}));
  EXPECT_EQ(stelvarin::testing::ReadFileOrEmpty(victim), "keep\n");
  struct stat st;
  // lstat looks at the entry itself; with stat a link to the victim, itself a regular file, would
  // pass the next check.
  ASSERT_EQ(::lstat(file("a.jsonl").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(stelvarin::testing::ReadFileOrEmpty(file("a.jsonl")), testing::Lines(1, 2));
}

// Every entry below root as "relative path:type", links not followed.
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // symlink_status reports a link as a link, so one put in place of a directory changes the
    // list, and a dangling one is no error.
    auto type = e.symlink_status().type();
    out.push_back(std::filesystem::relative(e.path(), root).string() + ":" +
                  std::to_string(static_cast<int>(type)));
  }
  // Directory iteration has no fixed order; sorting makes two lists of the same tree compare
  // equal.
  std::sort(out.begin(), out.end());
  return out;
}

// Each case builds one spool layout that must be refused, and checks both the exact message and
// that the tree is the same afterwards.
TEST_F(WriteEventsTest, SpoolThatTheReaderWouldRefuseIsNotWritten) {
  // Giving a directory to another user takes root, so those cases can only be set up then.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool needs_root;
    // Prepares <dir>/var/spool below a fresh directory; returns the expected error text.
    std::function<std::string(const std::string& dir, const std::string& spool)> setup;
  };
  auto mk = [](const std::string& p, mode_t mode) {
    EXPECT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    // mkdir's mode is cut down by the umask, commonly 022, which would turn 0770 into 0750 and
    // remove the very bit a case is about. chmod sets the mode exactly.
    EXPECT_EQ(::chmod(p.c_str(), mode), 0) << p;
  };
  const Case cases[] = {
      {"linked spool directory", false,
       [&](const std::string& dir, const std::string& spool) {
         mk(dir + "/real", 0700);
         mk(dir + "/real/events", 0700);
         // The target is a directory that would pass every check itself, so the link alone must be
         // the reason for the refusal.
         EXPECT_EQ(::symlink((dir + "/real").c_str(), spool.c_str()), 0);
         return "spool path is not a plain directory: " + spool;
       }},
      {"linked events directory", false,
       [&](const std::string& dir, const std::string& spool) {
         mk(spool, 0700);
         mk(dir + "/real", 0700);
         EXPECT_EQ(::symlink((dir + "/real").c_str(), (spool + "/events").c_str()), 0);
         return "spool path is not a plain directory: " + spool + "/events";
       }},
      {"dangling link as events directory", false,
       [&](const std::string& dir, const std::string& spool) {
         mk(spool, 0700);
         // The name is taken although its target does not exist. It must be refused as a link, and
         // the tree comparison below shows that nowhere was not created through it.
         EXPECT_EQ(::symlink((dir + "/nowhere").c_str(), (spool + "/events").c_str()), 0);
         return "spool path is not a plain directory: " + spool + "/events";
       }},
      {"group-writable spool directory", false,
       [&](const std::string&, const std::string& spool) {
         // Only the spool directory is at fault; its events directory is in order, so the message
         // must name the outer one.
         mk(spool, 0770);
         mk(spool + "/events", 0700);
         return "spool directory is not trusted: " + spool + ": group/world writable (0770)";
       }},
      {"world-writable events directory", false,
       [&](const std::string&, const std::string& spool) {
         mk(spool, 0700);
         // 0703 gives others write permission but not the group, so a check of the group bit alone
         // would let it through.
         mk(spool + "/events", 0703);
         return "spool directory is not trusted: " + spool + "/events: group/world writable (0703)";
       }},
      {"foreign spool directory", true,
       [&](const std::string&, const std::string& spool) {
         mk(spool, 0700);
         mk(spool + "/events", 0700);
         // Any uid but 0 would do. The case runs as root only, which is why the message says "want
         // 0".
         EXPECT_EQ(::chown(spool.c_str(), 65534, 65534), 0);
         return "spool directory is not trusted: " + spool + ": owned by uid 65534, want 0";
       }},
      {"foreign events directory", true,
       [&](const std::string&, const std::string& spool) {
         mk(spool, 0700);
         mk(spool + "/events", 0700);
         // The spool directory itself passes, so this reaches the second check, the one on events.
         EXPECT_EQ(::chown((spool + "/events").c_str(), 65534, 65534), 0);
         return "spool directory is not trusted: " + spool + "/events: owned by uid 65534, want 0";
       }},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.name);
    stelvarin::testing::TempDir dir;
    // The setups make the spool with a single mkdir, which needs its parent to be there.
    ASSERT_EQ(::mkdir(dir.Path("var").c_str(), 0700), 0);
    const std::string spool = dir.Path("var/spool");
    const std::string want = c.setup(dir.path(), spool);
    // Taken after the setup, so that the comparison sees only what WriteEvents itself did.
    const auto before = tree(dir.path());
    auto st = WriteEvents(spool, "agent-auth-1", {testing::MakeEvent(0)});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), want);
    EXPECT_EQ(tree(dir.path()), before) << "something was written";
  }
  // Placed after the loop: the cases that need no root have run by now, and the skip only reports
  // that the others were left out.
  if (!root) GTEST_SKIP() << "the cases with a foreign owner need root";
}

TEST_F(WriteEventsTest, NameIsOneEntryTheReaderLists) {
  // The empty name would give the hidden file ".jsonl", "../x" and "a/b" lead out of or below the
  // events directory, and ".hidden" starts with a dot.
  for (const char* name : {"", "../x", "a/b", ".hidden"}) {
    auto st = WriteEvents(spool_, name, {testing::MakeEvent(0)});
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_EQ(st.error().Text(), "invalid events file name " + base::Quote(name));
  }
  struct stat s;
  // The name is checked before any directory is opened or made, so a refused name leaves no trace.
  EXPECT_NE(::lstat(tmp_.Path("var").c_str(), &s), 0);
}

TEST_F(WriteEventsTest, DirectoryCreationFailureIsReturned) {
  // The plain file stands where the spool's parent directory belongs, so opening that parent fails
  // and so does the attempt to create it.
  tmp_.WriteFile("var", "a file where the directory should be");
  auto st = WriteEvents(spool_, "a", {testing::MakeEvent(0)});
  ASSERT_FALSE(st.has_value());
  // Looks for the failing operation only, as the rest of the text holds the temporary path and the
  // system's wording.
  EXPECT_NE(st.error().Text().find("mkdir"), std::string::npos) << st.error().Text();
}

}  // namespace
}  // namespace stelvarin::spool
