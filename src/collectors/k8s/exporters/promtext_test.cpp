#include "collectors/k8s/exporters/promtext.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace stelvarin::collectors::k8s {
namespace {

// Hands out its data in pieces of a fixed size, as a network body arrives.
class pieceSource final : public http::byteSource {
 public:
  pieceSource(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min({n, piece_, data_.size()});
    std::memcpy(buf, data_.data(), take);
    data_.remove_prefix(take);
    return take;
  }

 private:
  std::string_view data_;
  size_t piece_;
};

// Gives its data, then an error.
class failingSource final : public http::byteSource {
 public:
  explicit failingSource(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (data_.empty()) return base::Fail("connection reset");
    size_t take = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), take);
    data_.erase(0, take);
    return take;
  }

 private:
  std::string data_;
};

const wantedSet kWant = {{"up", true}, {"m", true}, {"m_bucket", true}, {"off", false}};

base::Result<std::vector<promSample>> parse(std::string_view text, size_t piece = 1 << 20,
                                            promReadStats* stats = nullptr) {
  pieceSource src(text, piece);
  return parsePromText(src, kWant, stats);
}

TEST(PromValue, ParsesOnlyWholeNumbersOfTheExpositionFormat) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* text;
    std::optional<double> want;
  };
  const Row rows[] = {
      {"1", 1},
      {"-1", -1},
      {"+1.5", 1.5},
      {".5", 0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"1E-3", 0.001},
      {"-2.5e+2", -250},
      {"00012", 12},
      {"+Inf", inf},
      {"-inf", -inf},
      {"Infinity", inf},
      {"-INFINITY", -inf},
      {"0x1p4", 16},
      {"0X1.8P1", 3},
      {"-0x.8p1", -1},
      {"1e-400", 0},  // underflow is no error
      {"-1e-400", -0.0},
      {"4.9e-324", 4.9e-324},  // the smallest subnormal
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1e400", std::nullopt},  // beyond a double
      {"-1e400", std::nullopt},
      {"0x1p2000", std::nullopt},
      {"nan(1)", std::nullopt},
      {"0x1A", std::nullopt},  // hexadecimal without its binary exponent
      {"0x", std::nullopt},
      {"0xp1", std::nullopt},
      {"0x1p", std::nullopt},
      {"0x1p1.5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1_000", std::nullopt},
      {"1.2.3", std::nullopt},
      {"--1", std::nullopt},
      {"inf1", std::nullopt},
      {"infin", std::nullopt},
      {"1 ", std::nullopt},
      {"1,5", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = parsePromValue(r.text);
    ASSERT_EQ(got.has_value(), r.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *r.want);
      EXPECT_EQ(std::signbit(*got), std::signbit(*r.want));
    }
  }
  for (const char* nan : {"NaN", "nan", "NAN", "+NaN", "-nan"}) {
    auto got = parsePromValue(nan);
    ASSERT_TRUE(got.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
}

TEST(PromLabels, FollowTheEscapesAndStopAtTheFirstMalformedPair) {
  struct Row {
    const char* text;
    promLabels want;
  };
  const Row rows[] = {
      {R"(a="1",b="2")", {{"a", "1"}, {"b", "2"}}},
      {R"(a="1",)", {{"a", "1"}}},   // a comma after the last pair
      {R"( a = "1" , b="2" )", {}},  // a space before the quote ends the parse
      {R"(a="1", b= "2")", {{"a", "1"}}},
      {R"(a="x\"y")", {{"a", "x\"y"}}},
      {R"(a="x\\y")", {{"a", "x\\y"}}},
      {R"(a="x\ny")", {{"a", "x\ny"}}},
      {R"(a="x\ty")", {{"a", "xty"}}},  // any other escape gives the byte alone
      {R"(a="}")", {{"a", "}"}}},
      {R"(a="1",a="2")", {{"a", "2"}}},    // a repeated name replaces the earlier one
      {R"(a="1",b="open)", {{"a", "1"}}},  // no closing quote: the pair is dropped
      {R"(a="1",b="x\)", {{"a", "1"}}},    // a trailing lone backslash, still open
      {R"(a="1",b)", {{"a", "1"}}},
      {R"(a=)", {}},
      {R"(="v")", {{"", "v"}}},  // the name is not validated
      {R"(a="")", {{"a", ""}}},
      {"", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(parsePromLabels(r.text), r.want);
  }
}

