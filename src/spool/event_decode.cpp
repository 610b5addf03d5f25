// A strict JSON decoder for one events line, straight into the record. Lines are small and
// many, so it neither builds a document tree nor copies what it skips.
#include "spool/event_decode.h"

#include <cstring>

#include "base/decimal.h"
#include "base/json.h"
#include "base/strings.h"

namespace stelvarin::spool {
namespace {

// A line nests at most as deep as any JSON document read: the event object and the containers
// of an unknown member together.
constexpr size_t kMaxDepth = base::kMaxJsonDepth;

// Each value except kUnknown has one row in kFields and one case in Decoder::object(). A new
// record key needs both: without the row its member is skipped as unknown, without the case it is
// accepted but its value is not read.
enum class Field {
  kUnknown,
  kV,
  kType,
  kSeverity,
  kTitle,
  kDetail,
  kOccurredAt,
  kDedupeKey,
  kLabels
};

struct FieldName {
  std::string_view name;
  Field field;
};
// The names must stay in lower case, because fieldFor lowers the bytes of the key only and
// compares them with these as they stand.
constexpr FieldName kFields[] = {
    {"v", Field::kV},
    {"type", Field::kType},
    {"severity", Field::kSeverity},
    {"title", Field::kTitle},
    {"detail", Field::kDetail},
    {"occurred_at", Field::kOccurredAt},
    {"dedupe_key", Field::kDedupeKey},
    {"labels", Field::kLabels},
};

// The record's keys differ from each other in more than letter case, so an exact match and a
// case-blind match always find the same field.
Field fieldFor(std::string_view key) {
  for (const auto& f : kFields) {
    if (key == f.name) return f.field;
  }
  for (const auto& f : kFields) {
    // Equal lengths keep f.name[i] in range in the loop below and stop a prefix from matching:
    // "typ" is not "type".
    if (key.size() != f.name.size()) continue;
    size_t i = 0;
    while (i < key.size() && base::LowerASCII(key[i]) == f.name[i]) ++i;
    if (i == key.size()) return f.field;
  }
  return Field::kUnknown;
}

// Gives errors the record's own spelling of a member: a line with "TITLE":5 is reported as member
// "title".
std::string_view keyOf(Field f) {
  for (const auto& x : kFields) {
    if (x.field == f) return x.name;
  }
  return "?";
}

// What a value must be, judged from its first byte alone. kInvalid stands both for a byte that
// starts no value and for the end of the input.
enum class Kind { kObject, kArray, kString, kNumber, kBool, kNull, kInvalid };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kBool:
      return "bool";
    case Kind::kNull:
      return "null";
    default:
      return "value";
  }
}

