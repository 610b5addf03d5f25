#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace stelvarin::base {

// Objects keep the order in which members were added, so records encode in field order.
using Json = nlohmann::ordered_json;

// Dump encodes compactly and never throws: invalid UTF-8 in strings becomes U+FFFD.
// Non-finite numbers encode as null (callers that must not send them filter them first).
std::string Dump(const Json& j);
void DumpTo(const Json& j, std::string& out);

// Documents from outside nest at most this many arrays and objects deep. A deeper one is refused
// while it is read, before anything recurses over it: encoding, copying and comparing a
// document recurse once per level.
inline constexpr size_t kMaxJsonDepth = 256;

// ParseJson decodes one JSON document. Anything after it but white space (a NUL byte included)
// is an error, and so is nesting deeper than max_depth.
Result<Json> ParseJson(std::string_view text, size_t max_depth = kMaxJsonDepth);

// What a reader of a document whose bulk is one list of objects keeps of it (see ParseJsonList).
struct JsonListShape {
  // The object keys from the root to the list; empty when the root is the list.
  std::vector<std::string_view> path;
  // The members kept of each object along the path, beside the one the path goes on through.
  std::vector<std::string_view> keep;
  // The members kept of each element of the list.
  std::vector<std::string_view> element;
  // Of those, the ones whose array keeps its first element.
  std::vector<std::string_view> elementFirst;
};

// ParseJsonList reads a document as ParseJson does, with the same errors, without building it:
// each element of the list at shape.path goes to on_element as soon as it is read, reduced to
// what the shape keeps, and what is returned is the rest of the document reduced the same way,
// the list itself standing as an empty array. Reduced means that objects keep only the members
// the shape names for them, in which an array or object stands empty (an element's first-element
// member keeps its first element, itself a scalar or an empty array or object), while scalars
// stay as they are. So a reader holds one element at a time, however large the list.
//
// A repeated member replaces the earlier one, as in ParseJson. Whenever a value begins where the
// list or an object along the path stands, on_list is called first: what on_element was handed
// before belongs to a value that the document no longer holds. on_element may take the
// element's texts; returning false skips the rest of that list.
Result<Json> ParseJsonList(std::string_view text, const JsonListShape& shape,
                           const std::function<void()>& on_list,
                           const std::function<bool(Json&)>& on_element,
                           size_t max_depth = kMaxJsonDepth);

// A document read by ParseJsonRecords: its outline, the records its list's elements gave, and
// the first element that was refused (the elements after it are skipped, and a refused list
// keeps no records).
template <class T>
struct JsonRecords {
  Json outline;
  std::vector<T> records;
  std::optional<Error> refused;
};

// ParseJsonList with the elements turned into records: add appends the records of one element,
// or refuses it. A list whose elements give more than max_records records is refused at the
// element past the bound ("more than N entries"): a record costs far more than the few bytes of
// its element, so the count, not the body's size, bounds what the reader keeps.
template <class T>
Result<JsonRecords<T>> ParseJsonRecords(
    std::string_view text, const JsonListShape& shape,
    const std::function<Status(const Json&, std::vector<T>&)>& add, size_t max_records,
    size_t max_depth = kMaxJsonDepth) {
  JsonRecords<T> r;
  auto outline = ParseJsonList(
      text, shape,
      [&] {
        r.records.clear();
        r.refused.reset();
      },
      [&](Json& e) {
        if (r.records.size() >= max_records) {
          r.refused = MakeError("more than " + std::to_string(max_records) + " entries");
        } else if (auto st = add(e, r.records); !st) {
          r.refused = st.error();
        } else {
          return true;
        }
        // A refused list gives no records: they are freed now rather than kept while the rest of
        // the document is read.
        std::vector<T>().swap(r.records);
        return false;
      },
      max_depth);
  if (!outline) return Fail(outline.error());
  r.outline = std::move(*outline);
  return r;
}

// ParseJsonSax feeds one JSON document to a SAX handler (nlohmann's json_sax interface, with
// Json's number and string types) under the same rules as ParseJson: a document nested deeper
// than max_depth, a NUL byte or trailing data fails before the handler sees what lies beyond.
// A handler that returns false ends the parse; the result is then an error reading "invalid
// JSON: stopped by the reader". Every streaming reader of outside JSON goes through here, so
// none of them can be made to recurse or grow without bound.
template <class Sax>
Status ParseJsonSax(std::string_view text, Sax& sax, size_t max_depth = kMaxJsonDepth);

