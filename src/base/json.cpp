#include "base/json.h"

#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace stelvarin::base {

void DumpTo(const Json& j, std::string& out) {
  try {
    out += j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception&) {
    out += "null";
  }
}

std::string Dump(const Json& j) {
  std::string out;
  DumpTo(j, out);
  return out;
}

namespace json_detail {

Error ParseFailure(Stop stop, std::size_t position, size_t max_depth) {
  switch (stop) {
    case Stop::kTooDeep:
      return Error("invalid JSON: nested deeper than " + std::to_string(max_depth) + " levels");
    case Stop::kHandler:
      return Error("invalid JSON: stopped by the reader");
    default:
      return Error("invalid JSON: syntax error at byte " + std::to_string(position));
  }
}

Error NulFailure(std::size_t nul) {
  return Error("invalid JSON: syntax error at byte " + std::to_string(nul + 1));
}

}  // namespace json_detail

namespace {

// Objects keep their members in a list, so finding a key is a linear search. Up to this many
// members each key is looked up as it arrives; beyond it, members are appended and repeated keys
// are resolved once the object is complete, so a large object of distinct keys costs linear
// time, not quadratic.
constexpr size_t kLinearKeys = 32;

// Builds the document from the SAX events, as nlohmann's own parser does: a repeated member
// replaces the earlier value in its first place.
class DomBuilder {
 public:
  explicit DomBuilder(Json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
  bool string(Json::string_t& v) { return put(std::move(v)); }
  bool binary(Json::binary_t&) { return false; }  // JSON text has no binary values
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& k) {
    Open& top = stack_.back();
    auto& members = top.value->get_ref<Json::object_t&>();
    if (members.size() < kLinearKeys) {
      slot_ = &members[k];
    } else {
      top.unchecked = true;
      members.Container::emplace_back(std::move(k), nullptr);
      slot_ = &members.back().second;
    }
    return true;
  }
  bool end_object() {
    if (stack_.back().unchecked) mergeRepeatedKeys(stack_.back().value->get_ref<Json::object_t&>());
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  struct Open {
    Json* value;
    bool unchecked = false;  // members were appended without looking for their keys
  };

  // Places a value where the document expects the next one. Only the innermost open container
  // grows, so the pointers to the outer ones stay valid.
  template <class V>
  Json* place(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& top = *stack_.back().value;
    if (top.is_array()) {
      top.emplace_back(std::forward<V>(v));
      return &top.back();
    }
    *slot_ = Json(std::forward<V>(v));
    return slot_;
  }
  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool open(Json&& empty) {
    stack_.push_back({place(std::move(empty))});
    return true;
  }

  // Gives a key that occurs more than once its last value in its first place.
  static void mergeRepeatedKeys(Json::object_t& members) {
    std::unordered_map<std::string_view, size_t> first;
    first.reserve(members.size());
    bool repeated = false;
    for (auto it = members.begin(); it != members.end() && !repeated; ++it) {
      repeated = !first.try_emplace(it->first, 0).second;
    }
    if (!repeated) return;
    first.clear();
    Json::object_t merged;
    merged.reserve(members.size());
    for (auto& [k, v] : members) {
      auto [at, inserted] = first.try_emplace(k, merged.size());
      if (inserted) {
        merged.Container::emplace_back(k, std::move(v));
      } else {
        (merged.begin() + static_cast<std::ptrdiff_t>(at->second))->second = std::move(v);
      }
    }
    members = std::move(merged);
  }

  Json& root_;
  std::vector<Open> stack_;
  Json* slot_ = nullptr;
};

}  // namespace

Result<Json> ParseJson(std::string_view text, size_t max_depth) {
  Json j;
  DomBuilder builder(j);
  if (auto st = ParseJsonSax(text, builder, max_depth); !st) return Fail(st.error());
  return j;
}

namespace {

bool named(const std::vector<std::string_view>& names, std::string_view key) {
  for (std::string_view n : names) {
    if (n == key) return true;
  }
  return false;
}

// The SAX events of a document turned into its outline and its list's elements (see
// ParseJsonList). Three places hold the events: the outline (the root and the objects along the
// path, and the list), a container being skipped (skip_ counts its open levels), and the element
// being read (elemDepth_ counts its open levels).
class ListReader {
 public:
  ListReader(const JsonListShape& shape, const std::function<void()>& on_list,
             const std::function<bool(Json&)>& on_element)
      : shape_(shape), onList_(on_list), onElement_(on_element) {}

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(Json::number_integer_t v) { return scalar(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return scalar(v); }
  bool string(Json::string_t& v) { return scalar(std::move(v)); }
  bool binary(Json::binary_t&) { return false; }  // JSON text has no binary values
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    if (skip_ > 0) return true;
    if (elemDepth_ > 0) {
      if (elemDepth_ == 1 && elem_.is_object() && named(shape_.element, k)) {
        member_ = &elem_[k];
        memberFirst_ = named(shape_.elementFirst, k);
      } else if (elemDepth_ == 1) {
        member_ = nullptr;
      }
      return true;
    }
    // Keys in the outline are those of an object along the path.
    Frame& top = stack_.back();
    auto& members = *top.value;
    if (top.level < shape_.path.size() && k == shape_.path[top.level]) {
      next_ = {Role::kPath, top.level + 1, &members[k]};
    } else if (named(shape_.keep, k)) {
      next_ = {Role::kKept, 0, &members[k]};
    } else {
      next_ = {Role::kSkip, 0, nullptr};
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  Json outline;

 private:
  enum class Role : uint8_t { kPath, kKept, kSkip, kElement };
  // What the next value of the outline is: the value at a depth of the path (the list at its
  // full depth), a kept member, a skipped one or an element of the list.
  struct Next {
    Role role = Role::kPath;
    size_t level = 0;
    Json* slot = nullptr;
  };
  // An open container of the outline: an object along the path at a depth, or the list.
  struct Frame {
    bool list = false;
    size_t level = 0;
    Json* value = nullptr;
  };

  Next next() {
    if (stack_.empty()) return {Role::kPath, 0, &outline};
    if (stack_.back().list) return {skipElements_ ? Role::kSkip : Role::kElement, 0, nullptr};
    return next_;
  }

  void listBegins() {
    skipElements_ = false;
    onList_();
  }

  template <class V>
  bool scalar(V&& v) {
    if (skip_ > 0) return true;
    if (elemDepth_ > 0) {
      if (Json* at = elementSlot()) *at = Json(std::forward<V>(v));
      return true;
    }
    Next n = next();
    switch (n.role) {
      case Role::kPath:
        listBegins();
        [[fallthrough]];
      case Role::kKept:
        *n.slot = Json(std::forward<V>(v));
        break;
      case Role::kSkip:
        break;
      case Role::kElement:
        elem_ = Json(std::forward<V>(v));
        elementDone();
        break;
    }
    return true;
  }

  bool open(Json::value_t type) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (elemDepth_ > 0) {
      if (Json* at = elementSlot()) {
        *at = Json(type);
        if (elemDepth_ == 1 && memberFirst_ && type == Json::value_t::array) first_ = at;
      }
      ++elemDepth_;
      return true;
    }
    Next n = next();
    switch (n.role) {
      case Role::kPath:
        listBegins();
        *n.slot = Json(type);
        if (n.level == shape_.path.size() && type == Json::value_t::array) {
          stack_.push_back({true, n.level, n.slot});
        } else if (n.level < shape_.path.size() && type == Json::value_t::object) {
          stack_.push_back({false, n.level, n.slot});
        } else {
          skip_ = 1;
        }
        break;
      case Role::kKept:
        *n.slot = Json(type);
        skip_ = 1;
        break;
      case Role::kSkip:
        skip_ = 1;
        break;
      case Role::kElement:
        elem_ = Json(type);
        elemDepth_ = 1;
        member_ = nullptr;
        first_ = nullptr;
        break;
    }
    return true;
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
    } else if (elemDepth_ > 0) {
      if (--elemDepth_ == 1) first_ = nullptr;
      if (elemDepth_ == 0) elementDone();
    } else {
      stack_.pop_back();
    }
    return true;
  }

