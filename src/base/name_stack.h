#pragma once

// The names a depth-first directory walk keeps while it goes down: one segment per directory on
// the walk's stack, the deepest on top, all held in one byte budget for the whole walk.
//
// Whoever may write into a walked tree chooses how many entries a directory holds and how long
// their names are, so a walk never keeps a directory's listing whole. It offers each name to the
// top segment as it reads the directory, and the segment keeps the first names in byte order
// that its bounds and the budget allow: the walk then looks at exactly the entries it would have
// looked at with the whole listing sorted, as long as it stops where those bounds stop it.
//
// Names are kept compactly: a type byte, a length byte, the name and a NUL in blocks of 64 KiB
// that never move, and one 32-bit index per name. The budget counts the blocks and the index.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace stelvarin::base {

// Bounds of one segment of a NameStack beside its budget.
struct NameBounds {
  size_t maxNames = std::numeric_limits<size_t>::max();
  size_t maxFiles = std::numeric_limits<size_t>::max();  // names of type DT_REG
  bool linksAreFiles = false;  // maxFiles counts names of type DT_LNK as well
};

class NameStack {
 public:
  // The budget of a walk's names unless it sets its own.
  static constexpr size_t kDefaultBudget = size_t{16} << 20;
  using Bounds = NameBounds;

  explicit NameStack(size_t budget = kDefaultBudget);
  NameStack(const NameStack&) = delete;
  NameStack& operator=(const NameStack&) = delete;

  // Starts a segment on top of the stack.
  void Push(Bounds bounds = {});
  // Drops the top segment.
  void Pop();
  size_t Depth() const { return segments_.size(); }

  // Offers the entry name of type (a DT_* value) to the top segment, which keeps the names
  // that come first in byte order within its bounds and what is left of the budget. A name that
  // does not fit takes the place of the last ones kept, or is let go itself when it comes after
  // them; once a name was let go, only names before it are kept. Names of more than 255 bytes
  // are let go.
  void Offer(std::string_view name, unsigned char type);
  // Adds the name to the top segment when it fits its bounds and the budget, letting go of
  // nothing else; returns whether it was kept.
  bool Add(std::string_view name, unsigned char type);
  // Sorts the top segment by name in byte order.
  void Sort();

  // The top segment: its names (each followed by a NUL, so Name(i).data() is a C string, the
  // one CName(i) gives), their types, and how many names it let go or did not add.
  size_t Size() const;
  std::string_view Name(size_t i) const;
  const char* CName(size_t i) const;
  unsigned char Type(size_t i) const;
  size_t Dropped() const;

  // Bytes the blocks and the index take.
  size_t Held() const;

 private:
  static constexpr size_t kBlock = size_t{1} << 16;
  static constexpr size_t kMaxName = 255;

  struct segment {
    size_t indexBegin;
    size_t block, offset;  // where its first name starts
    Bounds bounds;
    size_t files = 0;
    size_t dropped = 0;
    size_t dead = 0;   // bytes of names let go, reclaimed by compact
    bool heap = true;  // the index is a heap with the last name in byte order first
    bool cut = false;  // a name was let go: only names before bound are kept
    std::string bound;
  };

  const char* at(uint32_t pos) const;
  std::string_view nameAt(uint32_t pos) const;
  static size_t sizeOf(std::string_view name) { return name.size() + 3; }
  // Whether one more name of n bytes fits the budget, making room in the index when it does.
  bool fits(size_t n);
  void append(std::string_view name, unsigned char type);
  // Lets go of the last name of the top segment in byte order.
  void dropLast();
  // Keeps only names before name in s from now on.
  static void letGo(segment& s, std::string_view name);
  // Moves the top segment's names together, reclaiming the bytes of names let go.
  void compact();
  // The bytes from the top segment's start to the end of its last name.
  size_t span() const;
  bool less(uint32_t a, uint32_t b) const { return nameAt(a) < nameAt(b); }

  const size_t budget_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_ = 0, offset_ = 0;  // where the next name goes
  std::vector<uint32_t> index_;    // block << 16 | offset of each name
  std::vector<segment> segments_;
};

}  // namespace stelvarin::base
