#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json_string.h"
#include "base/strings.h"
#include "collectors/fim/manifest.h"

namespace stelvarin::collectors::fim {

namespace {

// ---- decoding ----

constexpr size_t kMaxManifestDepth = 256;

// The members a reader knows, named once for every object that has them.
enum class mk : uint8_t {
  Other,
  Id,
  Version,
  RulesetRev,
  Roots,
  Entries,
  Unacked,
  Path,
  Hash,
  HashTruncated,
  Unreadable,
  Mode,
  UID,
  GID,
  Size,
  MTime,
  Capability,
  Link,
  Legacy,
  Changes,
  Dropped,
  Rebuilt,
  RebuildReason,
  Kind,
  WasHash,
  WasSize,
  WasLink,
  Detected,
};

struct memberName {
  std::string_view name;
  mk id;
};

// In the order the writer writes them, so a known key is found after few comparisons.
constexpr memberName kRootMembers[] = {
    {"id", mk::Id},       {"version", mk::Version}, {"ruleset_rev", mk::RulesetRev},
    {"roots", mk::Roots}, {"entries", mk::Entries}, {"unacked", mk::Unacked},
};
constexpr memberName kEntryMembers[] = {
    {"path", mk::Path},
    {"hash", mk::Hash},
    {"hash_truncated", mk::HashTruncated},
    {"unreadable", mk::Unreadable},
    {"mode", mk::Mode},
    {"uid", mk::UID},
    {"gid", mk::GID},
    {"size", mk::Size},
    {"mtime", mk::MTime},
    {"capability", mk::Capability},
    {"link", mk::Link},
    {"legacy", mk::Legacy},
};
constexpr memberName kUnackedMembers[] = {
    {"changes", mk::Changes},
    {"dropped", mk::Dropped},
    {"rebuilt", mk::Rebuilt},
    {"rebuild_reason", mk::RebuildReason},
};
constexpr memberName kChangeMembers[] = {
    {"path", mk::Path},
    {"change", mk::Kind},
    {"hash", mk::Hash},
    {"was_hash", mk::WasHash},
    {"hash_truncated", mk::HashTruncated},
    {"unreadable", mk::Unreadable},
    {"size", mk::Size},
    {"was_size", mk::WasSize},
    {"mode", mk::Mode},
    {"uid", mk::UID},
    {"gid", mk::GID},
    {"capability", mk::Capability},
    {"link", mk::Link},
    {"was_link", mk::WasLink},
    {"detected", mk::Detected},
};

// The known member named k, or none. The length and first byte rule out almost every other
// name before the texts are compared.
template <size_t N>
const memberName* findMember(std::string_view k, const memberName (&names)[N]) {
  if (k.empty()) return nullptr;
  for (const memberName& m : names) {
    if (m.name.size() == k.size() && m.name[0] == k[0] && m.name == k) return &m;
  }
  return nullptr;
}

// The JSON reader's buffer for the text of a string or a number. The reader appends each of its
// bytes with push_back, which std::string keeps out of line in the reader's loop (a fifth of the
// instructions of a decode); here that is a check and two stores, and only growing is out of
// line. The text stays terminated by a zero byte, as the reader's number conversion needs. The
// other constructors, the assignments and append are what the reader's binary formats, never
// used here, need to compile.
class tokenText {
 public:
  using value_type = char;

