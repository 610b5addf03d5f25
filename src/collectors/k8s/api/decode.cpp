#include "collectors/k8s/api/decode.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

namespace stelvarin::collectors::k8s::decode {

void takeString(std::string& dst, std::string& src) {
  // Short texts fit in the string itself; a long one keeps the parser's buffer only when it
  // fills most of it.
  if (src.size() > 15 && src.capacity() <= src.size() * 2) {
    dst = std::move(src);
  } else {
    dst.assign(src.data(), src.size());
  }
}

const Type& stringType() {
  static const StringType t;
  return t;
}
const Type& intType() {
  static const IntType t;
  return t;
}
const Type& boolType() {
  static const BoolType t;
  return t;
}
const Type& rawType() {
  static const RawType t;
  return t;
}

namespace {

// The most of the parser's error message that is kept.
constexpr size_t kMaxErrorBytes = 512;
// A ValueReader keeps the buffer of its last value for the next one up to this size.
constexpr size_t kKeptValueBytes = size_t{64} << 10;

using TextMap = std::map<std::string, std::string>;

size_t textBytes(const TextMap& m) {
  size_t n = 0;
  for (const auto& [k, v] : m) n += k.size() + v.size();
  return n;
}

}  // namespace

void FilteredMapType::reset(void* v) const { static_cast<TextMap*>(v)->clear(); }

size_t FilteredMapType::heapBytes(const void* v) const { return TypeOf<TextMap>().heapBytes(v); }

const Type* FilteredMapType::inner() const { return &stringType(); }

void* FilteredMapType::insert(void* v, std::string& key) const {
  auto& m = *static_cast<TextMap*>(v);
  if (!keep_(key)) return nullptr;
  auto it = m.find(key);
  if (it == m.end()) {
    if (m.size() >= maxEntries_ || textBytes(m) + key.size() > maxBytes_) return nullptr;
    std::string k;
    takeString(k, key);
    it = m.emplace(std::move(k), std::string()).first;
  } else {
    it->second.clear();  // the last of duplicate keys wins
  }
  return &it->second;
}

void FilteredMapType::entryDone(void* v, void* value) const {
  auto& m = *static_cast<TextMap*>(v);
  if (textBytes(m) <= maxBytes_) return;
  // The value just set does not fit: its entry goes.
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (&it->second == value) {
      m.erase(it);
      return;
    }
  }
}

// Source hands the parser one byte at a time from a whole text, and can copy the bytes of a
// stretch of it aside as they pass (a raw member). Over a stream read into a buffer, it takes
// one value after the other out whole (takeValue), within the bound of one value.
class ValueReader::Source {
 public:
  // A whole text.
  Source(const char* data, size_t len) : data_(data), filled_(len), end_(len) {}
  // A stream.
  explicit Source(ReadFn read) : read_(std::move(read)) {
    buf_.resize(kBufferSize);
    data_ = buf_.data();
  }

  bool available() { return pos_ < end_ || more(); }
  char peek() const { return data_[pos_]; }
  void advance() { ++pos_; }

  // Starts the bound of the value beginning at the current byte.
  void beginValue(size_t max_bytes) {
    size_t here = base_ + pos_;
    limit_ = max_bytes > std::numeric_limits<size_t>::max() - here
                 ? std::numeric_limits<size_t>::max()
                 : here + max_bytes;
    end_ = visibleEnd();
  }

  void startCapture(std::string* out) {
    capture_ = out;
    capture_->clear();
    capture_from_ = pos_;
  }
  void stopCapture() {
    if (capture_ == nullptr) return;
    capture_->append(data_ + capture_from_, pos_ - capture_from_);
    capture_ = nullptr;
  }

  // Appends to out the bytes of the value that begins at the current byte and moves past them;
  // false when the input ends first (error() then says whether by a read error or the bound).
  // Only the value's end is looked for, with a count of open objects and lists, so what a value
  // over its bound costs is the bound's bytes in out and nothing else; the parser sees whole
  // values only.
  // Past grow_from bytes, grow() is asked once whether the value may grow further; an error it
  // returns ends the value.
  bool takeValue(std::string& out, size_t grow_from = std::numeric_limits<size_t>::max(),
                 const std::function<base::Status()>& grow = {}) {
    const char first = data_[pos_];
    const bool scalar = first != '{' && first != '[' && first != '"';
    size_t depth = 0;
    bool in_text = false, escaped = false;
    while (true) {
      if (pos_ == end_ && !more()) return scalar && eof_ && !error_;  // a number may end the input
      const size_t from = pos_;
      const bool done = scalar ? passScalar() : passNested(depth, in_text, escaped);
      out.append(data_ + from, pos_ - from);
      if (done) return true;
      if (out.size() > grow_from && grow) {
        if (auto st = grow(); !st) {
          error_ = st.error();
          return false;
        }
        grow_from = std::numeric_limits<size_t>::max();
      }
    }
  }

