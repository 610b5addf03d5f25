#pragma once

// Type-strict reading of the runtimes' JSON answers: a member of the wrong type is an error,
// an absent or null member is the type's zero value.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/strings.h"

namespace stelvarin::collectors::container::decode {

inline base::Error typeError(std::string_view key, const base::Json& v, const char* want) {
  return base::MakeError("member " + base::Quote(key) + " has type " + base::JsonTypeName(v) +
                         ", want " + want);
}

// A whole number from 0 to max.
inline base::Result<uint64_t> unsignedValue(std::string_view key, const base::Json& v,
                                            uint64_t max = std::numeric_limits<uint64_t>::max()) {
  uint64_t x = 0;
  if (v.is_number_unsigned()) {
    x = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    if (v.get<int64_t>() < 0) return base::Fail("member " + base::Quote(key) + " is negative");
    x = static_cast<uint64_t>(v.get<int64_t>());
  } else {
    return base::Fail(typeError(key, v, "unsigned integer"));
  }
  if (x > max) return base::Fail("member " + base::Quote(key) + " out of range");
  return x;
}

inline base::Status getU64(const base::Json& obj, std::string_view key, uint64_t& out,
                           uint64_t max = std::numeric_limits<uint64_t>::max()) {
  if (!obj.is_object()) return base::Ok();
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  auto v = unsignedValue(key, *it, max);
  if (!v) return base::Fail(v.error());
  out = *v;
  return base::Ok();
}

inline base::Status getString(const base::Json& obj, std::string_view key, std::string& out) {
  auto v = base::GetString(obj, key);
  if (!v) return base::Fail(v.error());
  if (*v) out = std::move(**v);
  return base::Ok();
}

// An object member that must be an object (or absent/null: nullptr).
inline base::Result<const base::Json*> getObject(const base::Json& obj, std::string_view key) {
  return base::GetObject(obj, key);
}

// A host runs far fewer containers than this; the bound keeps what a broken or hostile engine's
// list of tiny elements costs to a few megabytes.
inline constexpr size_t kMaxListEntries = 65536;

// Reads a JSON array of records one element at a time (see base::ParseJsonList), keeping of each
// element what shape names: add appends the records of one element or refuses it, which fails the
// list, and so does an element past kMaxListEntries. null is an empty list; another type fails
// with "<what> is a JSON <type>, want array".
template <class T>
base::Result<std::vector<T>> list(
    std::string_view body, const base::JsonListShape& shape, std::string_view what,
    const std::function<base::Status(const base::Json&, std::vector<T>&)>& add) {
  auto read = base::ParseJsonRecords<T>(body, shape, add, kMaxListEntries);
  if (!read) return base::Fail(read.error());
  if (read->outline.is_null()) return std::vector<T>{};
  if (!read->outline.is_array()) {
    return base::Fail(std::string(what) + " is a JSON " + base::JsonTypeName(read->outline) +
                      ", want array");
  }
  if (read->refused) return base::Fail(*read->refused);
  return std::move(read->records);
}

}  // namespace stelvarin::collectors::container::decode
