// Any bytes through the JSON reader used for every document from outside, and the type-strict
// member access that every decoder of such documents uses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/json.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace base = stelvarin::base;
  auto doc = base::ParseJson(stelvarin::fuzz::Text(data, size));
  if (!doc) return 0;
  // What was read encodes (nothing recurses too deep) and reads back as the same document.
  std::string text = base::Dump(*doc);
  auto again = base::ParseJson(text);
  if (!again || *again != *doc) std::abort();
  if (doc->is_object()) {
    for (const auto& [key, value] : doc->items()) {
      (void)base::GetInt(*doc, key);
      (void)base::GetNumber(*doc, key);
      (void)base::GetString(*doc, key);
      (void)base::GetBool(*doc, key);
      (void)base::GetObject(*doc, key);
      (void)base::GetArray(*doc, key);
      (void)value;
    }
  }
  return 0;
}
