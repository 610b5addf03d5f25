#include "base/json.h"

#include <cmath>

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

namespace {

// Whether arrays and objects nest deeper than max anywhere in text (brackets inside strings do
// not count). Malformed text is left to the parser.
bool nestsDeeper(std::string_view text, size_t max) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  if (nestsDeeper(text, kMaxJsonDepth)) {
    return Fail("invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("invalid JSON");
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
  if (v->is_number_integer()) return std::optional<int64_t>(v->get<int64_t>());
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return Fail("member " + Quote(key) + " overflows");
    return std::optional<int64_t>(static_cast<int64_t>(u));
  }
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