TEST(PromText, KeepsWantedSamplesOfWellFormedLinesInOrder) {
  const std::string text =
      "# HELP m A metric\\nwith an escaped line break.\n"
      "# TYPE m histogram\n"
      "m 1\n"
      "m{a=\"x\"} 2 1700000000000\n"  // a timestamp is ignored
      "m {a=\"x\"} 3\n"               // a space before the brace: no value
      "m{a=\"}\",b=\"q\\\"q\"} 4\n"   // a brace inside quotes, an escaped quote
      "m{a=\"open} 5\n"               // no closing quote: no closing brace
      "m_bucket{le=\"+Inf\"} 6\r\n"   // CRLF
      "m_sum 7\n"                     // not wanted: a name of its own
      "   up   8   \n"                // trimmed
      "up\n"                          // a name only
      "up{a=\"1\"}\n"                 // a label block but no value
      "{a=\"1\"} 9\n"                 // no name
      "off 10\n"                      // present with the flag off
      "other 11\n"
      "up 1e400\n"  // too large
      "up NaN\n"
      "m 12\n"  // duplicates stay
      "\n"
      "m 13";  // the last line has no line feed
  for (size_t piece : {size_t{1}, size_t{3}, size_t{64}, size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    promReadStats stats;
    auto got = parse(text, piece, &stats);
    ASSERT_TRUE(got) << got.error().Text();
    // The wanted lines without a usable shape or value: the brace after a space, the open
    // quote, the name alone, the block without a value and the value too large.
    EXPECT_EQ(stats.unusable, 5);
    ASSERT_EQ(got->size(), 8u);
    const auto& s = *got;
    EXPECT_EQ(s[0], (promSample{"m", {}, 1}));
    EXPECT_EQ(s[1], (promSample{"m", {{"a", "x"}}, 2}));
    EXPECT_EQ(s[2], (promSample{"m", {{"a", "}"}, {"b", "q\"q"}}, 4}));
    EXPECT_EQ(s[3], (promSample{"m_bucket", {{"le", "+Inf"}}, 6}));
    EXPECT_EQ(s[4], (promSample{"up", {}, 8}));
    EXPECT_EQ(s[5].Name, "up");
    EXPECT_TRUE(std::isnan(s[5].Value));
    EXPECT_EQ(s[6], (promSample{"m", {}, 12}));
    EXPECT_EQ(s[7], (promSample{"m", {}, 13}));
  }
}

TEST(PromText, SplitsLinesIntoNameLabelsAndRest) {
  auto p = splitPromLine(R"(m{a="b\"}"} 1 2)");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.name, "m");
  EXPECT_EQ(p.labels, R"(a="b\"}")");
  EXPECT_EQ(p.rest, " 1 2");
  p = splitPromLine("m\t1");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.name, "m");
  EXPECT_EQ(p.labels, "");
  EXPECT_EQ(p.rest, "\t1");
  EXPECT_FALSE(splitPromLine("m").ok);
  EXPECT_FALSE(splitPromLine(" m 1").ok);
  EXPECT_FALSE(splitPromLine(R"(m{a="1" 2)").ok);
}

TEST(PromText, AnEmptyExpositionGivesAnEmptyList) {
  auto got = parse("# only comments\n\n# TYPE x gauge\nother 1\n");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(PromText, TwentyThousandWantedSamplesPassAndOneMoreFails) {
  auto build = [](size_t wanted) {
    std::string text;
    text.reserve(3 << 20);
    for (size_t i = 0; i < 100000; ++i) {
      text += "unwanted_family{path=\"/a\",code=\"200\"} 1\n";
      if (i % 4 == 0 && i / 4 < wanted) text += "up{i=\"" + std::to_string(i) + "\"} 1\n";
    }
    // Malformed and unparseable wanted lines do not count.
    text += "up{a=\"1\"} x\nup\n";
    return text;
  };
  auto ok = parse(build(20000), 4096);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->size(), 20000u);
  auto over = parse(build(20001), 4096);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "more than 20000 wanted samples");
}

