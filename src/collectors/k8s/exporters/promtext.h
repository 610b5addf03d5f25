#pragma once

// A streaming reader of the Prometheus text exposition format that keeps only the samples of
// the metric names a caller asks for. Comments, HELP and TYPE lines, unwanted families and
// timestamps are dropped while reading, and labels are parsed only for wanted lines, so a large
// exposition costs little more than the lines it is read for. Malformed lines, and lines of too
// many label pairs, are skipped one by one; only the source's errors, an over-long line, too many
// wanted samples and too much kept label text end a read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/byte_source.h"

namespace stelvarin::collectors::k8s {

// The label pairs of one sample, names unique, in name order. Names and values share one
// buffer, so a sample with ten labels costs two allocations, not twenty.
class promLabels {
 public:
  using pair = std::pair<std::string_view, std::string_view>;

  promLabels() = default;
  // The pairs in any order; of a name given twice the later pair stays.
  promLabels(std::initializer_list<pair> pairs);
  template <class It>
  promLabels(It first, It last) {
    assign(first, last);
  }
  promLabels(const promLabels& o) { *this = o; }
  promLabels& operator=(const promLabels& o);
  promLabels(promLabels&&) noexcept = default;
  promLabels& operator=(promLabels&&) noexcept = default;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The bytes of the names and values held.
  size_t textBytes() const { return text_.size(); }
  // The i-th pair in name order.
  pair operator[](size_t i) const;
  // The value of name; nullopt when there is none.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // The value of name; throws std::out_of_range when there is none.
  std::string_view at(std::string_view name) const;

  friend bool operator==(const promLabels& a, const promLabels& b);

 private:
  struct entry {
    uint32_t name = 0, nameLen = 0, value = 0, valueLen = 0;  // offsets into text_
  };
  template <class It>
  void assign(It first, It last);
  void build(const pair* pairs, size_t n);

  std::string text_;
  std::vector<entry> entries_;
};

// One kept sample. A histogram's "_bucket", "_sum" and "_count" series are names of their own.
struct promSample {
  std::string Name;
  promLabels Labels;  // empty when the line has no label block
  double Value = 0;
  bool operator==(const promSample&) const = default;
};

template <class It>
void promLabels::assign(It first, It last) {
  std::vector<pair> pairs;
  for (; first != last; ++first) pairs.emplace_back(first->first, first->second);
  build(pairs.data(), pairs.size());
}

struct promNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The metric names to keep: a name is wanted when it is present with the flag set. Looked up
// by string_view, so an unwanted line costs no allocation.
using wantedSet = std::unordered_map<std::string, bool, promNameHash, std::equal_to<>>;

// The line buffer starts at kPromLineStart bytes and grows up to kPromLineMax; a line that does
// not fit together with its line feed ends the read.
inline constexpr size_t kPromLineStart = 65536;
inline constexpr size_t kPromLineMax = 1048576;
// More wanted samples than this end the read with an error and no result.
inline constexpr size_t kPromMaxSamples = 20000;
// A wanted line whose label block holds more pairs than this is skipped as unusable: a line of
// a mebibyte could otherwise keep a hundred thousand pairs, each costing far more than its text.
inline constexpr size_t kPromMaxLabels = 64;
// The label names and values that the samples of one read keep may add up to this many bytes;
// more end the read with an error and no result.
inline constexpr size_t kPromMaxLabelBytes = size_t{16} << 20;

// What one read skipped.
struct promReadStats {
  // Wanted lines that were skipped: no usable shape, no value that parses, or more than
  // kPromMaxLabels label pairs.
  int64_t unusable = 0;
};

// Reads the exposition from src and returns the wanted samples in the order they appear (empty
// when none was found), or the first error: the source's, "line longer than 1048576 bytes",
// "more than 20000 wanted samples", or "exporter answer keeps more than 16777216 bytes of
// labels". With stats, the skipped wanted lines are counted there.
base::Result<std::vector<promSample>> parsePromText(http::byteSource& src, const wantedSet& want,
                                                    promReadStats* stats = nullptr);

// One trimmed line cut into the metric name, the text between the braces of its label block
// (without them) and the rest after the name or the block. ok is false when the line has no
// usable shape (no name, or a label block without its closing brace).
struct promLineParts {
  std::string_view name;
  std::string_view labels;
  std::string_view rest;
  bool ok = false;
};
promLineParts splitPromLine(std::string_view line);

// The label pairs of a label block's text. A later pair with the same name replaces an earlier
// one; the pairs completed before a malformed one are kept.
promLabels parsePromLabels(std::string_view text);

// A sample value: decimal with optional sign, fraction and exponent; NaN, Inf or Infinity in any
// letter case with an optional sign; hexadecimal only with a "p" exponent. The whole field must
// be one number. A magnitude beyond a double gives nullopt; one below the smallest gives 0.
std::optional<double> parsePromValue(std::string_view field);

}  // namespace stelvarin::collectors::k8s
