#include "metrics/state_table.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace stelvarin::metrics {
namespace {

// Random insertions, look-ups and removals agree with std::unordered_map, the surviving
// entries keep the order they were added in, and the index finds every one after it grew and
// after removals rebuilt it. A weak hash (few distinct values) makes long probe runs and slots
// shared by many keys.
TEST(StateTable, RandomOperationsMatchAMapAndKeepTheOrder) {
  for (bool weak : {false, true}) {
    SCOPED_TRACE(weak ? "weak hash" : "real hash");
    auto hash = [weak](std::string_view k) {
      uint64_t h = StateTable::Hash(k);
      return weak ? (h % 7) * 0x9e3779b97f4a7c15ULL : h;
    };
    std::mt19937 rng(3);
    StateTable table;
    std::unordered_map<std::string, double> model;
    std::vector<std::string> order;  // the model's keys in the order they were added
    for (int round = 0; round < 40; ++round) {
      for (int i = 0; i < 300; ++i) {
        std::string key = "metric{k=" + std::to_string(rng() % 3000) + "}";
        auto [pos, added] = table.FindOrInsert(key, hash(key));
        ASSERT_EQ(added, !model.contains(key)) << key;
        if (added) {
          table.at(pos).state.Value = static_cast<double>(model.size());
          model[key] = table.at(pos).state.Value;
          order.push_back(key);
        }
        EXPECT_EQ(table.at(pos).key, key);
        EXPECT_EQ(table.at(pos).state.Value, model[key]);
        EXPECT_EQ(table.Find("absent" + key, hash("absent" + key)), StateTable::npos);
      }
      // Remove about a third.
      std::vector<bool> doomed(table.size());
      std::vector<std::string> kept;
      for (size_t p = 0; p < table.size(); ++p) {
        doomed[p] = rng() % 3 == 0;
        if (doomed[p]) {
          model.erase(table.at(static_cast<uint32_t>(p)).key);
        } else {
          kept.push_back(table.at(static_cast<uint32_t>(p)).key);
        }
      }
      size_t before = table.size();
      EXPECT_EQ(table.Remove(doomed), before - kept.size());
      std::erase_if(order, [&](const std::string& k) { return !model.contains(k); });
      ASSERT_EQ(order, kept);
      ASSERT_EQ(table.size(), model.size());
      for (size_t p = 0; p < table.size(); ++p) {
        const auto& key = table.at(static_cast<uint32_t>(p)).key;
        EXPECT_EQ(table.Find(key, hash(key)), p) << key;
      }
    }
  }
}

TEST(StateTable, EmptyTableFindsNothing) {
  StateTable t;
  EXPECT_EQ(t.Find("", StateTable::Hash("")), StateTable::npos);
  t.Prefetch(42);  // harmless without slots
  EXPECT_EQ(t.Remove({}), 0u);
  auto [pos, added] = t.FindOrInsert("", StateTable::Hash(""));
  EXPECT_TRUE(added);
  EXPECT_EQ(t.Find("", StateTable::Hash("")), pos);
}

}  // namespace
}  // namespace stelvarin::metrics