// A wanted line whose label block holds n pairs "l0"="v0" to "l<n-1>"="v<n-1>" and then tail.
std::string labelledLine(size_t n, std::string_view tail = "") {
  std::string line = "up{";
  for (size_t i = 0; i < n; ++i) {
    line += "l" + std::to_string(i) + "=\"v" + std::to_string(i) + "\",";
  }
  line += tail;
  return line + "} 1\n";
}

TEST(PromText, SixtyFourLabelPairsAreKeptAndALineWithMoreIsSkipped) {
  struct Row {
    const char* name;
    std::string line;
    size_t kept;  // pairs of the kept sample; 0: the line is skipped
  };
  const Row rows[] = {
      {"64 pairs", labelledLine(64), 64},
      {"65 pairs", labelledLine(65), 0},
      // Pairs are counted as written: a repeated name still counts.
      {"65 pairs, one name twice", labelledLine(64, R"(l0="again")"), 0},
      {"50,000 pairs", labelledLine(50000), 0},
      // What follows a malformed pair is not read, so it is no pair.
      {"64 pairs, then a malformed one", labelledLine(64, R"(x= "y",z="w")"), 64},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    promReadStats stats;
    auto got = parse("up 1\n" + r.line + "up 2\n", 4096, &stats);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), r.kept > 0 ? 3u : 2u);
    EXPECT_EQ(got->back().Value, 2);  // the lines after it are read
    EXPECT_EQ(stats.unusable, r.kept > 0 ? 0 : 1);
    if (r.kept > 0) {
      EXPECT_EQ((*got)[1].Labels.size(), r.kept);
      EXPECT_EQ((*got)[1].Labels.at("l63"), "v63");
    }
  }
}

TEST(PromText, SixteenMebibytesOfKeptLabelTextPassAndOneByteMoreFails) {
  // 32 samples of one label "v" with 524,287 bytes of value: 16 MiB of names and values. Lines
  // of unwanted and unusable samples keep nothing, however large their labels.
  std::string text;
  const std::string value(524287, 'x');
  for (int i = 0; i < 32; ++i) {
    text += fmt::format("up{{v=\"{}\"}} 1\n", value);
    if (i == 0) text += fmt::format("other{{v=\"{0}\"}} 1\nup{{v=\"{0}\"}} x\n", value);
  }
  auto at_limit = parse(text, 65536);
  ASSERT_TRUE(at_limit) << at_limit.error().Text();
  EXPECT_EQ(at_limit->size(), 32u);
  // One sample more, of a label with an empty value: one byte over.
  auto over = parse(text + "up{v=\"\"} 1\n", 65536);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "exporter answer keeps more than 16777216 bytes of labels");
  // Without that sample's label the same line keeps nothing more.
  auto under = parse(text + "up 1\n", 65536);
  ASSERT_TRUE(under) << under.error().Text();
  EXPECT_EQ(under->size(), 33u);
}

TEST(PromText, ALineOfOneMebibyteWithItsLineFeedIsTheLongestRead) {
  // A wanted line of exactly n bytes before its line feed.
  auto line = [](size_t n) {
    std::string head = "up{pad=\"";
    std::string tail = "\"} 7";
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  };
  for (size_t piece : {size_t{4096}, size_t{1} << 20, size_t{3} << 20}) {
    SCOPED_TRACE(piece);
    const std::string fits = "up 1\n" + line(1048575) + "\nup 2\n";
    auto got = parse(fits, piece);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[1].Value, 7);
    EXPECT_EQ((*got)[1].Labels.at("pad").size(), 1048575u - 12);

    // The carriage return counts toward the line.
    const std::string crlf = line(1048574) + "\r\n";
    EXPECT_TRUE(parse(crlf, piece));

    for (const std::string& text : {line(1048576) + "\nup 2\n", line(1048576),
                                    "# " + std::string(2 << 20, 'c') + "\nup 1\n"}) {
      auto over = parse(text, piece);
      ASSERT_FALSE(over);
      EXPECT_EQ(over.error().Text(), "line longer than 1048576 bytes");
    }
  }
  // A last line without its line feed may fill the buffer but one byte.
  EXPECT_TRUE(parse(line(1048575)));
}

TEST(PromText, AReadErrorEndsTheParseWithoutSamples) {
  failingSource src("up 1\nup 2\n");
  auto got = parsePromText(src, kWant);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "connection reset");
}

}  // namespace
}  // namespace stelvarin::collectors::k8s
