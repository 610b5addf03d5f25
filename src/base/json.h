#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvarin::base {

// Objects keep the order in which members were added, so records encode in field order.
using Json = nlohmann::ordered_json;

// Dump encodes compactly and never throws: invalid UTF-8 in strings becomes U+FFFD.
// Non-finite numbers encode as null (callers that must not send them filter them first).
std::string Dump(const Json& j);
void DumpTo(const Json& j, std::string& out);

// Arrays and objects nest at most this deep in a document from outside.
inline constexpr size_t kMaxJsonDepth = 256;

// Parse decodes one JSON document; trailing non-space data is an error, and so is nesting
// deeper than kMaxJsonDepth (so no later walk over the value recurses without bound).
Result<Json> ParseJson(std::string_view text);

// Type-strict member access. An absent or null member gives nullopt; a member of another
// type gives an error naming the key ("member \"x\" has type number, want string").
Result<std::optional<std::string>> GetString(const Json& obj, std::string_view key);
Result<std::optional<bool>> GetBool(const Json& obj, std::string_view key);
// Whole numbers only: a fraction or a value outside int64 is an error.
Result<std::optional<int64_t>> GetInt(const Json& obj, std::string_view key);
Result<std::optional<double>> GetNumber(const Json& obj, std::string_view key);
// Returns a pointer into obj for an object or array member; nullptr when absent or null.
Result<const Json*> GetObject(const Json& obj, std::string_view key);
Result<const Json*> GetArray(const Json& obj, std::string_view key);

// The JSON type name used in messages: "string", "number", "bool", "array", "object", "null".
const char* JsonTypeName(const Json& j);

}  // namespace stelvarin::base