  // Where a value inside the element goes: a kept member of the element, or the first element
  // of a first-element member; nullptr when it is not kept. Each place takes one value.
  Json* elementSlot() {
    Json* at = nullptr;
    if (elemDepth_ == 1) {
      std::swap(at, member_);
    } else if (elemDepth_ == 2 && first_ != nullptr) {
      at = &first_->emplace_back();
      first_ = nullptr;
    }
    return at;
  }

  void elementDone() {
    if (!onElement_(elem_)) skipElements_ = true;
    elem_ = Json();
  }

  const JsonListShape& shape_;
  const std::function<void()>& onList_;
  const std::function<bool(Json&)>& onElement_;
  std::vector<Frame> stack_;
  Next next_;
  size_t skip_ = 0;
  bool skipElements_ = false;
  Json elem_;
  size_t elemDepth_ = 0;
  Json* member_ = nullptr;  // the kept member whose value comes next
  bool memberFirst_ = false;
  Json* first_ = nullptr;  // the open first-element array still waiting for its first element
};

}  // namespace

Result<Json> ParseJsonList(std::string_view text, const JsonListShape& shape,
                           const std::function<void()>& on_list,
                           const std::function<bool(Json&)>& on_element, size_t max_depth) {
  ListReader reader(shape, on_list, on_element);
  if (auto st = ParseJsonSax(text, reader, max_depth); !st) return Fail(st.error());
  return std::move(reader.outline);
}

const Json* MemberFold(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

const char* JsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return "value";
  }
}

