#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <string_view>
#include <utility>

namespace stelvarin::metrics {

// Labels: the dimensions of a reading, unique keys with one text each, kept sorted by key (byte
// order, as std::string compares). Everything lies in one heap block: a small header, the array
// of pairs (offsets and lengths) and behind it the texts. A reading's labels are built with one
// allocation and freed with one, and a search or a walk over them stays in adjacent memory.
//
// It offers what code does with a reading's labels: brace-list construction, look-up, insertion
// or replacement, removal, iteration in key order and comparison. Pairs are handed out as two
// std::string_view, valid until the set is next changed or destroyed (moving the set keeps them
// valid). Iteration is read-only; a value is changed through at, operator[] or
// insert_or_assign, a key never. An iterator is a position: after an insertion or removal in
// front of it, it names another pair.
class Labels {
 public:
  using key_type = std::string_view;
  using mapped_type = std::string_view;
  using value_type = std::pair<std::string_view, std::string_view>;
  using size_type = std::size_t;

  class const_iterator {
   public:
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = Labels::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    // What operator-> hands out: the pair, held for the length of the expression.
    struct pointer {
      value_type pair;
      const value_type* operator->() const { return &pair; }
    };

    const_iterator() = default;
    reference operator*() const { return owner_->pairAt(index_); }
    pointer operator->() const { return {owner_->pairAt(index_)}; }
    reference operator[](difference_type n) const {
      return owner_->pairAt(index_ + static_cast<size_t>(n));
    }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++index_;
      return t;
    }
    const_iterator& operator--() {
      --index_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator t = *this;
      --index_;
      return t;
    }
    const_iterator& operator+=(difference_type n) {
      index_ += static_cast<size_t>(n);
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      index_ -= static_cast<size_t>(n);
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const_iterator a, const_iterator b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    // Positions in one set compare; iterators of different sets do not.
    friend bool operator==(const_iterator a, const_iterator b) { return a.index_ == b.index_; }
    friend std::strong_ordering operator<=>(const_iterator a, const_iterator b) {
      return a.index_ <=> b.index_;
    }

   private:
    friend class Labels;
    const_iterator(const Labels* owner, size_t index) : owner_(owner), index_(index) {}

    const Labels* owner_ = nullptr;
    size_t index_ = 0;
  };
  using iterator = const_iterator;

  // The value of one key, as at and operator[] hand it out to be read or replaced. Like an
  // iterator it names a position: an insertion or removal in front of it moves its pair.
  class Value {
   public:
    Value(const Value&) = default;
    // Replaces the text; text may lie in this set (another value of it, say).
    Value& operator=(std::string_view text) {
      owner_->assignValue(index_, text);
      return *this;
    }
    // Assigning a value to itself writes its own text back, which assignValue allows.
    Value& operator=(const Value& other) {  // NOLINT(bugprone-unhandled-self-assignment)
      return *this = other.view();
    }
    std::string_view view() const { return owner_->valueAt(index_); }
    operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
    size_t size() const { return view().size(); }
    bool empty() const { return view().empty(); }
    friend bool operator==(const Value& a, std::string_view b) { return a.view() == b; }
    friend std::ostream& operator<<(std::ostream& os, const Value& v);

   private:
    friend class Labels;
    Value(Labels* owner, size_t index) : owner_(owner), index_(index) {}

    Labels* owner_;
    size_t index_;
  };

  Labels() = default;
  // The pairs in any order; of a key given twice the first pair stays, as with std::map.
  Labels(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);
  // A set without "host", built or copied, keeps room for it: builders add "host" to nearly
  // every set after it was made, and collectors hand one set to several readings.
  Labels(const Labels& other);
  Labels(Labels&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Labels& operator=(const Labels& other);
  Labels& operator=(Labels&& other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~Labels() {
    if (block_ != nullptr) std::free(block_);
  }

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  size_type size() const { return block_ == nullptr ? 0 : block_->size; }
  bool empty() const { return size() == 0; }

  // The pair of key, or end().
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }

  // The value of key; throws std::out_of_range when there is none.
  Value at(std::string_view key);
  std::string_view at(std::string_view key) const;
  // The value of key, inserted empty when absent.
  Value operator[](std::string_view key);
  // Sets key to value; second is true when the key was new. Key and value may lie in this set.
  std::pair<const_iterator, bool> insert_or_assign(std::string_view key, std::string_view value);
  // Removes key; returns how many pairs went (0 or 1).
  size_type erase(std::string_view key);

  // Pairwise in key order, as std::map compares.
  friend bool operator==(const Labels& a, const Labels& b);
  friend std::strong_ordering operator<=>(const Labels& a, const Labels& b);

 private:
  // One pair: where its key and its value lie in the text area, and how long they are.
  struct Slot {
    uint32_t key;
    uint32_t key_len;
    uint32_t value;
    uint32_t value_len;
  };
  // The head of the block; slots pairs follow it, then room bytes of texts, of which used
  // are taken (some by texts replaced since the block was made). A set built without "host"
  // notes where "host" would go, as builders add it next; any insertion or removal forgets it.
  struct Block {
    uint32_t size;
    uint32_t slots;
    uint32_t used;
    uint32_t room;
    uint32_t host_at;
  };

  Slot* slotsOf() const { return reinterpret_cast<Slot*>(block_ + 1); }
  char* textOf() const { return reinterpret_cast<char*>(slotsOf() + block_->slots); }
  std::string_view keyAt(size_t i) const {
    const Slot& s = slotsOf()[i];
    return {textOf() + s.key, s.key_len};
  }
  std::string_view valueAt(size_t i) const {
    const Slot& s = slotsOf()[i];
    return {textOf() + s.value, s.value_len};
  }
  value_type pairAt(size_t i) const {
    const Slot& s = slotsOf()[i];
    const char* t = textOf();
    return {{t + s.key, s.key_len}, {t + s.value, s.value_len}};
  }

  // The index of the first pair whose key is not less than key.
  size_t lowerBound(std::string_view key) const;
  size_t indexOf(std::string_view key) const;
  // Makes room for extra_slots more pairs and extra_text more bytes of text, moving the pairs
  // into a new block when the present one lacks it. Returns the block given up, which the
  // caller frees once it no longer reads the texts it was handed (they may lie in it).
  Block* reserve(size_t extra_slots, size_t extra_text) {
    if (block_ != nullptr && block_->size + extra_slots <= block_->slots &&
        block_->used + extra_text <= block_->room) {
      return nullptr;
    }
    return grow(extra_slots, extra_text);
  }
  Block* grow(size_t extra_slots, size_t extra_text);
  // A block for slots pairs and room bytes of text, holding none yet.
  static Block* allocate(size_t slots, size_t room);
  // Copies text behind the texts in use and returns its offset; the room must be there.
  uint32_t appendText(std::string_view text);
  // Writes n pairs, whose texts lie in text, into this block's first slots with their texts
  // packed behind those in use (texts replaced in the source are left behind).
  void appendPairs(const Slot* from, const char* text, size_t n);
  void assignValue(size_t i, std::string_view text);
  // Inserts key with value at index i, the place lowerBound gave.
  void insertAt(size_t i, std::string_view key, std::string_view value);

  Block* block_ = nullptr;
};

}  // namespace stelvarin::metrics