  tokenText() = default;
  tokenText(const char* s) { append(std::string_view(s)); }  // NOLINT(google-explicit-constructor)
  tokenText(size_t n, char c) {
    while (n-- > 0) push_back(c);
  }
  tokenText(const tokenText& o) { append(o.view()); }
  tokenText(tokenText&& o) noexcept
      : buf_(std::move(o.buf_)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  tokenText& operator=(const tokenText& o) {
    if (this != &o) {
      clear();
      append(o.view());
    }
    return *this;
  }
  tokenText& operator=(tokenText&& o) noexcept {
    buf_ = std::move(o.buf_);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
    return *this;
  }

  [[gnu::always_inline]] void push_back(char c) {
    if (size_ + 1 >= cap_) grow();
    buf_[size_++] = c;
    buf_[size_] = '\0';
  }
  void append(std::string_view s) {
    for (char c : s) push_back(c);
  }
  void append(const tokenText& s) { append(s.view()); }
  void clear() {
    size_ = 0;
    if (buf_) buf_[0] = '\0';
  }
  const char* data() const { return buf_ ? buf_.get() : ""; }
  size_t size() const { return size_; }
  std::string_view view() const { return {data(), size_}; }

 private:
  [[gnu::noinline]] void grow() {
    const size_t cap = std::max<size_t>(64, cap_ * 2);
    auto buf = std::make_unique<char[]>(cap);
    if (buf_) std::memcpy(buf.get(), buf_.get(), size_ + 1);
    buf_ = std::move(buf);
    cap_ = cap;
  }

  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// The JSON types with that buffer.
using tokenJson = nlohmann::basic_json<std::map, std::vector, tokenText>;

// Reads the manifest's JSON events straight into records; no document tree is built. A key is
// looked up among the members of its object as it arrives, so no key is copied except a
// record's path, which is copied once into the string that becomes the record's map key.
class manifestSax {
 public:
  using json = tokenJson;

  // A manifest without a version is of the first format.
  manifestSax() { m_.version = 1; }

  bool null() { return value(vt::Null); }
  bool boolean(bool b) {
    b_ = b;
    return value(vt::Bool);
  }
  bool number_integer(json::number_integer_t v) {
    i_ = v;
    return value(vt::Int);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    u_ = v;
    return value(vt::Uint);
  }
  // The reader's binary formats give the text of a float as a std::string.
  template <class Text>
  bool number_float(json::number_float_t, const Text&) {
    return value(vt::Float);
  }
  bool string(json::string_t& s) {
    s_ = &s;
    return value(vt::String);
  }
  bool binary(json::binary_t&) { return fail("unexpected binary value"); }
  bool start_object(size_t) {
    if (++depth_ > kMaxManifestDepth) return fail("nested too deeply");
    return value(vt::Object);
  }
  // Texts are copied out of the reader's buffer, never moved: a moved-from buffer would be
  // grown again from nothing for the next text.
  bool key(json::string_t& text) {
    const std::string_view k = text.view();
    switch (frames_.back()) {
      case fr::Entries:
        path_.assign(k);
        base::RestoreByteRunes(path_);
        break;
      case fr::Root:
        member_ = findMember(k, kRootMembers);
        break;
      case fr::Entry:
        member_ = findMember(k, kEntryMembers);
        break;
      case fr::Unacked:
        member_ = findMember(k, kUnackedMembers);
        break;
      case fr::Change:
        member_ = findMember(k, kChangeMembers);
        break;
      default:
        break;
    }
    return true;
  }
  bool end_object() { return end(); }
  bool start_array(size_t) {
    if (++depth_ > kMaxManifestDepth) return fail("nested too deeply");
    return value(vt::Array);
  }
  bool end_array() { return end(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (err_.empty()) err_ = ex.what();
    return false;
  }

  const std::string& error() const { return err_; }
  bool done() const { return done_; }
  // The decoded manifest, or the error of a version this reader does not know.
  base::Result<Manifest> take() {
    if (m_.version < 1 || m_.version > kManifestVersion) {
      return base::Fail("unsupported manifest version " + std::to_string(m_.version));
    }
    // The records of the first format know neither set-id bits nor capabilities.
    if (m_.version < 2) {
      for (auto& [path, e] : entries_) e.legacy = true;
    }
    m_.entries = std::make_shared<const EntryMap>(std::move(entries_));
    return std::move(m_);
  }

 private:
  enum class vt { Null, Bool, Int, Uint, Float, String, Object, Array };
  enum class fr { Top, Root, Roots, Entries, Entry, Unacked, Changes, Change, Skip };

  static const char* typeName(vt t) {
    switch (t) {
      case vt::Null:
        return "null";
      case vt::Bool:
        return "bool";
      case vt::Int:
      case vt::Uint:
      case vt::Float:
        return "number";
      case vt::String:
        return "string";
      case vt::Object:
        return "object";
      case vt::Array:
        return "array";
    }
    return "value";
  }

  bool fail(std::string msg) {
    if (err_.empty()) err_ = std::move(msg);
    return false;
  }
  // The name of the current member; only known members have values that can be wrong.
  std::string memberText() const { return member_ != nullptr ? std::string(member_->name) : ""; }
  bool wrongType(vt t, const char* want) {
    return fail("member \"" + memberText() + "\" has type " + typeName(t) + ", want " + want);
  }
  bool outOfRange() { return fail("member \"" + memberText() + "\" is out of range"); }

  // The current member of the object being read, mk::Other for one this reader does not know.
  mk member() const { return member_ != nullptr ? member_->id : mk::Other; }

  bool push(fr f) {
    frames_.push_back(f);
    return true;
  }
  // A container under a key that is not read: skipped whole.
  bool skip(vt t) {
    if (t == vt::Object || t == vt::Array) {
      skipDepth_ = 1;
      return push(fr::Skip);
    }
    return true;
  }

  // The text of a string value, in the reader's buffer until the next value is read.
  bool getText(vt t, std::string_view& out) {
    if (t == vt::Null) return true;
    if (t != vt::String) return wrongType(t, "string");
    out = s_->view();
    if (out.find('\xF4') != std::string_view::npos) {
      restored_.assign(out);
      base::RestoreByteRunes(restored_);
      out = restored_;
    }
    return true;
  }
  bool getString(vt t, std::string& out) {
    std::string_view text;
    if (!getText(t, text)) return false;
    if (t == vt::String) out.assign(text);
    return true;
  }
  bool getBool(vt t, bool& out) {
    if (t == vt::Null) return true;
    if (t != vt::Bool) return wrongType(t, "bool");
    out = b_;
    return true;
  }
  bool getInt(vt t, int64_t& out) {
    if (t == vt::Null) return true;
    if (t == vt::Int) {
      out = i_;
      return true;
    }
    if (t == vt::Uint && u_ <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(u_);
      return true;
    }
    if (t == vt::Uint) return outOfRange();
    return wrongType(t, "integer");
  }
  bool getOptInt(vt t, std::optional<int64_t>& out) {
    if (t == vt::Null) return true;
    int64_t v = 0;
    if (!getInt(t, v)) return false;
    out = v;
    return true;
  }
  bool getU32(vt t, bool& has, uint32_t& out) {
    if (t == vt::Null) return true;
    int64_t v = 0;
    if (t == vt::Int || t == vt::Uint) {
      if (!getInt(t, v)) return false;
      if (v < 0 || v > static_cast<int64_t>(UINT32_MAX)) return outOfRange();
      has = true;
      out = static_cast<uint32_t>(v);
      return true;
    }
    return wrongType(t, "integer");
  }
  bool getOptU32(vt t, std::optional<uint32_t>& out) {
    bool has = false;
    uint32_t v = 0;
    if (!getU32(t, has, v)) return false;
    if (has) out = v;
    return true;
  }
  bool getHash(vt t, Entry& e) {
    std::string_view text;
    if (!getText(t, text)) return false;
    if (text.empty()) return true;
    if (!ParseHashText(text, e.Hash)) return fail("malformed hash " + base::Quote(text));
    e.hasHash = true;
    return true;
  }
  bool getCapability(vt t, Entry& e) {
    std::string_view text;
    if (!getText(t, text)) return false;
    base::Sha256Digest d{};
    if (text.empty()) {
      e.Capability.reset();
      return true;
    }
    if (!ParseHashText(text, d)) return fail("malformed capability " + base::Quote(text));
    e.Capability = OptionalDigest(d);
    return true;
  }
  bool getMode(vt t, Entry& e) {
    std::string_view text;
    if (!getText(t, text)) return false;
    if (text.empty()) return true;
    if (!ParseModeText(text, e.Mode)) return fail("malformed mode " + base::Quote(text));
    e.hasMode = true;
    return true;
  }

  bool value(vt t) {
    switch (frames_.back()) {
      case fr::Top:
        done_ = true;
        if (t == vt::Object) return push(fr::Root);
        if (t == vt::Null) return true;
        return fail(std::string("manifest is a JSON ") + typeName(t) + ", want object");
      case fr::Root:
        return rootValue(t);
      case fr::Roots: {
        if (t != vt::String)
          return fail(std::string("root has type ") + typeName(t) + ", want string");
        std::string r;
        getString(t, r);
        m_.roots.push_back(std::move(r));
        return true;
      }
      case fr::Entries:
        if (t == vt::Null) return true;
        if (t != vt::Object) {
          return fail("entry " + base::Quote(path_) + " has type " + typeName(t) + ", want object");
        }
        entry_ = Entry{};
        return push(fr::Entry);
      case fr::Entry:
        return entryValue(t);
      case fr::Unacked:
        return unackedValue(t);
      case fr::Changes:
        if (t != vt::Object)
          return fail(std::string("change has type ") + typeName(t) + ", want object");
        change_ = Change{};
        changeKind_ = false;
        return push(fr::Change);
      case fr::Change:
        return changeValue(t);
      case fr::Skip:
        if (t == vt::Object || t == vt::Array) ++skipDepth_;
        return true;
    }
    return false;
  }

  bool rootValue(vt t) {
    switch (member()) {
      case mk::Id:
        return getString(t, m_.id);
      case mk::Version:
        return getInt(t, m_.version);
      case mk::RulesetRev:
        return getInt(t, m_.rulesetRev);
      case mk::Roots:
        if (t == vt::Null) return true;
        if (t != vt::Array) return wrongType(t, "array");
        m_.roots.clear();
        return push(fr::Roots);
      case mk::Entries:
        if (t == vt::Null) return true;
        if (t != vt::Object) return wrongType(t, "object");
        return push(fr::Entries);
      case mk::Unacked:
        if (t == vt::Null) return true;
        if (t != vt::Object) return wrongType(t, "object");
        return push(fr::Unacked);
      default:
        return skip(t);
    }
  }

  bool entryValue(vt t) {
    Entry& e = entry_;
    switch (member()) {
      case mk::Path:
        // The map key names the record; the copy inside it is only checked for its type.
        return t == vt::Null || t == vt::String || wrongType(t, "string");
      case mk::Hash:
        return getHash(t, e);
      case mk::HashTruncated:
        return getBool(t, e.HashTruncated);
      case mk::Unreadable:
        return getBool(t, e.Unreadable);
      case mk::Mode:
        return getMode(t, e);
      case mk::UID:
        return getU32(t, e.hasUID, e.UID);
      case mk::GID:
        return getU32(t, e.hasGID, e.GID);
      case mk::Size:
        return getInt(t, e.Size);
      case mk::MTime:
        return getInt(t, e.MTime);
      case mk::Capability:
        return getCapability(t, e);
      case mk::Link:
        return getBool(t, e.Link);
      case mk::Legacy:
        return getBool(t, e.legacy);
      default:
        return skip(t);
    }
  }

  bool unackedValue(vt t) {
    Unacked& u = m_.unacked;
    switch (member()) {
      case mk::Changes:
        if (t == vt::Null) return true;
        if (t != vt::Array) return wrongType(t, "array");
        u.changes.clear();
        return push(fr::Changes);
      case mk::Dropped:
        if (!getInt(t, u.dropped)) return false;
        if (u.dropped < 0) return fail("member \"dropped\" is negative");
        return true;
      case mk::Rebuilt:
        return getBool(t, u.rebuilt);
      case mk::RebuildReason:
        return getString(t, u.rebuildReason);
      default:
        return skip(t);
    }
  }

  bool changeValue(vt t) {
    Change& c = change_;
    switch (member()) {
      case mk::Path:
        return getString(t, c.Path);
      case mk::Kind: {
        std::string_view kind;
        if (!getText(t, kind)) return false;
        if (t == vt::Null) return true;
        auto k = ParseChangeKind(kind);
        if (!k) return fail("unknown change kind " + base::Quote(kind));
        c.Kind = *k;
        changeKind_ = true;
        return true;
      }
      case mk::Hash:
        return getString(t, c.Hash);
      case mk::WasHash:
        return getString(t, c.WasHash);
      case mk::HashTruncated:
        return getBool(t, c.HashTruncated);
      case mk::Unreadable:
        return getBool(t, c.Unreadable);
      case mk::Size:
        return getOptInt(t, c.Size);
      case mk::WasSize:
        return getOptInt(t, c.WasSize);
      case mk::Mode:
        return getString(t, c.Mode);
      case mk::UID:
        return getOptU32(t, c.UID);
      case mk::GID:
        return getOptU32(t, c.GID);
      case mk::Capability:
        return getString(t, c.Capability);
      case mk::Link:
        return getBool(t, c.Link);
      case mk::WasLink:
        return getBool(t, c.WasLink);
      case mk::Detected:
        return getString(t, c.Detected);
      default:
        return skip(t);
    }
  }

  bool end() {
    --depth_;
    switch (frames_.back()) {
      case fr::Skip:
        if (--skipDepth_ > 0) return true;
        break;
      case fr::Entry:
        // Written in key order, so each record normally goes at the end. The path's string
        // becomes the map's key; the next key is copied into a new one.
        entries_.insert_or_assign(entries_.end(), std::move(path_), std::move(entry_));
        break;
      case fr::Change:
        if (!changeKind_) return fail("change without a kind");
        m_.unacked.changes.push_back(std::move(change_));
        break;
      default:
        break;
    }
    frames_.pop_back();
    return true;
  }

  std::vector<fr> frames_{fr::Top};
  size_t depth_ = 0;
  size_t skipDepth_ = 0;
  bool done_ = false;
  std::string err_;
  const memberName* member_ = nullptr;  // the key just read, when it names a known member
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  json::string_t* s_ = nullptr;
  std::string restored_;  // a text with byte runes, restored

  Manifest m_;
  EntryMap entries_;
  std::string path_;  // the key of the record being read
  Entry entry_;
  Change change_;
  bool changeKind_ = false;
};

// The bytes of a descriptor, read through a 64 KiB buffer and up to a cap, so that the memory
// stays at the buffer whatever the file's size.
class fdSource {
 public:
  fdSource(int fd, size_t cap) : fd_(fd), cap_(cap) {}

  // Reads the next bytes into the buffer and sets [p, end) to them; false at the end of the
  // input, after a failed read and once the cap is reached. Kept out of line: the reader's loop
  // over the bytes calls it once per buffer.
  [[gnu::noinline]] bool refill(const char*& p, const char*& end) {
    if (done_) return false;
    for (;;) {
      const size_t want = std::min(sizeof buf_, cap_ - total_);
      if (want == 0) {
        // One byte past the cap tells a file of exactly cap bytes from a larger one.
        char probe;
        const ssize_t n = ::read(fd_, &probe, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) tooLarge_ = true;
        if (n < 0) readErr_ = errno;
        done_ = true;
        return false;
      }
      const ssize_t n = ::read(fd_, buf_, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) readErr_ = errno;
        done_ = true;
        return false;
      }
      total_ += static_cast<size_t>(n);
      p = buf_;
      end = buf_ + n;
      return true;
    }
  }

  // The input went on past the cap.
  bool tooLarge() const { return tooLarge_; }
  // The errno of a read that failed, 0 when none did.
  int readError() const { return readErr_; }

 private:
  int fd_;
  size_t cap_;
  size_t total_ = 0;
  bool done_ = false;
  bool tooLarge_ = false;
  int readErr_ = 0;
  char buf_[64 << 10];
};

// A source's bytes as an input iterator for the JSON reader, which compares its iterator with
// the end one before it takes each byte. The iterator keeps its place in the buffer itself, so
// that comparison is one of two pointers, inline, and the buffer is refilled only when it finds
// the buffered bytes used up: a byte costs about what it costs from memory.
class fdIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  fdIterator() = default;  // the end
  explicit fdIterator(fdSource* s) : s_(s) {}
  const char& operator*() const { return *p_; }
  fdIterator& operator++() {
    ++p_;
    return *this;
  }
  fdIterator operator++(int) {
    fdIterator old = *this;
    ++p_;
    return old;
  }
  // Equal when both are at the end: the reader compares only its iterator with the end one, and
  // a byte left in the buffer answers at once.
  friend bool operator==(const fdIterator& a, const fdIterator& b) {
    return a.atEnd() && b.atEnd();
  }

 private:
  bool atEnd() const { return p_ == end_ && (s_ == nullptr || !s_->refill(p_, end_)); }

  fdSource* s_ = nullptr;
  // The bytes of the buffer not taken yet; refilled by a comparison, hence mutable.
  mutable const char* p_ = nullptr;
  mutable const char* end_ = nullptr;
};

template <class It>
base::Result<Manifest> decodeWith(It first, It last) {
  manifestSax sax;
  bool ok = false;
  try {
    ok = tokenJson::sax_parse(first, last, &sax, tokenJson::input_format_t::json,
                              /*strict=*/false);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  if (!ok || !sax.done()) {
    return base::Fail(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  }
  return sax.take();
}

class jsonWriter {
 public:
  explicit jsonWriter(const std::function<bool(std::string_view)>& write) : write_(write) {
    buf_.reserve(kChunk + 8192);
  }
  void raw(std::string_view s) {
    buf_.append(s);
    maybeFlush();
  }
  void str(std::string_view s) {
    // The texts (file names above all) are bytes: those that are not UTF-8 go as byte runes,
    // so that a manifest read back names the files it was written with.
    base::AppendJsonString(buf_, s,
                           {.invalid = base::InvalidBytes::kByteRunes, .shortEscapes = true});
    maybeFlush();
  }
  void hash(const Entry& e) {
    AppendHashText(buf_, e);
    maybeFlush();
  }
  void digest(const base::Sha256Digest& d) {
    AppendDigestText(buf_, d);
    maybeFlush();
  }
  void num(int64_t v) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    buf_.append(b, r.ptr);
  }
  bool finish() {
    flush();
    return ok_;
  }

 private:
  static constexpr size_t kChunk = 64 << 10;
  void maybeFlush() {
    if (buf_.size() >= kChunk) flush();
  }
  void flush() {
    if (ok_ && !buf_.empty()) ok_ = write_(buf_);
    buf_.clear();
  }
  const std::function<bool(std::string_view)>& write_;
  std::string buf_;
  bool ok_ = true;
};

void writeChange(jsonWriter& w, const Change& c) {
  w.raw("{\"path\":");
  w.str(c.Path);
  w.raw(",\"change\":\"");
  w.raw(ChangeKindText(c.Kind));
  w.raw("\"");
  if (!c.Hash.empty()) {
    w.raw(",\"hash\":");
    w.str(c.Hash);
  }
  if (!c.WasHash.empty()) {
    w.raw(",\"was_hash\":");
    w.str(c.WasHash);
  }
  if (c.HashTruncated) w.raw(",\"hash_truncated\":true");
  if (c.Unreadable) w.raw(",\"unreadable\":true");
  if (c.Size) {
    w.raw(",\"size\":");
    w.num(*c.Size);
  }
  if (c.WasSize) {
    w.raw(",\"was_size\":");
    w.num(*c.WasSize);
  }
  if (!c.Mode.empty()) {
    w.raw(",\"mode\":");
    w.str(c.Mode);
  }
  if (c.UID) {
    w.raw(",\"uid\":");
    w.num(*c.UID);
  }
  if (c.GID) {
    w.raw(",\"gid\":");
    w.num(*c.GID);
  }
  if (!c.Capability.empty()) {
    w.raw(",\"capability\":");
    w.str(c.Capability);
  }
  if (c.Link) w.raw(",\"link\":true");
  if (c.WasLink) w.raw(",\"was_link\":true");
  w.raw(",\"detected\":");
  w.str(c.Detected);
  w.raw("}");
}

void writeEntry(jsonWriter& w, const std::string& path, const Entry& e) {
  w.str(path);
  w.raw(":{\"path\":");
  w.str(path);
  if (e.hasHash) {
    w.raw(",\"hash\":\"");
    w.hash(e);
    w.raw("\"");
  }
  if (e.HashTruncated) w.raw(",\"hash_truncated\":true");
  if (e.Unreadable) w.raw(",\"unreadable\":true");
  if (e.hasMode) {
    w.raw(",\"mode\":\"");
    w.raw(FormatMode(e.Mode));
    w.raw("\"");
  }
  if (e.hasUID) {
    w.raw(",\"uid\":");
    w.num(e.UID);
  }
  if (e.hasGID) {
    w.raw(",\"gid\":");
    w.num(e.GID);
  }
  w.raw(",\"size\":");
  w.num(e.Size);
  w.raw(",\"mtime\":");
  w.num(e.MTime);
  if (e.Capability) {
    w.raw(",\"capability\":\"");
    w.digest(*e.Capability);
    w.raw("\"");
  }
  if (e.Link) w.raw(",\"link\":true");
  if (e.legacy) w.raw(",\"legacy\":true");
  w.raw("}");
}

}  // namespace

base::Result<Manifest> decodeManifest(std::string_view text) {
  return decodeWith(text.begin(), text.end());
}

base::Result<Manifest> decodeManifestFd(int fd, size_t cap) {
  auto src = std::make_unique<fdSource>(fd, cap);
  auto m = decodeWith(fdIterator(src.get()), fdIterator());
  if (src->readError() != 0) return base::Fail(base::ErrnoError("read", "", src->readError()));
  if (src->tooLarge() && !m) {
    return base::Fail("manifest larger than " + std::to_string(cap) + " bytes");
  }
  return m;
}

bool encodeManifest(const Manifest& m, const std::function<bool(std::string_view)>& write) {
  jsonWriter w(write);
  w.raw("{\"id\":");
  w.str(m.id);
  w.raw(",\"version\":");
  w.num(kManifestVersion);
  w.raw(",\"ruleset_rev\":");
  w.num(m.rulesetRev);
  w.raw(",\"roots\":[");
  for (size_t i = 0; i < m.roots.size(); ++i) {
    if (i > 0) w.raw(",");
    w.str(m.roots[i]);
  }
  w.raw("],\"entries\":{");
  if (m.entries) {
    bool first = true;
    for (const auto& [path, e] : *m.entries) {
      if (!first) w.raw(",");
      first = false;
      writeEntry(w, path, e);
    }
  }
  w.raw("},\"unacked\":{");
  const Unacked& u = m.unacked;
  bool any = false;
  auto sep = [&] {
    if (any) w.raw(",");
    any = true;
  };
  if (!u.changes.empty()) {
    sep();
    w.raw("\"changes\":[");
    for (size_t i = 0; i < u.changes.size(); ++i) {
      if (i > 0) w.raw(",");
      writeChange(w, u.changes[i]);
    }
    w.raw("]");
  }
  if (u.dropped != 0) {
    sep();
    w.raw("\"dropped\":");
    w.num(u.dropped);
  }
  if (u.rebuilt) {
    sep();
    w.raw("\"rebuilt\":true");
  }
  if (!u.rebuildReason.empty()) {
    sep();
    w.raw("\"rebuild_reason\":");
    w.str(u.rebuildReason);
  }
  w.raw("}}\n");
  return w.finish();
}

std::string encodeManifestString(const Manifest& m) {
  std::string out;
  encodeManifest(m, [&](std::string_view s) {
    out.append(s);
    return true;
  });
  return out;
}

}  // namespace stelvarin::collectors::fim
