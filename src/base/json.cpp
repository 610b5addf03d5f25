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
      slot_ = &members[std::move(k)];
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

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error typeError(std::string_view key, const Json& v, const char* want) {
  return Error("member " + Quote(key) + " has type " + JsonTypeName(v) + ", want " + want);
}

}  // namespace

Result<std::optional<std::string>> GetString(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return Fail(typeError(key, *v, "string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>> GetBool(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::optional<bool>();
  if (!v->is_boolean()) return Fail(typeError(key, *v, "bool"));
  return std::optional<bool>(v->get<bool>());
}

Result<std::optional<int64_t>> GetInt(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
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

Result<std::optional<double>> GetNumber(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::optional<double>();
  if (!v->is_number()) return Fail(typeError(key, *v, "number"));
  return std::optional<double>(v->get<double>());
}

Result<const Json*> GetObject(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return static_cast<const Json*>(nullptr);
  if (!v->is_object()) return Fail(typeError(key, *v, "object"));
  return v;
}

Result<const Json*> GetArray(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return static_cast<const Json*>(nullptr);
  if (!v->is_array()) return Fail(typeError(key, *v, "array"));
  return v;
}

}  // namespace stelvarin::base
