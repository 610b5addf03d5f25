// Any bytes as one value of a PostgreSQL result in text form, read as an integer, a number and
// a flag. An integer that is read is an optional minus and decimal digits and reads the same from
// its own text; a number is finite; a flag is "t" or "f". A refused value names itself.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/strings.h"
#include "collectors/postgresql/postgresql.h"
#include "tests/fuzz/fuzz_support.h"

namespace pg = stelvarin::collectors::postgresql;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<std::string> v(std::string(stelvarin::fuzz::Text(data, size)));
  const std::string quoted = stelvarin::base::Quote(*v);

  if (auto n = pg::toInt(v)) {
    if (!*n) std::abort();
    const size_t digits = (*v)[0] == '-' ? 1 : 0;
    if (v->size() == digits) std::abort();
    for (size_t i = digits; i < v->size(); ++i) {
      if ((*v)[i] < '0' || (*v)[i] > '9') std::abort();
    }
    auto again = pg::toInt(std::to_string(**n));
    if (!again || *again != *n) std::abort();
  } else if (n.error().Text() != "converting " + quoted + " to an integer failed") {
    std::abort();
  }

  if (auto d = pg::toDouble(v)) {
    if (!*d || !std::isfinite(**d)) std::abort();
  } else if (d.error().Text() != "converting " + quoted + " to a number failed") {
    std::abort();
  }

  if (auto b = pg::toBool(v); b && *v != "t" && *v != "f") std::abort();

  // NULL stays NULL, and is no flag.
  auto null_int = pg::toInt(std::nullopt);
  auto null_double = pg::toDouble(std::nullopt);
  if (!null_int || *null_int || !null_double || *null_double || pg::toBool(std::nullopt)) {
    std::abort();
  }
  return 0;
}
