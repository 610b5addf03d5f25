#pragma once

// What a reader of a watch cache gets: the records of one kind as the store held them at one
// moment. Each record is an immutable object that the store shares with its readers; the
// reflector puts a new object in place of a changed one instead of changing it, so a record a
// reader holds stays as it was read, and going through thousands of them takes neither a copy
// nor the store's lock.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace stelvarin::collectors::k8s {

template <class T>
class objectList {
 public:
  using value_type = T;
  using pointer = std::shared_ptr<const T>;

  // Walks the records (not the pointers) in list order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    explicit const_iterator(typename std::vector<objectList::pointer>::const_iterator it)
        : it_(it) {}
    reference operator*() const { return **it_; }
    pointer operator->() const { return it_->get(); }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(it_++); }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    typename std::vector<objectList::pointer>::const_iterator it_;
  };
  using iterator = const_iterator;

  objectList() = default;
  // The shared records of a store.
  explicit objectList(std::vector<pointer> items) : items_(std::move(items)) {}
  // Records made elsewhere (fixtures, a test's own objects): each is copied into an object of
  // its own, so a list of them reads like one from a store.
  objectList(const std::vector<T>& records) {  // NOLINT(google-explicit-constructor)
    items_.reserve(records.size());
    for (const T& r : records) items_.push_back(std::make_shared<const T>(r));
  }
  objectList(std::initializer_list<T> records) : objectList(std::vector<T>(records)) {}

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& operator[](size_t i) const { return *items_[i]; }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }
  // The shared object of the i-th record, for a list that keeps some of them.
  const pointer& shared(size_t i) const { return items_[i]; }

  void reserve(size_t n) { items_.reserve(n); }
  void push_back(pointer p) { items_.push_back(std::move(p)); }
  // Drops the records for which drop(record) is true; the others keep their order.
  template <class Pred>
  void eraseIf(Pred drop) {
    std::erase_if(items_, [&](const pointer& p) { return drop(*p); });
  }
  // Orders the records by less(a, b) over the records, as std::sort orders them.
  template <class Less>
  void sort(Less less) {
    std::sort(items_.begin(), items_.end(),
              [&](const pointer& a, const pointer& b) { return less(*a, *b); });
  }

 private:
  std::vector<pointer> items_;
};

}  // namespace stelvarin::collectors::k8s
