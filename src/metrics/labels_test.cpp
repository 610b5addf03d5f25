#include "metrics/labels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace stelvarin::metrics {
namespace {

using Model = std::map<std::string, std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairsOf(const Labels& l) {
  Pairs out;
  for (const auto& [k, v] : l) out.emplace_back(k, v);
  return out;
}

Pairs pairsOf(const Model& m) { return Pairs(m.begin(), m.end()); }

TEST(Labels, BraceListSortsByKeyAndKeepsTheFirstOfARepeatedKey) {
  const std::string host = "web-frontend-01.example.net";  // longer than the short-string buffer
  Labels l{{"mount", "/var"}, {"host", host}, {"a", "1"}, {"mount", "later"}, {"", "e"}};
  Model m{{"mount", "/var"}, {"host", host}, {"a", "1"}, {"mount", "later"}, {"", "e"}};
  EXPECT_EQ(pairsOf(l), pairsOf(m));
  EXPECT_EQ(l.size(), 4u);
  EXPECT_FALSE(l.empty());
  EXPECT_TRUE(Labels{}.empty());
  EXPECT_TRUE(Labels({}).empty());

  // More pairs than fit the sorting scratch on the stack.
  Labels many{{"k39", "a"}, {"k38", "a"}, {"k37", "a"}, {"k36", "a"}, {"k35", "a"}, {"k34", "a"},
              {"k33", "a"}, {"k32", "a"}, {"k31", "a"}, {"k30", "a"}, {"k29", "a"}, {"k28", "a"},
              {"k27", "a"}, {"k26", "a"}, {"k25", "a"}, {"k24", "a"}, {"k23", "a"}, {"k22", "a"},
              {"k21", "a"}, {"k20", "a"}, {"k19", "a"}, {"k18", "a"}, {"k17", "a"}, {"k16", "a"},
              {"k15", "a"}, {"k14", "a"}, {"k13", "a"}, {"k12", "a"}, {"k11", "a"}, {"k10", "a"},
              {"k09", "a"}, {"k08", "a"}, {"k07", "a"}, {"k06", "a"}, {"k05", "a"}, {"k00", "a"},
              {"k04", "a"}, {"k03", "a"}, {"k02", "a"}, {"k01", "a"}, {"k00", "b"}};
  ASSERT_EQ(many.size(), 40u);
  EXPECT_EQ(many.begin()->first, "k00");
  EXPECT_EQ(many.begin()->second, "a");
  EXPECT_TRUE(std::is_sorted(many.begin(), many.end()));
}

TEST(Labels, LookUpAndChangeLikeAMap) {
  Labels l{{"b", "2"}, {"a", "1"}};
  const Labels& cl = l;
  EXPECT_EQ(l.at("a"), "1");
  EXPECT_EQ(cl.at("b"), "2");
  EXPECT_THROW((void)l.at("c"), std::out_of_range);
  EXPECT_THROW((void)cl.at(""), std::out_of_range);
  EXPECT_TRUE(l.contains("a"));
  EXPECT_EQ(l.count("a"), 1u);
  EXPECT_EQ(l.count("ab"), 0u);
  EXPECT_EQ(cl.find("zz"), cl.end());

  auto it = l.find("b");
  ASSERT_NE(it, l.end());
  EXPECT_EQ(it->second, "2");
  l.at("b") = "two";
  EXPECT_EQ(l.at("b"), "two");
  l.at("a") = "one";
  EXPECT_EQ(l["a"], "one");
  l["a"] = l.at("b");  // a value of the same set
  EXPECT_EQ(l.at("a"), "two");
  l.at("a") = "one";

  EXPECT_EQ(l["new"], "");  // inserted empty
  EXPECT_EQ(l.size(), 3u);
  auto [pos, inserted] = l.insert_or_assign("a", "uno");
  EXPECT_FALSE(inserted);
  EXPECT_EQ(pos->second, "uno");
  EXPECT_TRUE(l.insert_or_assign("0", "zero").second);
  EXPECT_EQ(l.erase("new"), 1u);
  EXPECT_EQ(l.erase("new"), 0u);
  EXPECT_EQ(pairsOf(l), (Pairs{{"0", "zero"}, {"a", "uno"}, {"b", "two"}}));
}

TEST(Labels, ComparesLikeAMap) {
  const std::vector<Model> models = {{},
                                     {{"a", "1"}},
                                     {{"a", "2"}},
                                     {{"a", "1"}, {"b", ""}},
                                     {{"b", "1"}},
                                     {{"", "x"}},
                                     {{"A", "1"}},
                                     {{"\xc3\xa9", "1"}},
                                     {{"a-", "1"}},
                                     {{"a", "1"}, {"a-", "1"}}};
  for (const auto& ma : models) {
    for (const auto& mb : models) {
      Labels a, b;
      for (const auto& [k, v] : ma) a[k] = v;
      for (const auto& [k, v] : mb) b[k] = v;
      EXPECT_EQ(a == b, ma == mb);
      EXPECT_EQ(a != b, ma != mb);
      EXPECT_EQ(a < b, ma < mb) << ::testing::PrintToString(a) << " < "
                                << ::testing::PrintToString(b);
    }
  }
}

// Texts of every length around the widths they are copied in come out whole, through the
// brace list and through insertion in front of, between and behind other pairs.
TEST(Labels, KeepsTextsOfEveryLength) {
  for (size_t n = 0; n <= 70; ++n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += static_cast<char>('A' + i % 26);
    Labels l{{"m" + text, text}, {"c", "v" + text}};
    l["a" + text] = text + "x";
    l["e"] = text;
    l["z" + text] = "";
    EXPECT_EQ(pairsOf(l), (Pairs{{"a" + text, text + "x"},
                                 {"c", "v" + text},
                                 {"e", text},
                                 {"m" + text, text},
                                 {"z" + text, ""}}))
        << n;
  }
}

// A set built from a brace list without "host" takes "host" where it sorts, also after the
// set was copied or changed, and the set keeps its pairs; keys sort on both sides of "host",
// share its first byte, or extend it.
TEST(Labels, HostAddedToABuiltSetSortsInPlace) {
  const std::vector<std::vector<std::pair<std::string, std::string>>> lists = {
      {},
      {{"a", "1"}},
      {{"z", "1"}},
      {{"", "e"}, {"\xff", "f"}},
      {{"hos", "1"}, {"host-", "2"}, {"hosta", "3"}, {"h", "4"}, {"i", "5"}, {"g", "6"}},
      {{"collector", "disk"},
       {"device", "ada3"},
       {"mountpoint", "/var/db/volume17"},
       {"fstype", "zfs"},
       {"mode", "rw"}},
      {{"mode", "rw"}, {"mode", "ro"}, {"a", "x"}}};
  const std::string host = "web-frontend-01.example.net";
  for (size_t c = 0; c < lists.size(); ++c) {
    const auto& list = lists[c];
    auto build = [&] {
      switch (list.size()) {
        case 0:
          return Labels{};
        case 1:
          return Labels{{list[0].first, list[0].second}};
        case 2:
          return Labels{{list[0].first, list[0].second}, {list[1].first, list[1].second}};
        case 3:
          return Labels{{list[0].first, list[0].second},
                        {list[1].first, list[1].second},
                        {list[2].first, list[2].second}};
        case 5:
          return Labels{{list[0].first, list[0].second},
                        {list[1].first, list[1].second},
                        {list[2].first, list[2].second},
                        {list[3].first, list[3].second},
                        {list[4].first, list[4].second}};
        default:
          return Labels{{list[0].first, list[0].second}, {list[1].first, list[1].second},
                        {list[2].first, list[2].second}, {list[3].first, list[3].second},
                        {list[4].first, list[4].second}, {list[5].first, list[5].second}};
      }
    };
    Model want;
    for (const auto& [k, v] : list) want.emplace(k, v);  // the first of a repeated key stays
    Model with_host = want;
    with_host["host"] = host;

    Labels l = build();
    auto [pos, added] = l.insert_or_assign("host", host);
    EXPECT_TRUE(added) << c;
    EXPECT_EQ(pos->first, "host") << c;
    EXPECT_EQ(pairsOf(l), pairsOf(with_host)) << c;
    EXPECT_FALSE(l.insert_or_assign("host", "other").second) << c;
    EXPECT_EQ(l.at("host"), "other") << c;

    const Labels original = build();
    Labels copy(original);
    copy.insert_or_assign("host", host);
    EXPECT_EQ(pairsOf(copy), pairsOf(with_host)) << c;
    EXPECT_EQ(pairsOf(original), pairsOf(want)) << c;

    // A key inserted or removed first moves the place "host" takes.
    Labels changed = build();
    changed["hz"] = "1";
    changed.insert_or_assign("host", host);
    Model changed_want = with_host;
    changed_want["hz"] = "1";
    EXPECT_EQ(pairsOf(changed), pairsOf(changed_want)) << c;
    if (!list.empty()) {
      Labels shrunk = build();
      shrunk.erase(list[0].first);
      shrunk.insert_or_assign("host", host);
      Model shrunk_want = with_host;
      shrunk_want.erase(list[0].first);
      EXPECT_EQ(pairsOf(shrunk), pairsOf(shrunk_want)) << c;
    }
  }
}

// Random operations on a label set and on a std::map leave both with the same pairs in the same
// order, and a copy changed after it was made leaves its original as it was; the keys include
// prefixes of one another, the empty key and bytes above 0x7f.
TEST(Labels, RandomOperationsMatchAMap) {
  const std::vector<std::string> keys = {"",  "a",    "a-",  "a=b",      "ab",   "b",
                                         "B", "host", "hos", "\xc3\xa9", "\xff", "zz"};
  std::mt19937 rng(14);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  Labels l;
  Model m;
  for (int step = 0; step < 20000; ++step) {
    const std::string& k = keys[pick(keys.size())];
    // Values of many lengths, so that replacements both fit in place and need a new block.
    const std::string v =
        "v" + std::string(pick(3) == 0 ? pick(80) : 0, 'x') + std::to_string(pick(1000));
    switch (pick(7)) {
      case 0:
        l[k] = v;
        m[k] = v;
        break;
      case 1:
        EXPECT_EQ(l.insert_or_assign(k, v).second, m.insert_or_assign(k, v).second);
        break;
      case 2:
        EXPECT_EQ(l.erase(k), m.erase(k));
        break;
      case 3: {
        auto it = l.find(k);
        auto mit = m.find(k);
        ASSERT_EQ(it == l.end(), mit == m.end());
        if (it != l.end()) {
          EXPECT_EQ(it->second, mit->second);
        }
        break;
      }
      case 4: {
        // A copy, as collectors hand one set to several readings, takes "host" on its own.
        Labels copy(l);
        copy["host"] = v;
        Model expected = m;
        expected["host"] = v;
        ASSERT_EQ(pairsOf(copy), pairsOf(expected)) << "step " << step;
        break;
      }
      case 5: {
        // One value of the set given to another key, which may move the set to a new block
        // while the value is read from the old one.
        const std::string& from = keys[pick(keys.size())];
        if (!m.contains(from)) break;
        if (m.contains(k)) {
          l.at(k) = l.at(from);
        } else {
          EXPECT_TRUE(l.insert_or_assign(k, l.at(from)).second);
        }
        m[k] = m.at(from);
        break;
      }
      default:
        EXPECT_EQ(l.contains(k), m.contains(k));
        EXPECT_EQ(l.size(), m.size());
    }
    ASSERT_EQ(pairsOf(l), pairsOf(m)) << "step " << step;
  }
}

TEST(Labels, PrintsItsPairsInTestMessages) {
  EXPECT_EQ(::testing::PrintToString(Labels{{"host", "h"}, {"a", "1"}}),
            "{ (\"a\", \"1\"), (\"host\", \"h\") }");
}

}  // namespace
}  // namespace stelvarin::metrics