// One cursor, p_, moves over the text. A method that reads a value expects p_ on the value's first
// byte and leaves it just behind the last one; white space after it is the caller's to skip. A
// method that returns false has recorded the reason through fail(), and its callers pass the false
// up without reading on. The text, the event and the error string are held by pointer or reference
// and must outlive the decoder.
class Decoder {
 public:
  Decoder(std::string_view text, Event& ev, std::string& err)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()), ev_(ev), err_(err) {}

  bool Run() {
    skipSpace();
    switch (peekKind()) {
      case Kind::kObject:
        if (!object()) return false;
        break;
      case Kind::kNull:
        // Nothing is stored for null, so a fresh Event keeps V = 0 and ParseEvent then refuses it
        // as "unsupported v=0".
        if (!literal("null")) return false;
        break;
      case Kind::kInvalid:
        // An empty or blank line lands here too; syntax() then reports the unexpected end of the
        // input instead of this context.
        return syntax("looking for beginning of value");
      default:
        return fail(std::string("cannot decode ") + kindName(peekKind()) + " into an event");
    }
    skipSpace();
    if (p_ != end_) return syntax("after top-level value");
    return true;
  }

 private:
  // Keeps the first message and returns false, so that callers can write return fail(...). It
  // relies on err_ being empty at the start, which decodeEvent sees to.
  bool fail(std::string msg) {
    if (err_.empty()) err_ = std::move(msg);
    return false;
  }
  // Describes the byte at p_, so callers move p_ to the offending byte first. At the end of the
  // input the context is dropped, as there is no byte to show.
  bool syntax(const char* context) {
    if (p_ >= end_) return fail("unexpected end of JSON input");
    char c = *p_;
    std::string msg = "invalid character ";
    // Control characters and the single quote go through Quote, since between plain single quotes
    // they would be unreadable or ambiguous.
    if (static_cast<unsigned char>(c) < 0x20 || c == '\'') {
      msg += base::Quote(std::string_view(&c, 1));
    } else {
      msg.push_back('\'');
      msg.push_back(c);
      msg.push_back('\'');
    }
    msg.push_back(' ');
    msg.append(context);
    msg.append(" at offset ");
    // A byte offset counted from 0 in the text given to the decoder. When ParseEvent has replaced
    // invalid bytes, that is the repaired text, where a single bad byte takes up three.
    msg.append(std::to_string(p_ - begin_));
    return fail(std::move(msg));
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  Kind peekKind() const {
    if (p_ >= end_) return Kind::kInvalid;
    switch (*p_) {
      case '{':
        return Kind::kObject;
      case '[':
        return Kind::kArray;
      case '"':
        return Kind::kString;
      case 't':
      case 'f':
        return Kind::kBool;
      case 'n':
        return Kind::kNull;
      default:
        return (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) ? Kind::kNumber : Kind::kInvalid;
    }
  }

  // Skips white space before c but not after it; the caller does that before it looks at the next
  // value.
  bool expect(char c, const char* context) {
    skipSpace();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return syntax(context);
  }

  // Checks only the word's own bytes. In "nullx" the word is accepted and the x is refused by
  // whoever looks for a comma, a closing bracket or the end.
  bool literal(std::string_view word) {
    // The length test has to come first, or memcmp would read past the end of the input.
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      // Point at the first byte that differs.
      size_t i = 0;
      while (p_ + i < end_ && i < word.size() && p_[i] == word[i]) ++i;
      // For "trUe" p_ ends up on the U; for a line cut off after "nul" it reaches end_, and the
      // error becomes the unexpected end of the input.
      p_ += i;
      return syntax("in literal");
    }
    p_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?; integral is set when there is neither a
  // fraction nor an exponent.
  bool number(std::string_view& text, bool& integral) {
    const char* start = p_;
    integral = true;
    if (p_ < end_ && *p_ == '-') ++p_;
    auto digit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    if (!digit()) return syntax("in numeric literal");
    // A leading zero is the whole integer part. In "01" the number ends after the 0, and the
    // caller then fails on the 1, as it finds no comma or closing bracket.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (!digit()) return syntax("after decimal point in numeric literal");
      while (digit()) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) return syntax("in exponent of numeric literal");
      while (digit()) ++p_;
    }
    // A view into the input, not a copy, with the sign, fraction and exponent included.
    text = std::string_view(start, p_ - start);
    return true;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(char32_t& out) {
    if (end_ - p_ < 4) {
      // With fewer than four bytes left the escape cannot be complete, so the error is reported as
      // the end of the input whatever those bytes are.
      p_ = end_;
      return syntax("in \\u hexadecimal character escape");
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int v = hexValue(p_[i]);
      if (v < 0) {
        p_ += i;
        return syntax("in \\u hexadecimal character escape");
      }
      // Most significant digit first: "00e9" gives 0, 0, 14 and then 14 * 16 + 9 = 233, which is
      // U+00E9.
      out = out * 16 + static_cast<char32_t>(v);
    }
    p_ += 4;
    return true;
  }

  // Reads a string at p_ (on its opening quote). With out, its decoded text is stored there;
  // without, it is only checked. A lone surrogate escape becomes U+FFFD.
  bool string(std::string* out) {
    ++p_;
    if (out) out->clear();
    while (true) {
      const char* run = p_;
      // Plain bytes are taken as one run and appended together. The cast matters where char is
      // signed: a UTF-8 byte such as 0xE2 would be negative there and be taken for a control
      // character.
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) {
        ++p_;
      }
      if (out) out->append(run, p_ - run);
      if (p_ >= end_) return syntax("in string literal");
      char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      // The run stops only at a quote, a backslash, a control character or the end, so what is
      // refused here is an unescaped control character, such as a raw tab.
      if (c != '\\') return syntax("in string literal");
      ++p_;
      if (p_ >= end_) return syntax("in string escape code");
      char e = *p_++;
      char simple = 0;
      switch (e) {
        case '"':
          simple = '"';
          break;
        case '\\':
          simple = '\\';
          break;
        case '/':
          simple = '/';
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u': {
          char32_t cp = 0;
          if (!hex4(cp)) return false;
          // A high surrogate needs a second escape right behind it; six bytes are the backslash,
          // the u and four digits. If fewer are left, the surrogate counts as a lone one.
          if (cp >= 0xD800 && cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            char32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              cp = 0xFFFD;
              p_ = save;  // the second escape is a character of its own
            }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          if (out) base::AppendRune(*out, cp);
          // Goes round the push_back below, which would add the unset simple as a NUL byte.
          continue;
        }
        default:
          // e was already consumed; stepping back makes the error show the unknown escape letter
          // itself.
          --p_;
          return syntax("in string escape code");
      }
      if (out) out->push_back(simple);
    }
  }

  // Checks one value of any kind without keeping it.
  bool skipValue() {
    // Open containers are kept here instead of in recursive calls, so deep nesting costs one byte
    // a level and no call stack.
    std::string stack;  // '{' or '[' per open container
    while (true) {
      skipSpace();
      switch (peekKind()) {
        case Kind::kObject:
        case Kind::kArray: {
          // stack.size() + 1 is the depth already open, with the event object counted as one. The
          // check comes before the push, so the stack stays within the limit.
          if (stack.size() + 1 >= kMaxDepth) return fail("exceeded max depth");
          char open = *p_++;
          stack.push_back(open);
          skipSpace();
          char close = open == '{' ? '}' : ']';
          if (p_ < end_ && *p_ == close) {
            ++p_;
            stack.pop_back();
            // An empty container is a complete value, so control goes on to the closing loop
            // below, as after a number or a string.
            break;
          }
          if (open == '{') {
            if (p_ >= end_ || *p_ != '"')
              return syntax("looking for beginning of object key string");
            // The key and its colon are consumed here, and after each comma further down, so the
            // outer loop starts on a value in arrays and objects alike.
            if (!string(nullptr) || !expect(':', "after object key")) return false;
          }
          continue;  // the first element
        }
        case Kind::kString:
          if (!string(nullptr)) return false;
          break;
        case Kind::kNumber: {
          std::string_view t;
          bool integral;
          // Only the form is checked. The text is dropped, so an unknown member may hold a number
          // too large for any integer type.
          if (!number(t, integral)) return false;
          break;
        }
        case Kind::kBool:
          if (!literal(*p_ == 't' ? "true" : "false")) return false;
          break;
        case Kind::kNull:
          if (!literal("null")) return false;
          break;
        case Kind::kInvalid:
          return syntax("looking for beginning of value");
      }
      // After a complete value: close containers or go on to the next element.
      while (true) {
        if (stack.empty()) return true;
        skipSpace();
        char close = stack.back() == '{' ? '}' : ']';
        if (p_ < end_ && *p_ == close) {
          ++p_;
          stack.pop_back();
          // The container just closed is itself a finished value of the one around it, so the same
          // test runs again: in "[[1]]" both brackets are closed here.
          continue;
        }
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          if (stack.back() == '{') {
            skipSpace();
            if (p_ >= end_ || *p_ != '"')
              return syntax("looking for beginning of object key string");
            if (!string(nullptr) || !expect(':', "after object key")) return false;
          }
          // Leaves the inner loop only; the outer one reads the next value. In "[1,]" it finds the
          // closing bracket there, which starts no value, and fails.
          break;
        }
        return syntax(stack.back() == '{' ? "after object key:value pair" : "after array element");
      }
    }
  }

  bool wrongType(Kind got, std::string_view member, const char* want) {
    return fail(std::string("cannot decode ") + kindName(got) + " into member \"" +
                std::string(member) + "\" of type " + want);
  }

  bool stringMember(Field f, std::string& dst) {
    Kind k = peekKind();
    if (k == Kind::kNull) return literal("null");  // null leaves the member as it was
    if (k == Kind::kInvalid) return syntax("looking for beginning of value");
    if (k != Kind::kString) return wrongType(k, keyOf(f), "string");
    // string() clears dst first, so a repeated member replaces the earlier text instead of being
    // added to it.
    return string(&dst);
  }

  bool versionMember() {
    Kind k = peekKind();
    if (k == Kind::kNull) return literal("null");
    if (k == Kind::kInvalid) return syntax("looking for beginning of value");
    if (k != Kind::kNumber) return wrongType(k, "v", "integer");
    std::string_view t;
    bool integral;
    if (!number(t, integral)) return false;
    auto v = base::ParseDecimal<int64_t>(t, {.sign = true});
    // The fraction or exponent is refused by its form, not its value: 1.0 and 1e0 fail although
    // both equal 1. A number outside int64_t, such as 9223372036854775808, fails as well.
    if (!integral || !v) {
      return fail("cannot decode number " + std::string(t) + " into member \"v\" of type integer");
    }
    ev_.V = *v;
    return true;
  }

  bool labelsMember() {
    Kind k = peekKind();
    if (k == Kind::kNull) {
      // Unlike a null for a string or for v, a null here discards the labels of an earlier
      // "labels" member.
      ev_.Labels.clear();
      return literal("null");
    }
    if (k == Kind::kInvalid) return syntax("looking for beginning of value");
    if (k != Kind::kObject) return wrongType(k, "labels", "object");
    ev_.Labels.clear();  // a repeated member replaces the earlier one
    ++p_;
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string key;
    while (true) {
      skipSpace();
      if (p_ >= end_ || *p_ != '"') return syntax("looking for beginning of object key string");
      if (!string(&key) || !expect(':', "after object key")) return false;
      skipSpace();
      Kind vk = peekKind();
      // A repeated label finds its existing slot, so it counts once towards the limit and the
      // later value stands. The slot exists before its value is checked, so a failed line can
      // leave an empty label behind in ev_.
      std::string& slot = ev_.Labels[key];
      if (vk == Kind::kNull) {
        slot.clear();
        if (!literal("null")) return false;
      } else if (vk == Kind::kString) {
        if (!string(&slot)) return false;
      } else if (vk == Kind::kInvalid) {
        return syntax("looking for beginning of value");
      } else {
        return fail(std::string("cannot decode ") + kindName(vk) + " into label " +
                    base::Quote(key) + " of type string");
      }
      skipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        return true;
      }
      return syntax("after object key:value pair");
    }
  }

  // Reads the members in the order of the line, straight into ev_. Members already read stay there
  // when a later one fails.
  bool object() {
    ++p_;
    skipSpace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    while (true) {
      skipSpace();
      if (p_ >= end_ || *p_ != '"') return syntax("looking for beginning of object key string");
      if (!string(&key_) || !expect(':', "after object key")) return false;
      skipSpace();
      bool ok = true;
      // The switch has no default case, and ok starts as true: a field without a case would leave
      // p_ on its value and fail below for want of a comma.
      switch (Field f = fieldFor(key_)) {
        case Field::kV:
          ok = versionMember();
          break;
        case Field::kType:
          ok = stringMember(f, ev_.Type);
          break;
        case Field::kSeverity:
          ok = stringMember(f, ev_.Severity);
          break;
        case Field::kTitle:
          ok = stringMember(f, ev_.Title);
          break;
        case Field::kDetail:
          ok = stringMember(f, ev_.Detail);
          break;
        case Field::kOccurredAt:
          ok = stringMember(f, ev_.OccurredAt);
          break;
        case Field::kDedupeKey:
          ok = stringMember(f, ev_.DedupeKey);
          break;
        case Field::kLabels:
          ok = labelsMember();
          break;
        case Field::kUnknown:
          ok = skipValue();
          break;
      }
      if (!ok) return false;
      skipSpace();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        // The next round insists on a quote, which is what refuses a trailing comma as in
        // {"v":1,}.
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        return true;
      }
      return syntax("after object key:value pair");
    }
  }

  const char* p_;
  // Kept only to work out offsets for error messages.
  const char* begin_;
  const char* end_;
  Event& ev_;
  std::string& err_;
  // The current member's key, decoded. It is overwritten by the next member, so nothing may keep a
  // view of it.
  std::string key_;
};

}  // namespace

// err is cleared because the decoder keeps the first message it finds there. ev is not reset, so
// members missing from the text keep what the caller had in them; after a failure ev may be partly
// filled and should not be used.
bool decodeEvent(std::string_view text, Event& ev, std::string& err) {
  err.clear();
  Decoder d(text, ev, err);
  return d.Run();
}

}  // namespace stelvarin::spool
