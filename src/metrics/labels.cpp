#include "metrics/labels.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "metrics/text.h"

namespace stelvarin::metrics {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// Builders write "host" into nearly every set after it was made: room for it saves growing the
// array then.
constexpr std::string_view kHostKey = "host";

// Byte order of keys. Label keys mostly differ in their first byte, which settles most
// comparisons without a call into memcmp.
inline bool keyLess(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front()) {
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  }
  return a < b;
}

inline bool keyEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || a.front() == b.front()) && a == b;
}

// Sorts the indices of pairs by key, keeping the given order among equal keys. Insertion sort:
// label lists are short and often given nearly in order.
template <class Index>
void sortIndices(const Pair* pairs, Index* idx, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    Index cur = idx[i];
    size_t j = i;
    while (j > 0 && keyLess(pairs[cur].first, pairs[idx[j - 1]].first)) {
      idx[j] = idx[j - 1];
      --j;
    }
    idx[j] = cur;
  }
}

}  // namespace

Labels::Labels(std::initializer_list<Pair> pairs) {
  const size_t n = pairs.size();
  if (n == 0) return;
  const Pair* p = pairs.begin();
  bool has_host = false;
  for (size_t i = 0; i < n; ++i) has_host |= keyEqual(p[i].first, kHostKey);
  items_.reserve(n + (has_host ? 0 : 1));

  auto fill = [&](const auto* idx) {
    for (size_t i = 0; i < n; ++i) {
      const Pair& kv = p[idx[i]];
      // Of equal keys the first given sorts first and stays.
      if (!items_.empty() && keyEqual(items_.back().first, kv.first)) continue;
      auto& [k, v] = items_.emplace_back();
      AssignText(k, kv.first);
      AssignText(v, kv.second);
    }
  };
  constexpr size_t kOnStack = 32;
  if (n <= kOnStack) {
    std::array<unsigned char, kOnStack> idx;
    for (size_t i = 0; i < n; ++i) idx[i] = static_cast<unsigned char>(i);
    sortIndices(p, idx.data(), n);
    fill(idx.data());
  } else {
    std::vector<size_t> idx(n);
    for (size_t i = 0; i < n; ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(),
                     [p](size_t a, size_t b) { return keyLess(p[a].first, p[b].first); });
    fill(idx.data());
  }
}

Labels::Labels(const Labels& other) {
  if (other.items_.empty()) return;
  items_.reserve(other.items_.size() + (other.contains(kHostKey) ? 0 : 1));
  items_.insert(items_.end(), other.items_.begin(), other.items_.end());
}

Labels::iterator Labels::lowerBound(std::string_view key) {
  return std::lower_bound(
      items_.begin(), items_.end(), key,
      [](const value_type& kv, std::string_view k) { return keyLess(kv.first, k); });
}

Labels::const_iterator Labels::lowerBound(std::string_view key) const {
  return std::lower_bound(
      items_.begin(), items_.end(), key,
      [](const value_type& kv, std::string_view k) { return keyLess(kv.first, k); });
}

Labels::iterator Labels::find(std::string_view key) {
  auto it = lowerBound(key);
  return it != items_.end() && keyEqual(it->first, key) ? it : items_.end();
}

Labels::const_iterator Labels::find(std::string_view key) const {
  auto it = lowerBound(key);
  return it != items_.end() && keyEqual(it->first, key) ? it : items_.end();
}

std::string& Labels::at(std::string_view key) {
  auto it = find(key);
  if (it == items_.end()) throw std::out_of_range("metrics::Labels::at: no such key");
  return it->second;
}

const std::string& Labels::at(std::string_view key) const {
  auto it = find(key);
  if (it == items_.end()) throw std::out_of_range("metrics::Labels::at: no such key");
  return it->second;
}

Labels::iterator Labels::insertAt(iterator it, std::string_view key) {
  // An empty pair at the end, the pairs behind the place moved up by one, and the key written
  // into the pair left empty: two moves per pair moved, where an insertion of a finished pair
  // also moves the new pair twice and the last one once more.
  const auto at = it - items_.begin();
  items_.emplace_back();
  it = items_.begin() + at;
  std::move_backward(it, items_.end() - 1, items_.end());
  AssignText(it->first, key);
  it->second.clear();
  return it;
}

std::string& Labels::operator[](std::string_view key) {
  auto it = lowerBound(key);
  if (it != items_.end() && keyEqual(it->first, key)) return it->second;
  return insertAt(it, key)->second;
}

std::pair<Labels::iterator, bool> Labels::insert_or_assign(std::string_view key,
                                                           std::string value) {
  auto it = lowerBound(key);
  const bool added = it == items_.end() || !keyEqual(it->first, key);
  if (added) it = insertAt(it, key);
  it->second = std::move(value);
  return {it, added};
}

Labels::size_type Labels::erase(std::string_view key) {
  auto it = find(key);
  if (it == items_.end()) return 0;
  items_.erase(it);
  return 1;
}

}  // namespace stelvarin::metrics
