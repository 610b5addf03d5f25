#pragma once

// Loading the object fixtures of tests/fixtures/k8s with the decoder the collector uses.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "collectors/k8s/api/decode.h"
#include "collectors/k8s/api/objects.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::k8s {

// The items of a list answer stored under tests/fixtures/k8s.
template <class T>
std::vector<T> fixtureList(const std::string& name) {
  std::string text = testing::ReadFileOrEmpty(testing::SourcePath("tests/fixtures/k8s/" + name));
  EXPECT_FALSE(text.empty()) << name;
  genericList<T> list;
  auto st = decode::Decode(text, list);
  EXPECT_TRUE(st) << name << ": " << st.error().Text();
  return std::move(list.Items);
}

// Records by their name (or another key), for tables that pick one case by name.
template <class T>
std::map<std::string, T> byName(
    std::vector<T> items, const std::function<std::string(const T&)>& keyOf = [](const T& t) {
      return t.Metadata.Name;
    }) {
  std::map<std::string, T> out;
  for (T& t : items) {
    std::string k = keyOf(t);
    EXPECT_TRUE(out.emplace(k, std::move(t)).second) << "duplicate " << k;
  }
  return out;
}

}  // namespace stelvarin::collectors::k8s