// How a member's name is looked up: exactly, or as MemberFold does.
enum class KeyMatch : uint8_t { kExact, kFold };

// Type-strict member access. An absent or null member gives nullopt; a member of another
// type gives an error naming the key ("member \"x\" has type number, want string").
Result<std::optional<std::string>> GetString(const Json& obj, std::string_view key,
                                             KeyMatch match = KeyMatch::kExact);
Result<std::optional<bool>> GetBool(const Json& obj, std::string_view key,
                                    KeyMatch match = KeyMatch::kExact);
// Whole numbers only: a fraction or a value outside int64 (a large unsigned one included) is an
// error reading "member \"x\" is not a whole number".
Result<std::optional<int64_t>> GetInt(const Json& obj, std::string_view key,
                                      KeyMatch match = KeyMatch::kExact);
Result<std::optional<double>> GetNumber(const Json& obj, std::string_view key,
                                        KeyMatch match = KeyMatch::kExact);
// Returns a pointer into obj for an object or array member; nullptr when absent or null.
Result<const Json*> GetObject(const Json& obj, std::string_view key,
                              KeyMatch match = KeyMatch::kExact);
Result<const Json*> GetArray(const Json& obj, std::string_view key,
                             KeyMatch match = KeyMatch::kExact);

// The member of obj named name: the one whose name equals it exactly, or else the first whose
// name equals it without regard to ASCII case. nullptr when there is none or obj is not an
// object.
const Json* MemberFold(const Json& obj, std::string_view name);

// The JSON type name used in messages: "string", "number", "bool", "array", "object", "null".
const char* JsonTypeName(const Json& j);

namespace json_detail {

// Why a parse through DepthLimit ended early.
enum class Stop { kNone, kSyntax, kTooDeep, kHandler };

// DepthLimit passes every SAX event to the handler and refuses to open a container beyond the
// depth limit, so a parse stops there instead of building (or recursing into) it.
template <class Sax>
class DepthLimit {
 public:
  DepthLimit(Sax& inner, size_t max_depth) : inner_(inner), max_(max_depth) {}

  bool null() { return pass(inner_.null()); }
  bool boolean(bool v) { return pass(inner_.boolean(v)); }
  bool number_integer(Json::number_integer_t v) { return pass(inner_.number_integer(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return pass(inner_.number_unsigned(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return pass(inner_.number_float(v, s));
  }
  bool string(Json::string_t& v) { return pass(inner_.string(v)); }
  bool binary(Json::binary_t& v) { return pass(inner_.binary(v)); }
  bool key(Json::string_t& k) { return pass(inner_.key(k)); }
  bool start_object(std::size_t n) { return open() && pass(inner_.start_object(n)); }
  bool end_object() {
    --depth_;
    return pass(inner_.end_object());
  }
  bool start_array(std::size_t n) { return open() && pass(inner_.start_array(n)); }
  bool end_array() {
    --depth_;
    return pass(inner_.end_array());
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    stop_ = Stop::kSyntax;
    position_ = position;
    return false;
  }

  Stop stopped() const { return stop_; }
  // The byte offset (counted from 1) where a syntax error was noticed.
  std::size_t position() const { return position_; }

 private:
  bool open() {
    if (++depth_ <= max_) return true;
    stop_ = Stop::kTooDeep;
    return false;
  }
  bool pass(bool ok) {
    if (!ok && stop_ == Stop::kNone) stop_ = Stop::kHandler;
    return ok;
  }

  Sax& inner_;
  size_t max_;
  size_t depth_ = 0;
  Stop stop_ = Stop::kNone;
  std::size_t position_ = 0;
};

// The error of a parse that ended early, and of text with a NUL byte at offset nul.
Error ParseFailure(Stop stop, std::size_t position, size_t max_depth);
Error NulFailure(std::size_t nul);

}  // namespace json_detail

template <class Sax>
Status ParseJsonSax(std::string_view text, Sax& sax, size_t max_depth) {
  // The reader takes a NUL byte for the end of the input, which would hide what follows it.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return Fail(json_detail::NulFailure(nul));
  }
  json_detail::DepthLimit<Sax> limited(sax, max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &limited, nlohmann::json::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::bad_alloc&) {
    return Fail("invalid JSON: out of memory");
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
  if (ok) return Ok();
  return Fail(json_detail::ParseFailure(limited.stopped(), limited.position(), max_depth));
}

}  // namespace stelvarin::base
