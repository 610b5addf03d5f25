// The JSON shape of access-log lines: one flat object whose known members are strings. It is read
// in one pass without building a document: known members are decoded into their fields, all
// other members are checked for valid JSON and skipped.

#include <array>
#include <cstring>

#include "base/strings.h"
#include "collectors/k8s/edge/access_log.h"

namespace stelvarin::collectors::k8s {

namespace {

using std::string_view;

// Members of the JSON line, in the order of their slots below.
enum member : int {
  kTime,
  kIP,
  kMethod,
  kHost,
  kPath,
  kProtocol,
  kStatus,
  kBytes,
  kUserAgent,
  kContentType,
  kResponseType,
  kNextAction,
  kRSC,
  kNamespace,
  kIngress,
  kUpstream,
  kRequestID,
  kMemberCount,
};

constexpr std::array<string_view, kMemberCount> kKeys = {
    "time",   "ip",        "method",     "host",         "path",          "protocol",
    "status", "bytes",     "user_agent", "content_type", "response_type", "next_action",
    "rsc",    "namespace", "ingress",    "upstream",     "request_id"};

// Deepest nesting accepted inside a skipped member, as common decoders limit it.
constexpr int kMaxDepth = 10000;

inline bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that end the plain run of a string: the quote, the backslash, control bytes and every
// byte from U+007F on.
struct stopTable {
  bool stop[256];
  constexpr stopTable() : stop() {
    for (int c = 0; c < 256; ++c) stop[c] = c == '"' || c == '\\' || c < 0x20 || c >= 0x7F;
  }
};
constexpr stopTable kStop;

inline bool sameBytes(string_view a, string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Whether a (decoded) member name equals an ASCII key without regard to case. Besides ASCII
// letters, U+017F folds to "s" and U+212A to "k".
bool foldEqual(string_view name, string_view key) {
  size_t i = 0;
  for (char k : key) {
    if (i >= name.size()) return false;
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (c != static_cast<unsigned char>(k) &&
          !(k >= 'a' && k <= 'z' && (c | 0x20) == static_cast<unsigned char>(k))) {
        return false;
      }
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = base::DecodeRune(name, i, cp);
    if (!((k == 's' && cp == 0x17F) || (k == 'k' && cp == 0x212A))) return false;
    i += n;
  }
  return i == name.size();
}

int exactMember(string_view name) {
  auto is = [&](member m) { return sameBytes(name, kKeys[m]) ? static_cast<int>(m) : -1; };
  switch (name.size()) {
    case 2:
      return is(kIP);
    case 3:
      return is(kRSC);
    case 4:
      return name[0] == 't' ? is(kTime) : name[0] == 'h' ? is(kHost) : is(kPath);
    case 5:
      return is(kBytes);
    case 6:
      return name[0] == 'm' ? is(kMethod) : is(kStatus);
    case 7:
      return is(kIngress);
    case 8:
      return name[0] == 'p' ? is(kProtocol) : is(kUpstream);
    case 9:
      return is(kNamespace);
    case 10:
      return name[0] == 'u' ? is(kUserAgent) : is(kRequestID);
    case 11:
      return is(kNextAction);
    case 12:
      return is(kContentType);
    case 13:
      return is(kResponseType);
    default:
      return -1;
  }
}

int lookupMember(string_view name) {
  if (int m = exactMember(name); m >= 0) return m;
  for (int m = 0; m < kMemberCount; ++m) {
    if (foldEqual(name, kKeys[m])) return m;
  }
  return -1;
}

class reader {
 public:
  explicit reader(string_view s) : s_(s) {}

  void ws() {
    while (p_ < s_.size() && isWS(s_[p_])) ++p_;
  }
  bool eof() const { return p_ >= s_.size(); }
  char peek() const { return s_[p_]; }
  bool consume(char c) {
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // Reads a member name: a view of the text when it holds no escape or non-ASCII byte, else
  // decoded into scratch.
  bool name(string_view& out, std::string& scratch) {
    if (!consume('"')) return false;
    size_t start = p_;
    while (p_ < s_.size() && !kStop.stop[static_cast<unsigned char>(s_[p_])]) ++p_;
    if (p_ < s_.size() && s_[p_] == '"') {
      out = s_.substr(start, p_ - start);
      ++p_;
      return true;
    }
    p_ = start - 1;
    if (!str(&scratch)) return false;
    out = scratch;
    return true;
  }

  // Whether the last string read held a control character (escaped, or a raw U+007F).
  bool control() const { return control_; }
  // Whether a read that failed ran out of text: for the head of a longer line, a part that the
  // head cut, not a part that is wrong.
  bool ranOut() const { return p_ >= s_.size() || short_; }

  // Reads a string (the opening quote is next) into out, decoding escapes; each raw byte that is
  // not valid UTF-8 becomes U+FFFD. When out is null the string is only checked.
  bool str(std::string* out) {
    if (!consume('"')) return false;
    control_ = false;
    // The plain run up to the first quote, escape, control or non-ASCII byte is copied whole.
    size_t start = p_;
    while (p_ < s_.size() && !kStop.stop[static_cast<unsigned char>(s_[p_])]) ++p_;
    if (out) out->assign(s_.substr(start, p_ - start));
    while (p_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        if (c == 0x7F) control_ = true;
        if (out) *out += static_cast<char>(c);
        ++p_;
        continue;
      }
      char32_t cp;
      size_t n = base::DecodeRune(s_, p_, cp);
      if (out) {
        if (n == 1) {
          *out += "\xEF\xBF\xBD";
        } else {
          out->append(s_.substr(p_, n));
        }
      }
      p_ += n;
    }
    return false;
  }

  // Checks one JSON value of any type without recursion.
  bool skipValue() {
    // Open containers, innermost last: true for an object.
    std::string stack;
    for (;;) {
      ws();
      if (eof()) return false;
      char c = peek();
      if (c == '{' || c == '[') {
        ++p_;
        if (static_cast<int>(stack.size()) >= kMaxDepth) return false;
        stack += c;
        ws();
        if (consume(c == '{' ? '}' : ']')) {
          stack.pop_back();
        } else if (c == '{') {
          if (!memberName()) return false;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        if (!str(nullptr)) return false;
      } else if (!scalar()) {
        return false;
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        if (stack.empty()) return true;
        ws();
        char open = stack.back();
        if (consume(',')) {
          if (open == '{') {
            ws();
            if (!memberName()) return false;
          }
          break;
        }
        if (!consume(open == '{' ? '}' : ']')) return false;
        stack.pop_back();
      }
    }
  }

 private:
  // A member name and its colon inside a skipped object.
  bool memberName() {
    if (eof() || peek() != '"' || !str(nullptr)) return false;
    ws();
    return consume(':');
  }

  bool hex4(uint32_t& v) {
    if (p_ + 4 > s_.size()) {
      short_ = true;
      return false;
    }
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[p_ + i];
      int h = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (h < 0) return false;
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  bool escape(std::string* out) {
    ++p_;  // the backslash
    if (eof()) return false;
    char c = s_[p_++];
    char plain = 0;
    switch (c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return false;
    }
    if (c != 'u') {
      if (static_cast<unsigned char>(plain) < 0x20) control_ = true;
      if (out) *out += plain;
      return true;
    }
    uint32_t v;
    if (!hex4(v)) return false;
    char32_t cp = v;
    if (v >= 0xD800 && v <= 0xDFFF) {
      if (v < 0xDC00 && lowHalfCut()) {
        short_ = true;
        return false;
      }
      cp = 0xFFFD;
      // A high surrogate directly followed by an escaped low one makes one character; any
      // other surrogate is replaced and what follows is read on its own.
      if (v < 0xDC00 && p_ + 6 <= s_.size() && s_[p_] == '\\' && s_[p_ + 1] == 'u') {
        size_t save = p_;
        p_ += 2;
        uint32_t lo;
        if (hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
          cp = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
        } else {
          p_ = save;
        }
      }
    }
    if (cp < 0x20 || cp == 0x7F) control_ = true;
    if (out) base::AppendRune(*out, cp);
    return true;
  }

  // Whether the text ends in the beginning of an escaped low surrogate: the text of a head cut
  // between the two halves of one character.
  bool lowHalfCut() const {
    const string_view left = s_.substr(p_);
    if (left.size() >= 6) return false;
    for (size_t i = 0; i < left.size(); ++i) {
      const char c = left[i];
      const bool fits =
          i == 0   ? c == '\\'
          : i == 1 ? c == 'u'
                   : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!fits) return false;
    }
    return true;
  }

  bool literal(string_view word) {
    if (s_.size() - p_ < word.size()) short_ = true;
    if (s_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool scalar() {
    char c = peek();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }

  bool number() {
    auto digit = [&] { return p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9'; };
    consume('-');
    if (!digit()) return false;
    if (s_[p_] == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    if (consume('.')) {
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      if (!consume('+')) consume('-');
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    return true;
  }

  string_view s_;
  size_t p_ = 0;
  bool control_ = false;
  bool short_ = false;
};

// Scratch fields of one line; thread-local so that their storage is reused line after line.
struct jsonScratch {
  std::array<std::string, kMemberCount> value;
  std::array<bool, kMemberCount> set{};
  std::array<bool, kMemberCount> control{};
  std::string name;
};

void dropControls(std::string& s) {
  size_t w = 0;
  for (size_t r = 0; r < s.size(); ++r) {
    unsigned char c = static_cast<unsigned char>(s[r]);
    if (c < 0x20 || c == 0x7F) continue;
    s[w++] = static_cast<char>(c);
  }
  s.resize(w);
}

// Moves the text members that are kept as they are into the record. Decoded strings are valid
// UTF-8 already; cleaning only drops control characters.
void takeTextMembers(jsonScratch& js, accessRecord& rec) {
  auto take = [&](member m, std::string& field) {
    if (!js.set[m]) return;
    field.swap(js.value[m]);
    if (js.control[m]) dropControls(field);
  };
  take(kHost, rec.Host);
  take(kProtocol, rec.Protocol);
  take(kUserAgent, rec.UserAgent);
  take(kContentType, rec.ContentType);
  take(kResponseType, rec.ResponseType);
  take(kNextAction, rec.NextAction);
  take(kRSC, rec.RSC);
  take(kNamespace, rec.Namespace);
  take(kIngress, rec.Ingress);
  take(kUpstream, rec.Upstream);
  take(kRequestID, rec.RequestID);
  rec.Full = js.set[kHost] && js.set[kResponseType] && js.set[kNextAction] && js.set[kRSC] &&
             js.set[kContentType];
}

}  // namespace

bool parseJSONAccess(string_view text, accessRecord& rec, bool& has_time) {
  rec.Clear();
  has_time = false;
  thread_local jsonScratch js;
  js.set.fill(false);
  reader r(text);
  r.ws();
  if (!r.consume('{')) return false;
  r.ws();
  if (!r.consume('}')) {
    for (;;) {
      r.ws();
      string_view name;
      if (r.eof() || r.peek() != '"' || !r.name(name, js.name)) return false;
      r.ws();
      if (!r.consume(':')) return false;
      r.ws();
      if (r.eof()) return false;
      int m = lookupMember(name);
      if (m < 0) {
        if (!r.skipValue()) return false;
      } else if (r.peek() == '"') {
        if (!r.str(&js.value[m])) return false;
        js.set[m] = true;
        js.control[m] = r.control();
      } else {
        // null unsets the member; any other type makes the line unusable.
        if (r.peek() != 'n' || !r.skipValue()) return false;
        js.set[m] = false;
      }
      r.ws();
      if (r.consume(',')) continue;
      if (r.consume('}')) break;
      return false;
    }
  }
  r.ws();
  if (!r.eof()) return false;

  if (!js.set[kIP] || !js.set[kMethod] || !js.set[kPath] || !js.set[kStatus] || !js.set[kBytes]) {
    return false;
  }
  takeTextMembers(js, rec);
  if (js.set[kTime]) {
    auto t = parseLogRFC3339(js.value[kTime]);
    if (!t) {
      rec.Clear();
      return false;
    }
    rec.Time = *t;
    has_time = true;
  }
  int status;
  int64_t bytes;
  if (!clientAddress(js.value[kIP], rec.Client) || !method(js.value[kMethod], rec.Method) ||
      !requestPath(js.value[kPath], rec.Path) ||
      !statusAndBytes(js.value[kStatus], js.value[kBytes], status, bytes)) {
    rec.Clear();
    has_time = false;
    return false;
  }
  rec.Status = status;
  rec.Bytes = bytes;
  return true;
}

bool parseJSONHead(string_view text, accessRecord& rec, bool& has_time) {
  rec.Clear();
  has_time = false;
  thread_local jsonScratch js;
  js.set.fill(false);
  reader r(text);
  r.ws();
  if (!r.consume('{')) return false;
  // The members the head holds whole; one that the head cut is left out, but for the path,
  // which is kept as far as it goes. A failure that is not the head's end makes the line as
  // unusable as it would make a whole one.
  bool path_cut = false;
  for (bool first = true;; first = false) {
    r.ws();
    if (r.eof()) break;
    if (first && r.consume('}')) break;
    string_view name;
    if (r.peek() != '"' || !r.name(name, js.name)) {
      if (r.ranOut()) break;
      return false;
    }
    r.ws();
    if (!r.consume(':')) {
      if (r.eof()) break;
      return false;
    }
    r.ws();
    if (r.eof()) break;
    int m = lookupMember(name);
    if (m < 0) {
      if (!r.skipValue()) {
        if (r.ranOut()) break;
        return false;
      }
    } else if (r.peek() == '"') {
      if (!r.str(&js.value[m])) {
        if (!r.ranOut()) return false;
        if (m == kPath) {
          js.set[m] = true;
          js.control[m] = true;
          path_cut = true;
        }
        break;
      }
      js.set[m] = true;
      js.control[m] = r.control();
    } else if (r.peek() != 'n') {
      return false;  // a known member of another type than string or null
    } else if (!r.skipValue()) {
      if (r.ranOut()) break;
      return false;
    } else {
      js.set[m] = false;
    }
    r.ws();
    if (r.eof()) break;
    if (r.consume(',')) continue;
    // An object that ends inside the head is whole; only white space may follow it.
    if (!r.consume('}')) return false;
    r.ws();
    if (!r.eof()) return false;
    break;
  }

  if (!js.set[kIP]) return false;
  takeTextMembers(js, rec);
  auto fail = [&] {
    rec.Clear();
    has_time = false;
    return false;
  };
  if (js.set[kTime]) {
    auto t = parseLogRFC3339(js.value[kTime]);
    if (!t) return fail();
    rec.Time = *t;
    has_time = true;
  }
  if (!clientAddress(js.value[kIP], rec.Client)) return fail();
  if (js.set[kMethod] && !method(js.value[kMethod], rec.Method)) return fail();
  if (js.set[kPath]) {
    std::string& path = js.value[kPath];
    if (path_cut) {
      dropControls(path);
      if (!path.empty()) {
        const bool whole = path.find_first_of("?#") != std::string::npos;
        if (!requestPath(path, rec.Path)) return fail();
        if (!whole) rec.Path.append(kCutMark);
      }
    } else if (!requestPath(path, rec.Path)) {
      return fail();
    }
  }
  // The answer only when the head holds both its parts.
  if (js.set[kStatus] && js.set[kBytes]) {
    int status;
    int64_t bytes;
    if (!statusAndBytes(js.value[kStatus], js.value[kBytes], status, bytes)) return fail();
    rec.Status = status;
    rec.Bytes = bytes;
  }
  rec.Truncated = true;
  return true;
}

}  // namespace stelvarin::collectors::k8s
