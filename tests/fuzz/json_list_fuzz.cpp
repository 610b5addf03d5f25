// Any bytes through the reader of documents whose bulk is one list, for two shapes: a list at
// the root, and one below two objects. It fails exactly when the whole-document reader fails,
// with the same error, and otherwise gives the outline and the elements that reducing the whole
// document gives. An input whose first byte is a multiple of 4 stops the list after its first
// element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "tests/fuzz/fuzz_support.h"

namespace base = stelvarin::base;
using base::Json;

namespace {

bool named(const std::vector<std::string_view>& names, std::string_view key) {
  for (std::string_view n : names) {
    if (n == key) return true;
  }
  return false;
}

// A scalar as it is, an array or object as an empty one.
Json emptied(const Json& v) { return v.is_structured() ? Json(v.type()) : v; }

Json reducedElement(const base::JsonListShape& shape, const Json& e) {
  if (!e.is_object()) return emptied(e);
  Json out = Json::object();
  for (const auto& [k, v] : e.items()) {
    if (!named(shape.element, k)) continue;
    if (named(shape.elementFirst, k) && v.is_array()) {
      Json first = Json::array();
      if (!v.empty()) first.push_back(emptied(v.front()));
      out[k] = std::move(first);
    } else {
      out[k] = emptied(v);
    }
  }
  return out;
}

// The outline of v at a depth of the path; list receives the list's elements, reduced.
Json outlineOf(const base::JsonListShape& shape, const Json& v, size_t level,
               std::vector<Json>& list) {
  if (level == shape.path.size()) {
    if (!v.is_array()) return emptied(v);
    for (const auto& e : v) list.push_back(reducedElement(shape, e));
    return Json::array();
  }
  if (!v.is_object()) return emptied(v);
  Json out = Json::object();
  for (const auto& [k, m] : v.items()) {
    if (k == shape.path[level]) {
      out[k] = outlineOf(shape, m, level + 1, list);
    } else if (named(shape.keep, k)) {
      out[k] = emptied(m);
    }
  }
  return out;
}

void check(std::string_view text, const base::JsonListShape& shape, bool stop_after_one) {
  std::vector<Json> got;
  auto outline = base::ParseJsonList(
      text, shape, [&] { got.clear(); },
      [&](Json& e) {
        got.push_back(std::move(e));
        return !stop_after_one;
      });
  auto whole = base::ParseJson(text);
  if (outline.has_value() != whole.has_value()) std::abort();
  if (!whole) {
    if (outline.error().Text() != whole.error().Text()) std::abort();
    return;
  }
  std::vector<Json> want;
  Json want_outline = outlineOf(shape, *whole, 0, want);
  if (stop_after_one && want.size() > 1) want.resize(1);
  if (*outline != want_outline || got != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = stelvarin::fuzz::Text(data, size);
  const bool stop = size > 0 && data[0] % 4 == 0;
  static const base::JsonListShape root{{}, {}, {"a", "b"}, {"b"}};
  static const base::JsonListShape nested{{"d", "l"}, {"k"}, {"a", "b"}, {"b"}};
  check(text, root, stop);
  check(text, nested, stop);
  return 0;
}
