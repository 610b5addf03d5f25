/*
 * Pins down how JSON text is read: the bounds on nesting and trailing bytes, the handling of
 * repeated members, and the lookups on a finished document. The bounds are tried on a whole
 * document, through a streaming reader, and on a list handed out element by element beside an
 * outline of the rest. The whole-document reader serves as the yardstick: it is compared with the
 * library's own parser, and the list reader's errors are compared with its errors.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace stelvarin::base {
namespace {

// Gives depth openers and then as many closers, so nested(2) is [[]] and the innermost pair is
// empty.
std::string nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(ParseJson, NestingIsBoundedBeforeAnythingRecurses) {
  auto ok = ParseJson(nested(kMaxJsonDepth));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(Dump(*ok).size(), 2 * kMaxJsonDepth);

  auto deep = ParseJson(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Text(), "invalid JSON: nested deeper than 256 levels");

  // Objects count as well as arrays, mixed in any order.
  std::string objects;
  // Even levels open an object and odd ones an array, which makes kMaxJsonDepth levels in all; the
  // 1 at the core adds none.
  for (size_t i = 0; i < kMaxJsonDepth; ++i) objects += i % 2 ? "[" : "{\"k\":";
  objects += "1";
  // The condition is tested before the decrement, so the body sees kMaxJsonDepth - 1 down to 0 and
  // gives each level the closer that matches its opener.
  for (size_t i = kMaxJsonDepth; i-- > 0;) objects += i % 2 ? "]" : "}";
  EXPECT_TRUE(ParseJson(objects).has_value());
  EXPECT_FALSE(ParseJson("[" + objects + "]").has_value());

  // The document that once crashed the encoder: some 131,000 levels in 262,006 bytes.
  std::string bomb = "{\"a\":" + nested(131000) + "}";
  EXPECT_FALSE(ParseJson(bomb).has_value());
  // A caller may ask for a tighter bound.
  EXPECT_FALSE(ParseJson("[[1]]", 1).has_value());
  EXPECT_TRUE(ParseJson("[[1]]", 2).has_value());
}

TEST(ParseJson, NothingButWhiteSpaceMayFollowTheDocument) {
  // The length is given where a text holds a NUL, since a string built from the literal alone
  // would end there and the case would test only the part before it.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {" {\"a\":1} \n\t", true},
      {"{\"a\":1} x", false},
      {std::string("{\"a\":1}\0garbage", 15), false},
      {std::string("{\"a\":1}\0", 8), false},
      {std::string("\0", 1), false},
      {std::string("[\"a\0b\"]", 7), false},
      {"", false},
      {"{\"a\":1}{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseJson(c.text).has_value(), c.ok) << ::testing::PrintToString(c.text);
  }
  // The NUL lies at offset 2, and the error counts bytes from 1.
  EXPECT_EQ(ParseJson(std::string("{}\0x", 4)).error().Text(),
            "invalid JSON: syntax error at byte 3");
}

TEST(ParseJson, BuildsTheSameDocumentAsTheLibrary) {
  const std::string text =
      R"({"b":[1,-2,18446744073709551615,1.5e3,"s\u00e9",true,null,{}],"a":{"x":[]},"b":0})";
  auto doc = ParseJson(text);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, Json::parse(text));
  // A repeated member replaces the earlier value in its first place.
  EXPECT_EQ(Dump(*doc), R"({"b":0,"a":{"x":[]}})");
  // 1e400 is beyond the range of a double and is refused instead of becoming infinity.
  EXPECT_FALSE(ParseJson("[1e400]").has_value());
}

// Large objects take their members unchecked and resolve repeated keys at their end; the result
// is the same as for small ones.
TEST(ParseJson, RepeatedKeysOfLargeObjects) {
  std::string text = "{";
  Json want = Json::object();
  // Keys k0 to k49 come twice: k0 is written with 0 and again with 150, while k149 comes once with
  // 149. With inner that leaves 150 + 1 = 151 members.
  for (int i = 0; i < 200; ++i) {
    std::string key = "k" + std::to_string(i % 150);
    if (i > 0) text += ",";
    text += "\"" + key + "\":" + std::to_string(i);
    want[key] = i;
  }
  text += ",\"inner\":{";
  for (int i = 0; i < 100; ++i)
    text += std::string(i > 0 ? "," : "") + "\"a" + std::to_string(i) + "\":[]";
  text += "}}";
  want["inner"] = Json::object();
  for (int i = 0; i < 100; ++i) want["inner"]["a" + std::to_string(i)] = Json::array();
  auto doc = ParseJson(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  EXPECT_EQ(Dump(*doc), Dump(want));
  EXPECT_EQ(doc->size(), 151u);
  EXPECT_EQ((*doc)["k0"], 150);
  EXPECT_EQ((*doc)["k149"], 149);
  EXPECT_EQ(doc->begin().key(), "k0");
}

// Counts what a streaming reader sees and can end the parse itself.
struct CountingSax {
  int values = 0;
  // values is raised before it is compared, so it is at least 1 and -1 never matches.
  int stop_after = -1;
  bool value() { return ++values != stop_after; }
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(); }
  bool string(Json::string_t&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  // Keys and brackets go on without being counted, so values holds scalars only.
  bool key(Json::string_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

TEST(ParseJsonSax, StreamingReadersGetTheSameBounds) {
  CountingSax sax;
  EXPECT_TRUE(ParseJsonSax(R"({"a":[1,2,"x"],"b":null})", sax).has_value());
  EXPECT_EQ(sax.values, 4);

  CountingSax deep;
  auto st = ParseJsonSax("[" + nested(kMaxJsonDepth) + "]", deep);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "invalid JSON: nested deeper than 256 levels");

  CountingSax nul;
  EXPECT_FALSE(ParseJsonSax(std::string("[1]\0[2]", 7), nul).has_value());
  // Not even the 1 before the NUL was handed out, so the text is refused before the reader sees a
  // value.
  EXPECT_EQ(nul.values, 0);

  CountingSax stop;
  stop.stop_after = 2;
  auto stopped = ParseJsonSax("[1,2,3]", stop);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Text(), "invalid JSON: stopped by the reader");
  EXPECT_EQ(stop.values, 2);
}

// The outline a list reading returns (or its error) and the elements it handed out since the
// last list began.
struct listRead {
  std::string outline;
  std::vector<std::string> elements;
  int lists = 0;
};

// Runs ParseJsonList and turns what it reports into text to compare. The first callback empties
// elements, so only those of the latest list remain when a list is repeated. The second returns
// false once take elements are held: with take 2 the second element is still kept, and the refusal
// it returns ends the handing out.
listRead readList(const std::string& text, const JsonListShape& shape, size_t take = SIZE_MAX) {
  listRead r;
  auto outline = ParseJsonList(
      text, shape,
      [&] {
        r.elements.clear();
        ++r.lists;
      },
      [&](Json& e) {
        r.elements.push_back(Dump(e));
        return r.elements.size() < take;
      });
  r.outline = outline ? Dump(*outline) : "error: " + outline.error().Text();
  return r;
}

TEST(ParseJsonList, KeepsWhatTheShapeNamesOfTheOutlineAndOfEachElement) {
  // As the cases show, the parts are the path to the list, the members kept in the outline along
  // that path, the members kept of each element, and those of them whose arrays keep their first
  // entry. Other arrays and objects that are kept are emptied: n ["f",{"g":1}] becomes ["f"], n
  // [[1,2],3] becomes [[]], and ok [2] becomes [].
  const JsonListShape shape{{"data", "items"}, {"ok"}, {"a", "n"}, {"n"}};
  struct Case {
    const char* name;
    std::string text;
    std::string outline;
    std::vector<std::string> elements;
  } cases[] = {
      {"elements of every type",
       R"({"ok":true,"x":[1,{"ok":2}],"data":{"items":[{"a":"s","b":{"deep":1},"n":["f",{"g":1}]},)"
       R"(null,3,[1,{}],{"a":{"x":1},"n":[[1,2],3]},{"n":[],"a":-1.5},{"n":"v"}],"ok":5}})",
       R"({"ok":true,"data":{"items":[],"ok":5}})",
       {R"({"a":"s","n":["f"]})", "null", "3", "[]", R"({"a":{},"n":[[]]})", R"({"n":[],"a":-1.5})",
        R"({"n":"v"})"}},
      {"the last of repeated members",
       R"({"data":{"items":[{"a":1,"n":[1],"a":"x","n":[]}],"ok":1,"ok":[2]}})",
       R"({"data":{"items":[],"ok":[]}})",
       {R"({"a":"x","n":[]})"}},
      {"a repeated list replaces the earlier",
       R"({"data":{"items":[{"a":1}],"items":[{"a":2}]}})",
       R"({"data":{"items":[]}})",
       {R"({"a":2})"}},
      {"a list replaced by a number",
       R"({"data":{"items":[{"a":1}],"items":7}})",
       R"({"data":{"items":7}})",
       {}},
      {"an object on the path replaced",
       R"({"data":{"items":[{"a":1}]},"data":null})",
       R"({"data":null})",
       {}},
      {"an object on the path that is none",
       R"({"data":[{"items":[{"a":1}]}]})",
       R"({"data":[]})",
       {}},
      {"a list that is an object", R"({"data":{"items":{"a":1}}})", R"({"data":{"items":{}}})", {}},
      {"a root that is no object", R"([{"data":1}])", "[]", {}},
      {"a scalar root", "\"text\"", "\"text\"", {}},
  };
  for (const auto& c : cases) {
    auto r = readList(c.text, shape);
    EXPECT_EQ(r.outline, c.outline) << c.name;
    // Where a number or null takes the place of a list, elements handed out earlier must be gone,
    // and readList drops them only when its first callback runs again.
    EXPECT_EQ(r.elements, c.elements) << c.name;
    // Whatever the outline shows, the document reads so.
    auto whole = ParseJson(c.text);
    ASSERT_TRUE(whole) << c.name;
  }
}

TEST(ParseJsonList, ARootListAndAReaderThatStops) {
  // An empty path makes the root itself the list.
  const JsonListShape shape{{}, {}, {"id"}, {}};
  auto r = readList(R"([{"id":1,"x":2},{"id":2},{"id":3}])", shape);
  EXPECT_EQ(r.outline, "[]");
  EXPECT_EQ(r.elements, (std::vector<std::string>{R"({"id":1})", R"({"id":2})", R"({"id":3})"}));
  EXPECT_EQ(r.lists, 1);

  // After a refusal the rest of the list is skipped, but the document is still read to its end.
  auto stopped = readList(R"([{"id":1},{"id":2},{"id":3}])", shape, 2);
  EXPECT_EQ(stopped.elements, (std::vector<std::string>{R"({"id":1})", R"({"id":2})"}));
  // The reader stops at the first element, yet the comma before the closing bracket is still
  // found. The opening bracket, three elements of 8 bytes and three commas make 28, so the closing
  // bracket is byte 29.
  auto late_error = readList(R"([{"id":1},{"id":2},{"id":3},])", shape, 1);
  EXPECT_EQ(late_error.outline, "error: invalid JSON: syntax error at byte 29");

  EXPECT_EQ(readList("null", shape).outline, "null");
  EXPECT_EQ(readList(R"({"id":1})", shape).outline, "{}");
}

// A list refused by the bound or by its reader keeps no records; a later list of the same name
// starts afresh.
TEST(ParseJsonRecords, ARefusedListKeepsNoRecords) {
  const JsonListShape shape{{"items"}, {}, {"id"}, {}};
  // The reader of one element: an entry without a whole number as its id returns an error, which
  // refuses the list but does not fail the parse.
  const std::function<Status(const Json&, std::vector<int>&)> add =
      [](const Json& e, std::vector<int>& out) -> Status {
    auto id = e.find("id");
    if (id == e.end() || !id->is_number_integer()) return Fail("entry without an id");
    out.push_back(id->get<int>());
    return Ok();
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<int> records;
    std::string refused;  // empty: none
  } cases[] = {
      {"within the bound", R"({"items":[{"id":1},{"id":2}]})", {1, 2}, ""},
      {"past the bound", R"({"items":[{"id":1},{"id":2},{"id":3}]})", {}, "more than 2 entries"},
      {"refused by its reader", R"({"items":[{"id":1},{}]})", {}, "entry without an id"},
      {"a refused list replaced", R"({"items":[{}],"items":[{"id":4}]})", {4}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound is 2, so a third entry refuses the list, and the two records taken before it go as
    // well.
    auto r = ParseJsonRecords<int>(c.text, shape, add, 2);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->records, c.records);
    // No capacity means the storage itself was released, not just cleared.
    EXPECT_EQ(r->records.capacity() == 0, c.records.empty());
    EXPECT_EQ(r->refused ? r->refused->Text() : "", c.refused);
  }
}

TEST(ParseJsonList, FailsAsTheWholeDocumentReaderDoes) {
  // Three levels lie around the value of a or x, so 254 more make 257 and fail, while 253 make 256
  // and read. The x cases show that a member the shape leaves out counts against the bound too.
  const JsonListShape shape{{"data"}, {"k"}, {"a"}, {"a"}};
  const std::string texts[] = {
      "",
      "[",
      R"({"data":[{"a":[1,]}]})",
      R"({"data":[1]} x)",
      std::string(R"({"data":[1]})") + '\0',
      R"({"k":)" + nested(kMaxJsonDepth) + "}",
      R"({"data":[{"a":)" + nested(kMaxJsonDepth - 2) + "}]}",
      R"({"data":[{"x":)" + nested(kMaxJsonDepth - 2) + "}]}",
      R"({"data":[{"x":)" + nested(kMaxJsonDepth - 3) + "}]}",
  };
  for (const auto& t : texts) {
    auto whole = ParseJson(t);
    auto r = readList(t, shape);
    if (whole) {
      EXPECT_FALSE(r.outline.starts_with("error: ")) << r.outline;
    } else {
      EXPECT_EQ(r.outline, "error: " + whole.error().Text()) << t.substr(0, 40);
    }
  }
  // The last text is nested to the bound and reads.
  EXPECT_TRUE(ParseJson(texts[std::size(texts) - 1]));
}

TEST(GetInt, ValuesOutsideInt64AreNotWholeNumbers) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  } cases[] = {
      {R"({"n":9223372036854775807})", true, INT64_MAX},
      {R"({"n":-9223372036854775808})", true, INT64_MIN},
      {R"({"n":9223372036854775808})", false, 0},
      {R"({"n":18446744073709551615})", false, 0},
      {R"({"n":-9223372036854775809})", false, 0},  // read as a floating value
      {R"({"n":1e19})", false, 0},
      {R"({"n":2.0})", true, 2},
      {R"({"n":2.5})", false, 0},
  };
  // 2.0 has no fraction and is taken as 2, while 1e19 is whole but above INT64_MAX, about 9.22e18.
  for (const auto& c : cases) {
    auto doc = ParseJson(c.text);
    ASSERT_TRUE(doc.has_value()) << c.text;
    auto n = GetInt(*doc, "n");
    EXPECT_EQ(n.has_value(), c.ok) << c.text;
    if (n && c.ok) {
      EXPECT_EQ(n->value(), c.want) << c.text;
    } else if (!n) {
      EXPECT_EQ(n.error().Text(), "member \"n\" is not a whole number") << c.text;
    }
  }
}

TEST(MemberFold, ExactThenCaseInsensitive) {
  // The exact name stands second, so a lookup that took the first match regardless of case would
  // return "1".
  auto j = Json::parse(R"({"Product_Version":"1","product_version":"2","OTHER":3})");
  ASSERT_NE(MemberFold(j, "product_version"), nullptr);
  EXPECT_EQ(*MemberFold(j, "product_version"), "2");
  ASSERT_NE(MemberFold(j, "other"), nullptr);
  EXPECT_EQ(*MemberFold(j, "other"), 3);
  EXPECT_EQ(MemberFold(j, "missing"), nullptr);
  // Of several names that differ from the one asked for only in case, the first counts.
  auto folds = Json::parse(R"({"VERSION":"1","Version":"2"})");
  ASSERT_NE(MemberFold(folds, "version"), nullptr);
  EXPECT_EQ(*MemberFold(folds, "version"), "1");
  // An array has no members, so the lookup gives null rather than failing.
  EXPECT_EQ(MemberFold(Json::array({1}), "version"), nullptr);
}

TEST(Getters, MatchKeysExactlyOrAsMemberFoldDoes) {
  // GetString wraps an optional in its result: the outer value() succeeds, and the empty inner one
  // tells that the member is absent or null.
  auto j = Json::parse(R"({"Name":"folded","name":null,"LIST":[1,2],"Count":"x"})");
  // An exact member that is null stands for an absent one; no folded name is looked for then.
  EXPECT_FALSE(GetString(j, "name").value().has_value());
  EXPECT_FALSE(GetString(j, "name", KeyMatch::kFold).value().has_value());
  EXPECT_EQ(GetString(j, "NAME", KeyMatch::kFold).value(), "folded");
  EXPECT_FALSE(GetString(j, "NAME").value().has_value());
  EXPECT_EQ(GetArray(j, "list", KeyMatch::kFold).value()->size(), 2u);
  // The error names the key asked for.
  auto count = GetInt(j, "count", KeyMatch::kFold);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Text(), "member \"count\" has type string, want number");
}

}  // namespace
}  // namespace stelvarin::base
