// The member names of a JSON object, in the object's order.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace stelvarin::testing {

inline std::vector<std::string> JsonKeys(const base::Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace stelvarin::testing