  // What ended the input early: a read error or a value over its bound.
  const std::optional<base::Error>& error() const { return error_; }

 private:
  size_t visibleEnd() const {
    size_t allowed = limit_ - base_;  // limit_ >= base_ while a value is read
    return std::min(filled_, std::max(allowed, pos_));
  }

  // Moves past the bytes of a number or literal that the buffer holds; true at its end.
  bool passScalar() {
    while (pos_ < end_) {
      if (isDelimiter(data_[pos_])) return true;
      ++pos_;
    }
    return false;
  }

  // Moves past the bytes of an object, list or text that the buffer holds; true once past its
  // last byte. Texts, the bulk of most values, are passed a quote or backslash at a time.
  bool passNested(size_t& depth, bool& in_text, bool& escaped) {
    while (pos_ < end_) {
      if (escaped) {
        escaped = false;
        ++pos_;
        continue;
      }
      if (in_text) {
        const char* at = data_ + pos_;
        const char* quote = static_cast<const char*>(std::memchr(at, '"', end_ - pos_));
        const char* stop = quote != nullptr ? quote : data_ + end_;
        if (const void* slash = std::memchr(at, '\\', stop - at)) {
          pos_ = static_cast<const char*>(slash) - data_ + 1;
          escaped = true;
          continue;
        }
        pos_ = stop - data_;
        if (quote == nullptr) return false;
        ++pos_;
        in_text = false;
        if (depth == 0) return true;
        continue;
      }
      const char c = data_[pos_++];
      if (c == '"') {
        in_text = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return true;
      }
    }
    return false;
  }

  static bool isDelimiter(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':' || c == '{' ||
           c == '}' || c == '[' || c == ']' || c == '"';
  }

  bool more() {
    if (error_ || eof_) return false;
    if (end_ < filled_) {
      error_ = base::MakeError(too_large_.empty() ? "JSON value larger than " +
                                                        std::to_string(max_value_bytes_) + " bytes"
                                                  : too_large_);
      return false;
    }
    if (!read_) {
      eof_ = true;
      return false;
    }
    base_ += filled_;
    pos_ = filled_ = end_ = 0;
    auto n = read_(buf_.data(), buf_.size());
    if (!n) {
      error_ = n.error();
      return false;
    }
    if (*n == 0) {
      eof_ = true;
      return false;
    }
    filled_ = *n;
    end_ = visibleEnd();
    if (end_ == 0) return more();  // reports the bound
    return true;
  }

  friend class ValueReader;
  ReadFn read_;
  std::string buf_;
  const char* data_ = nullptr;
  size_t base_ = 0;    // stream offset of data_[0]
  size_t pos_ = 0;     // next byte
  size_t filled_ = 0;  // bytes in the buffer
  size_t end_ = 0;     // bytes the current value may see
  size_t limit_ = std::numeric_limits<size_t>::max();
  size_t max_value_bytes_ = std::numeric_limits<size_t>::max();
  std::string too_large_;
  std::string* capture_ = nullptr;
  size_t capture_from_ = 0;
  std::optional<base::Error> error_;
  bool eof_ = false;
  std::string value_;  // the value takeValue took last, for next
};

namespace {

using Source = ValueReader::Source;

// The parser's view of a Source.
class SourceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  SourceIterator() = default;
  explicit SourceIterator(Source* s) : s_(s) {}
  char operator*() const { return s_->peek(); }
  SourceIterator& operator++() {
    s_->advance();
    return *this;
  }
  SourceIterator operator++(int) {
    SourceIterator old = *this;
    s_->advance();
    return old;
  }
  // Only ever compared with the end iterator: equal once the source has no more bytes.
  friend bool operator==(const SourceIterator& a, const SourceIterator& b) {
    Source* s = a.s_ != nullptr ? a.s_ : b.s_;
    return s == nullptr || !s->available();
  }