namespace {

const Json* member(const Json& obj, std::string_view key, KeyMatch match) {
  if (!obj.is_object()) return nullptr;
  const Json* v = nullptr;
  if (match == KeyMatch::kFold) {
    v = MemberFold(obj, key);
  } else if (auto it = obj.find(key); it != obj.end()) {
    v = &*it;
  }
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

Error typeError(std::string_view key, const Json& v, const char* want) {
  return Error("member " + Quote(key) + " has type " + JsonTypeName(v) + ", want " + want);
}

}  // namespace

Result<std::optional<std::string>> GetString(const Json& obj, std::string_view key,
                                             KeyMatch match) {
  const Json* v = member(obj, key, match);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return Fail(typeError(key, *v, "string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>> GetBool(const Json& obj, std::string_view key, KeyMatch match) {
  const Json* v = member(obj, key, match);
  if (!v) return std::optional<bool>();
  if (!v->is_boolean()) return Fail(typeError(key, *v, "bool"));
  return std::optional<bool>(v->get<bool>());
}

Result<std::optional<int64_t>> GetInt(const Json& obj, std::string_view key, KeyMatch match) {
  const Json* v = member(obj, key, match);
  if (!v) return std::optional<int64_t>();
  // An unsigned value also counts as an integer to the library: test it first, or a value
  // above INT64_MAX would wrap to a negative number.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) {
      return Fail("member " + Quote(key) + " is not a whole number");
    }
    return std::optional<int64_t>(static_cast<int64_t>(u));
  }
  if (v->is_number_integer()) return std::optional<int64_t>(v->get<int64_t>());
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) {
      return std::optional<int64_t>(static_cast<int64_t>(d));
    }
    return Fail("member " + Quote(key) + " is not a whole number");
  }
  return Fail(typeError(key, *v, "number"));
}

Result<std::optional<double>> GetNumber(const Json& obj, std::string_view key, KeyMatch match) {
  const Json* v = member(obj, key, match);
  if (!v) return std::optional<double>();
  if (!v->is_number()) return Fail(typeError(key, *v, "number"));
  return std::optional<double>(v->get<double>());
}

Result<const Json*> GetObject(const Json& obj, std::string_view key, KeyMatch match) {
  const Json* v = member(obj, key, match);
  if (!v) return static_cast<const Json*>(nullptr);
  if (!v->is_object()) return Fail(typeError(key, *v, "object"));
  return v;
}

Result<const Json*> GetArray(const Json& obj, std::string_view key, KeyMatch match) {
  const Json* v = member(obj, key, match);
  if (!v) return static_cast<const Json*>(nullptr);
  if (!v->is_array()) return Fail(typeError(key, *v, "array"));
  return v;
}

}  // namespace stelvarin::base
