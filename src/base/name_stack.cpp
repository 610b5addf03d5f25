/*
 * Packs the names of nested segments one after another into fixed blocks and reorders only their
 * 32-bit positions. Push notes where the stack stands and Pop returns to it, so only the top
 * segment changes. Offer keeps the first names through a heap with the last one in front, dropping
 * from there when a bound or the budget is reached, while Add only appends. After either, Sort
 * must run before Name, CName and Type go by name order.
 */
#include "base/name_stack.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>

namespace stelvarin::base {

namespace {
// A position packs the block into the upper 16 bits of 32.
constexpr size_t kMaxBlocks = size_t{1} << 16;

// Whether a name of type counts against the bound of files.
bool isFile(const NameBounds& b, unsigned char type) {
  return type == DT_REG || (b.linksAreFiles && type == DT_LNK);
}
}  // namespace

// The block number has 16 bits in a position, so a budget above 65536 blocks of 64 KiB, which is 4
// GiB, is cut down.
NameStack::NameStack(size_t budget) : budget_(std::min(budget, kMaxBlocks * kBlock)) {}

void NameStack::Push(Bounds bounds) {
  segment s{};
  s.indexBegin = index_.size();
  s.block = block_;
  s.offset = offset_;
  s.bounds = bounds;
  segments_.push_back(std::move(s));
}

// The blocks stay allocated for later names. The entry is removed last because s refers to it.
void NameStack::Pop() {
  const segment& s = segments_.back();
  index_.resize(s.indexBegin);
  block_ = s.block;
  offset_ = s.offset;
  segments_.pop_back();
}

size_t NameStack::span() const {
  const segment& s = segments_.back();
  return (block_ - s.block) * kBlock + offset_ - s.offset;
}

const char* NameStack::at(uint32_t pos) const { return blocks_[pos >> 16].get() + (pos & 0xFFFF); }

std::string_view NameStack::nameAt(uint32_t pos) const {
  const char* p = at(pos);
  return {p + 2, static_cast<unsigned char>(p[1])};
}

bool NameStack::fits(size_t n) {
  size_t b = block_;
  // A name never straddles two blocks; one that does not fit the rest of this block starts the
  // next.
  if (offset_ + n > kBlock) ++b;
  const size_t block_bytes = std::max(blocks_.size(), b + 1) * kBlock;
  if (block_bytes > budget_) return false;
  if (index_.size() == index_.capacity()) {
    // The index doubles from 64 entries, or takes what the budget leaves when that is less;
    // without room for even one more entry the name does not fit.
    const size_t room = (budget_ - block_bytes) / sizeof(uint32_t);
    const size_t want = std::min(std::max<size_t>(64, index_.capacity() * 2), room);
    if (want <= index_.size()) return false;
    index_.reserve(want);
  } else if (block_bytes + index_.capacity() * sizeof(uint32_t) > budget_) {
    return false;
  }
  if (b != block_) {
    block_ = b;
    offset_ = 0;
  }
  if (block_ == blocks_.size()) blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
  return true;
}

void NameStack::append(std::string_view name, unsigned char type) {
  char* p = blocks_[block_].get() + offset_;
  p[0] = static_cast<char>(type);
  p[1] = static_cast<char>(name.size());
  std::memcpy(p + 2, name.data(), name.size());
  p[2 + name.size()] = '\0';
  // Block 1 and offset 16 give 65552, which at() takes apart again.
  index_.push_back(static_cast<uint32_t>(block_ << 16 | offset_));
  offset_ += sizeOf(name);
  if (isFile(segments_.back().bounds, type)) ++segments_.back().files;
}

void NameStack::dropLast() {
  segment& s = segments_.back();
  const auto first = index_.begin() + static_cast<std::ptrdiff_t>(s.indexBegin);
  std::pop_heap(first, index_.end(), [this](uint32_t a, uint32_t b) { return less(a, b); });
  const uint32_t pos = index_.back();
  index_.pop_back();
  // The bytes stay in their block after the index entry is gone, so letGo can still copy the name.
  const std::string_view name = nameAt(pos);
  s.dead += sizeOf(name);
  if (isFile(s.bounds, static_cast<unsigned char>(at(pos)[0]))) --s.files;
  letGo(s, name);
}

void NameStack::letGo(segment& s, std::string_view name) {
  s.bound.assign(name);
  s.cut = true;
  ++s.dropped;
}

void NameStack::compact() {
  segment& s = segments_.back();
  const auto first = index_.begin() + static_cast<std::ptrdiff_t>(s.indexBegin);
  // In the order they lie, each name moves down to the end of the one before it, never past
  // where it was.
  std::sort(first, index_.end());
  size_t b = s.block, o = s.offset;
  for (auto it = first; it != index_.end(); ++it) {
    const char* src = at(*it);
    const size_t n = static_cast<unsigned char>(src[1]) + size_t{3};
    if (o + n > kBlock) {
      ++b;
      o = 0;
    }
    char* dst = blocks_[b].get() + o;
    if (dst != src) std::memmove(dst, src, n);
    *it = static_cast<uint32_t>(b << 16 | o);
    o += n;
  }
  block_ = b;
  offset_ = o;
  s.dead = 0;
  // Sorting by position broke the heap order that Offer relies on.
  if (s.heap) {
    std::make_heap(first, index_.end(), [this](uint32_t a, uint32_t c) { return less(a, c); });
  }
}

void NameStack::Offer(std::string_view name, unsigned char type) {
  segment& s = segments_.back();
  if (name.size() > kMaxName || (s.cut && name >= s.bound)) {
    ++s.dropped;
    return;
  }
  const auto cmp = [this](uint32_t a, uint32_t b) { return less(a, b); };
  const auto first = [&] { return index_.begin() + static_cast<std::ptrdiff_t>(s.indexBegin); };
  // Add and Sort leave no heap behind, so it is built again before its front is used.
  if (!s.heap) {
    std::make_heap(first(), index_.end(), cmp);
    s.heap = true;
  }
  // Full by its bounds, a segment keeps a name only in place of one after it.
  const bool full =
      Size() >= s.bounds.maxNames || (isFile(s.bounds, type) && s.files >= s.bounds.maxFiles);
  // The front of the heap is the last name kept; a name that does not come before it would be the
  // next to go anyway.
  if (full && (Size() == 0 || name >= nameAt(index_[s.indexBegin]))) {
    letGo(s, name);
    return;
  }
  const size_t n = sizeOf(name);
  // Each turn compacts, drops one name or gives up, so the loop ends.
  while (!fits(n)) {
    // Moving the names together pays once a good part of what they span was let go; until then
    // the last ones make room.
    if (s.dead >= std::max(n, span() / 8)) {
      compact();
      continue;
    }
    if (Size() == 0 || name >= nameAt(index_[s.indexBegin])) {
      letGo(s, name);
      return;
    }
    dropLast();
  }
  // The name goes in first and the bounds are restored after. With one file allowed and a file b
  // and a directory c kept, a new file a drops c and then b, since only the second drop lowers the
  // count of files.
  append(name, type);
  std::push_heap(first(), index_.end(), cmp);
  while (Size() > s.bounds.maxNames || s.files > s.bounds.maxFiles) dropLast();
  // Names let go for the bounds would otherwise hold blocks up to the budget.
  if (s.dead >= kBlock && s.dead >= span() / 4) compact();
}

bool NameStack::Add(std::string_view name, unsigned char type) {
  segment& s = segments_.back();
  // fits is asked last because it may move on to a new block or grow the index.
  if (name.size() > kMaxName || Size() >= s.bounds.maxNames ||
      (isFile(s.bounds, type) && s.files >= s.bounds.maxFiles) || !fits(sizeOf(name))) {
    ++s.dropped;
    return false;
  }
  append(name, type);
  s.heap = false;
  return true;
}

void NameStack::Sort() {
  segment& s = segments_.back();
  std::sort(index_.begin() + static_cast<std::ptrdiff_t>(s.indexBegin), index_.end(),
            [this](uint32_t a, uint32_t b) { return less(a, b); });
  s.heap = false;
}

size_t NameStack::Size() const { return index_.size() - segments_.back().indexBegin; }

std::string_view NameStack::Name(size_t i) const {
  return nameAt(index_[segments_.back().indexBegin + i]);
}

const char* NameStack::CName(size_t i) const {
  return at(index_[segments_.back().indexBegin + i]) + 2;
}

unsigned char NameStack::Type(size_t i) const {
  return static_cast<unsigned char>(at(index_[segments_.back().indexBegin + i])[0]);
}

size_t NameStack::Dropped() const { return segments_.back().dropped; }

size_t NameStack::Held() const {
  return blocks_.size() * kBlock + index_.capacity() * sizeof(uint32_t);
}

}  // namespace stelvarin::base