 private:
  Source* s_ = nullptr;
};

// The SAX handler: fills typed values as the parser reports them.
class Handler {
 public:
  Handler(Source* src, const Type& type, void* root) : src_(src) {
    frames_.reserve(16);
    pending_ = root;
    pending_type_ = &type;
    type.reset(root);
  }

  const std::string& error() const { return error_; }

  bool null() {
    return scalar(
        "null", [](const Type*, void*) { return true; }, true);
  }
  bool boolean(bool b) {
    return scalar("boolean", [b](const Type* t, void* v) { return t->setBool(v, b); });
  }
  bool number_integer(int64_t i) {
    return scalar(
        "number", [i](const Type* t, void* v) { return t->setInt(v, i); }, false, true);
  }
  bool number_unsigned(uint64_t u) {
    return scalar(
        "number", [u](const Type* t, void* v) { return t->setUint(v, u); }, false, true);
  }
  bool number_float(double d, const std::string& text) {
    // Say why an integer member refused it: a fraction or exponent, or a value out of range.
    const char* what = text.find_first_of(".eE") != std::string::npos ? "number with a fraction"
                                                                      : "number out of range";
    return scalar(
        what, [d](const Type* t, void* v) { return t->setFloat(v, d); }, false, true);
  }
  bool string(std::string& s) {
    return scalar("string", [&s](const Type* t, void* v) { return t->setString(v, s); });
  }
  bool binary(nlohmann::json::binary_t&) { return fail("binary data is not JSON"); }

  bool start_object(size_t) { return start(Type::Shape::kRecord); }
  bool start_array(size_t) { return start(Type::Shape::kList); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }

  const Skipped& skipped() const { return skipped_; }

