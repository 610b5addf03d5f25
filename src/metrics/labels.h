#pragma once

#include <compare>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stelvarin::metrics {

// Labels: the dimensions of a reading, unique keys with one text each, kept sorted by key (byte
// order, as std::string compares) in one contiguous array. A reading's few labels are found by a
// short search over adjacent memory, built with one allocation for the array (plus the texts too
// long for the short-string buffer) and freed with as many, where a tree costs a node each.
//
// It offers what code does with a reading's labels: brace-list construction, look-up, insertion
// or replacement, removal, iteration in key order and comparison. Unlike a tree, inserting or
// removing a key moves the pairs behind it: a reference or iterator obtained before an insertion
// or removal must not be used after it. Iteration is read-only; a value can be changed through
// find, at or operator[], a key never.
class Labels {
 public:
  using key_type = std::string;
  using mapped_type = std::string;
  using value_type = std::pair<std::string, std::string>;
  using size_type = std::size_t;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  Labels() = default;
  // The pairs in any order; of a key given twice the first pair stays, as with std::map.
  Labels(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);
  // A copy keeps room for "host" when it has none: collectors hand one set to several readings,
  // and the builder adds "host" to each copy, which would otherwise grow a full array.
  Labels(const Labels& other);
  Labels(Labels&&) noexcept = default;
  Labels& operator=(const Labels&) = default;
  Labels& operator=(Labels&&) noexcept = default;

  // Iteration is read-only, in key order.
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const_iterator cbegin() const { return items_.begin(); }
  const_iterator cend() const { return items_.end(); }

  size_type size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  // The pair of key, or end(). Through the non-const form the value may be changed.
  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }

  // The value of key; throws std::out_of_range when there is none.
  std::string& at(std::string_view key);
  const std::string& at(std::string_view key) const;
  // The value of key, inserted empty when absent.
  std::string& operator[](std::string_view key);
  // Sets key to value; second is true when the key was new.
  std::pair<iterator, bool> insert_or_assign(std::string_view key, std::string value);
  // Removes key; returns how many pairs went (0 or 1).
  size_type erase(std::string_view key);

  // Pairwise in key order, as std::map compares.
  friend bool operator==(const Labels&, const Labels&) = default;
  friend std::strong_ordering operator<=>(const Labels& a, const Labels& b) {
    return a.items_ <=> b.items_;
  }

 private:
  // The first pair whose key is not less than key.
  iterator lowerBound(std::string_view key);
  const_iterator lowerBound(std::string_view key) const;
  // Inserts key with an empty value before it, the place lowerBound gave; returns its pair.
  iterator insertAt(iterator it, std::string_view key);

  std::vector<value_type> items_;
};

}  // namespace stelvarin::metrics
