#include "base/name_stack.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace stelvarin::base {
namespace {

std::vector<std::string> top(const NameStack& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.Size(); ++i) out.emplace_back(s.Name(i));
  return out;
}

// Names of the lengths given in random order, each made distinct by a number at its front.
std::vector<std::string> shuffled(size_t n, size_t minLen, size_t maxLen, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string name = std::to_string(gen());
    name.resize(minLen + gen() % (maxLen - minLen + 1), static_cast<char>('a' + gen() % 26));
    name += "." + std::to_string(i);
    out.push_back(name.substr(0, 255));
  }
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(NameStack, KeepsTheFirstNamesInByteOrderWithinTheBounds) {
  struct Case {
    std::string name;
    NameStack::Bounds bounds;
    std::vector<std::pair<std::string, unsigned char>> offered;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"all", {}, {{"b", DT_REG}, {"a", DT_DIR}, {"c", DT_LNK}}, {"a", "b", "c"}},
      {"at most two",
       {.maxNames = 2},
       {{"d", DT_REG}, {"b", DT_REG}, {"e", DT_REG}, {"a", DT_REG}, {"c", DT_REG}},
       {"a", "b"}},
      // A walk that stops at its second file never reaches what comes after it.
      {"two files",
       {.maxFiles = 2},
       {{"e", DT_DIR}, {"b", DT_REG}, {"a", DT_DIR}, {"d", DT_REG}, {"c", DT_REG}, {"bb", DT_LNK}},
       {"a", "b", "bb", "c"}},
      // A walk that records links as well stops at its second file or link.
      {"two files or links",
       {.maxFiles = 2, .linksAreFiles = true},
       {{"e", DT_DIR}, {"b", DT_REG}, {"a", DT_DIR}, {"d", DT_REG}, {"c", DT_REG}, {"bb", DT_LNK}},
       {"a", "b", "bb"}},
      {"none", {.maxNames = 0}, {{"a", DT_DIR}}, {}},
      // Bytes compare unsigned: a high byte comes after every ASCII name.
      {"byte order",
       {.maxNames = 2},
       {{"\xc3\xa9t\xc3\xa9", DT_REG}, {"Z", DT_REG}, {"a", DT_REG}},
       {"Z", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NameStack s;
    s.Push(c.bounds);
    for (const auto& [name, type] : c.offered) s.Offer(name, type);
    s.Sort();
    EXPECT_EQ(top(s), c.kept);
    EXPECT_EQ(s.Dropped(), c.offered.size() - c.kept.size());
    for (size_t i = 0; i < s.Size(); ++i) {
      for (const auto& [name, type] : c.offered) {
        if (name == s.Name(i)) {
          EXPECT_EQ(s.Type(i), type) << name;
        }
      }
      EXPECT_EQ(s.Name(i).data()[s.Name(i).size()], '\0');
      EXPECT_EQ(static_cast<const void*>(s.CName(i)), static_cast<const void*>(s.Name(i).data()));
    }
  }
}

// Against the sorted listing: whatever the order and lengths, what is kept is its first names,
// the held bytes stay within the budget, and names let go to make room are reclaimed, so a tight
// budget still holds most of what it can.
TEST(NameStack, AKeptPrefixWithinTheBudgetWhateverTheOrder) {
  struct Case {
    size_t names, minLen, maxLen, budget, maxNames;
  };
  const Case cases[] = {
      {20000, 1, 20, size_t{1} << 20, 5000},           // the count binds
      {20000, 200, 255, size_t{1} << 20, ~size_t{0}},  // the budget binds
      {50000, 1, 255, size_t{2} << 20, ~size_t{0}},
      {3000, 1, 255, size_t{16} << 20, ~size_t{0}},  // everything fits
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.names) + " names of " + std::to_string(c.minLen) + " to " +
                 std::to_string(c.maxLen) + " bytes");
    const auto names = shuffled(c.names, c.minLen, c.maxLen, seed++);
    NameStack s(c.budget);
    s.Push({.maxNames = c.maxNames});
    size_t peak = 0;
    for (const auto& n : names) {
      s.Offer(n, DT_REG);
      peak = std::max(peak, s.Held());
    }
    EXPECT_LE(peak, c.budget);
    s.Sort();
    const auto want = sorted(names);
    const auto kept = top(s);
    ASSERT_LE(kept.size(), want.size());
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), want.begin()));
    EXPECT_EQ(s.Dropped(), names.size() - kept.size());
    if (c.maxNames < names.size()) {
      EXPECT_EQ(kept.size(), c.maxNames);
    } else if (c.budget >= (size_t{16} << 20)) {
      EXPECT_EQ(kept.size(), names.size());
    } else {
      size_t bytes = 0;
      for (const auto& n : kept) bytes += n.size() + 3 + sizeof(uint32_t);
      EXPECT_GE(bytes, c.budget / 2) << kept.size() << " kept";
    }
  }
}

TEST(NameStack, SegmentsShareTheBudgetAndAPopLeavesTheOneBelow) {
  NameStack s(size_t{1} << 20);
  s.Push();
  for (const char* n : {"b", "a", "c"}) s.Offer(n, DT_DIR);
  s.Sort();
  const std::string_view below = s.Name(1);
  // A deeper segment takes what the budget has left; the names below do not move.
  s.Push();
  const auto many = shuffled(10000, 200, 255, 7);
  for (const auto& n : many) s.Offer(n, DT_REG);
  EXPECT_GT(s.Dropped(), 0u);
  EXPECT_LE(s.Held(), size_t{1} << 20);
  s.Sort();
  const auto kept = top(s);
  const auto want = sorted(many);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), want.begin()));
  EXPECT_EQ(std::string(below), "b");
  s.Pop();
  EXPECT_EQ(s.Depth(), 1u);
  EXPECT_EQ(top(s), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.Dropped(), 0u);
  // Its room is free again.
  s.Push();
  s.Offer(want[0], DT_REG);
  EXPECT_EQ(s.Size(), 1u);
  s.Pop();
  s.Pop();
  EXPECT_EQ(s.Depth(), 0u);
}

TEST(NameStack, AddLetsNothingGo) {
  NameStack s(size_t{64} << 10);  // one block, no room for an index beside it
  s.Push();
  EXPECT_FALSE(s.Add("a", DT_REG));
  NameStack t;
  t.Push({.maxNames = 3, .maxFiles = 1});
  EXPECT_TRUE(t.Add("z", DT_DIR));
  EXPECT_TRUE(t.Add("y", DT_REG));
  EXPECT_FALSE(t.Add("b", DT_REG));  // a second file
  EXPECT_TRUE(t.Add("a", DT_DIR));
  EXPECT_FALSE(t.Add("0", DT_DIR));  // a fourth name
  EXPECT_FALSE(t.Add(std::string(256, 'x'), DT_DIR));
  EXPECT_EQ(t.Dropped(), 3u);
  t.Sort();
  EXPECT_EQ(top(t), (std::vector<std::string>{"a", "y", "z"}));
  // Offered afterwards, names still keep the first in byte order.
  t.Offer("0", DT_DIR);
  t.Sort();
  EXPECT_EQ(top(t), (std::vector<std::string>{"0", "a", "y"}));
}

}  // namespace
}  // namespace stelvarin::base