  bool key(std::string& k) {
    if (skip_depth_ > 0) return true;
    Frame& f = frames_.back();
    if (f.type->shape() == Type::Shape::kRecord) {
      const Field* field = f.type->find(k);
      if (field == nullptr) {
        skip_next_ = true;
        return true;
      }
      pending_ = static_cast<char*>(f.target) + field->offset;
      pending_type_ = field->type;
      pending_label_ = field->key;
      // Records start at their zero value; only a member seen before in this object must be
      // reset, so that the last of duplicates wins whole.
      uint64_t bit = field->index < 64 ? uint64_t{1} << field->index : 0;
      if (bit == 0 || (f.seen & bit) != 0) field->type->reset(pending_);
      f.seen |= bit;
      if (field->type->shape() == Type::Shape::kRaw) {
        if (src_ == nullptr) {
          // Copying a raw member needs the byte positions of a Source.
          needs_source_ = true;
          return false;
        }
        // The value's bytes begin after the key: copy them aside from here.
        capture_target_ = static_cast<std::string*>(pending_);
        src_->startCapture(capture_target_);
      }
      return true;
    }
    pending_label_ = "{}";
    pending_type_ = f.type->inner();
    pending_ = f.type->insert(f.target, k);
    if (pending_ == nullptr) skip_next_ = true;  // an entry the map does not keep
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." without the bracketed prefix.
    if (what.starts_with("[json.exception.")) {
      size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    // The parser quotes the token it was reading, which may be as long as the input: the text
    // goes into logs, and its start says enough.
    if (what.size() > kMaxErrorBytes) {
      error_ = std::string(what.substr(0, kMaxErrorBytes)) + "...";
    } else {
      error_ = what;
    }
    return false;
  }

 private:
  struct Frame {
    const Type* type;
    void* target;
    std::string_view label;
    uint64_t seen;  // record members met so far, by field index
    int depth;      // the nesting level of the value
  };

  // Where the next value goes: false when it is to be skipped.
  bool slot(void*& target, const Type*& type, std::string_view& label) {
    if (skip_next_) {
      skip_next_ = false;
      return false;
    }
    if (!frames_.empty() && frames_.back().type->shape() == Type::Shape::kList) {
      const Frame& f = frames_.back();
      target = f.type->append(f.target);
      type = f.type->inner();
      label = "[]";
      return true;
    }
    target = pending_;
    type = pending_type_;
    label = pending_label_;
    pending_ = nullptr;
    pending_type_ = nullptr;
    return type != nullptr;
  }

  template <class Set>
  bool scalar(const char* json_type, Set set, bool is_null = false, bool is_number = false) {
    if (skip_depth_ > 0) return true;
    void* target = nullptr;
    const Type* type = nullptr;
    std::string_view label;
    if (!slot(target, type, label)) return true;
    if (type->shape() == Type::Shape::kRaw) {
      finishCapture(is_number);
      return true;
    }
    if (is_null) {
      type->reset(target);
      return true;
    }
    void* value = target;
    if (type->shape() == Type::Shape::kOptional) {
      target = type->emplace(target);
      type = type->inner();
    }
    if (!set(type, target)) return mismatch(json_type, type, label);
    if (!frames_.empty() && frames_.back().type->shape() == Type::Shape::kMap) {
      frames_.back().type->entryDone(frames_.back().target, value);
    }
    return true;
  }

  bool tooDeep() {
    return fail("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }

  bool start(Type::Shape want) {
    ++depth_;
    if (skip_depth_ > 0) {
      ++skip_depth_;
      // What is skipped of an element already dropped is only counted, however deep.
      if (depth_ > kMaxDepth && !dropping_) return tooDeep();
      return true;
    }
    void* target = nullptr;
    const Type* type = nullptr;
    std::string_view label;
    // The slot comes first, so that an element too deep is in its list to be dropped.
    bool kept = slot(target, type, label);
    if (depth_ > kMaxDepth) return tooDeep();
    if (!kept) {
      skip_depth_ = 1;
      return true;
    }
    if (type->shape() == Type::Shape::kRaw) {
      skip_depth_ = 1;
      capturing_ = true;
      return true;
    }
    if (type->shape() == Type::Shape::kOptional) {
      target = type->emplace(target);
      type = type->inner();
    }
    bool fits = want == Type::Shape::kList
                    ? type->shape() == Type::Shape::kList
                    : type->shape() == Type::Shape::kRecord || type->shape() == Type::Shape::kMap;
    if (!fits) return mismatch(want == Type::Shape::kList ? "array" : "object", type, label);
    // The target is fresh: the root was reset, elements and entries are made new, a member
    // seen twice was reset by key().
    frames_.push_back(Frame{type, target, label, 0, depth_});
    return true;
  }

  bool end() {
    --depth_;
    if (skip_depth_ > 0) {
      if (--skip_depth_ == 0) {
        if (capturing_) finishCapture(false);
        dropping_ = false;
      }
      return true;
    }
    frames_.pop_back();
    return true;
  }

  // Drops the element of the innermost tolerant list that failed to decode with msg, and skips
  // what is left of its JSON; false when no tolerant list holds the failure.
  bool dropElement(std::string& msg) {
    size_t i = frames_.size();
    while (i > 0 && !frames_[i - 1].type->tolerant()) --i;
    if (i == 0) return false;
    const Frame& list = frames_[i - 1];
    if (capturing_) {
      // The copy goes into the element about to be dropped.
      src_->stopCapture();
      capturing_ = false;
      capture_target_ = nullptr;
    }
    list.type->dropLast(list.target);
    skip_depth_ = depth_ - list.depth;  // the element's containers still open
    dropping_ = skip_depth_ > 0;
    frames_.resize(i);
    pending_ = nullptr;
    pending_type_ = nullptr;
    skip_next_ = false;
    if (skipped_.count++ == 0) skipped_.first = std::move(msg);
    return true;
  }

  // Ends the copy of a raw member: drops what stood between the key and the value (the colon,
  // white space) and, after a number, the one byte the parser reads past its end.
  void finishCapture(bool number) {
    capturing_ = false;
    src_->stopCapture();
    std::string& text = *capture_target_;
    capture_target_ = nullptr;
    size_t lead = 0;
    while (lead < text.size() && (text[lead] == ':' || text[lead] == ' ' || text[lead] == '\t' ||
                                  text[lead] == '\n' || text[lead] == '\r')) {
      ++lead;
    }
    text.erase(0, lead);
    if (number) {
      while (!text.empty() && (text.back() < '0' || text.back() > '9')) text.pop_back();
    }
  }

  bool mismatch(const char* json_type, const Type* type, std::string_view label) {
    std::string path;
    for (const Frame& f : frames_) {
      if (f.label.empty() || f.label == "[]" || f.label == "{}") continue;
      if (!path.empty()) path += '.';
      path += f.label;
    }
    if (!label.empty() && label != "[]" && label != "{}") {
      if (!path.empty()) path += '.';
      path += label;
    }
    std::string msg =
        std::string("cannot decode ") + json_type + " into " + std::string(type->name());
    if (!path.empty()) msg += " at \"" + path + "\"";
    return fail(std::move(msg));
  }

  bool fail(std::string msg) {
    if (dropElement(msg)) return true;
    error_ = std::move(msg);
    return false;
  }

  Source* src_;
  std::vector<Frame> frames_;
  void* pending_ = nullptr;
  const Type* pending_type_ = nullptr;
  std::string_view pending_label_;
  bool skip_next_ = false;
  int skip_depth_ = 0;
  int depth_ = 0;
  bool dropping_ = false;  // the skip is what is left of a dropped element
  Skipped skipped_;
  bool capturing_ = false;
  std::string* capture_target_ = nullptr;
  std::string error_;
  bool needs_source_ = false;

 public:
  // Whether it stopped at a raw member without a Source to copy it from.
  bool needsSource() const { return needs_source_; }
};

template <class Iterator>
base::Status runParse(Handler& h, Iterator first, Iterator last) {
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(std::move(first), std::move(last), &h,
                                   nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return base::Fail(std::string("decoding JSON: ") + e.what());
  }
  if (ok) return base::Ok();
  return base::Fail(h.error());
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

base::Status decodeInto(std::string_view text, const Type& type, void* out, Skipped* skipped) {
  // White space around the value changes nothing; leaving it out spares the parser a padded
  // tail byte by byte.
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  {
    // Plain pointers are the parser's fastest input; they serve every type without raw members.
    Handler h(nullptr, type, out);
    auto st = runParse(h, text.data(), text.data() + text.size());
    if (!h.needsSource()) {
      if (skipped != nullptr) *skipped = h.skipped();
      return st;
    }
  }
  Source src(text.data(), text.size());
  Handler h(&src, type, out);
  auto st = runParse(h, SourceIterator(&src), SourceIterator());
  if (skipped != nullptr) *skipped = h.skipped();
  return st;
}

ValueReader::ValueReader(ReadFn read, size_t max_value_bytes, std::string too_large,
                         LargeValues large)
    : src_(std::make_unique<Source>(std::move(read))), large_(std::move(large)) {
  src_->max_value_bytes_ = max_value_bytes;
  src_->too_large_ = std::move(too_large);
}

ValueReader::~ValueReader() {
  if (inside_ && large_.leave) large_.leave();
}

base::Status ValueReader::next(const Type& type, void* out) {
  // The caller is done with the large value read last.
  if (inside_) {
    inside_ = false;
    if (large_.leave) large_.leave();
  }
  if (broken_) return base::Fail(*broken_);
  Source& s = *src_;
  s.beginValue(s.max_value_bytes_);
  while (s.available() && isSpace(s.peek())) s.advance();
  if (!s.available()) {
    broken_ = s.error().value_or(base::MakeError(kEOF));
    return base::Fail(*broken_);
  }
  s.beginValue(s.max_value_bytes_);
  std::string& text = s.value_;
  text.clear();
  base::Status st = base::Ok();
  auto grow = [this, &s]() -> base::Status {
    if (large_.enter) {
      if (auto st = large_.enter(); !st) return st;
    }
    inside_ = true;
    // Room for the whole bound at once: a string grown by doubling would hold its old buffer
    // and a copy of it at every step, up to twice the bound. The room's pages are touched only
    // as the value fills them.
    if (s.max_value_bytes_ != std::numeric_limits<size_t>::max()) {
      s.value_.reserve(s.max_value_bytes_);
    }
    return base::Ok();
  };
  if (s.takeValue(text, large_.enter ? large_.freeBytes : std::numeric_limits<size_t>::max(),
                  grow)) {
    st = decodeInto(text, type, out);
  } else {
    st = base::Fail(s.error().value_or(base::MakeError(kUnexpectedEOF)));
  }
  // The buffer stays for the next value unless this one was a large one.
  if (text.capacity() > kKeptValueBytes) std::string().swap(text);
  if (!st) {
    broken_ = st.error();
    if (inside_) {
      inside_ = false;
      if (large_.leave) large_.leave();
    }
  }
  return st;
}

}  // namespace stelvarin::collectors::k8s::decode
