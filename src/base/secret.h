#pragma once

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace stelvarin::base {

// Secret holds a credential (API key, password, token secret). Every text form of it, stream
// output, fmt formatting and JSON, reads "[redacted]"; only Reveal() gives the value, so a
// secret cannot end up in a log line or a message by accident.
class Secret {
 public:
  static constexpr std::string_view kRedacted = "[redacted]";

  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  // The value itself, for the one place that must send or use it.
  const std::string& Reveal() const { return value_; }
  bool empty() const { return value_.empty(); }
  size_t size() const { return value_.size(); }
  std::string String() const { return std::string(kRedacted); }

  bool operator==(const Secret&) const = default;

 private:
  std::string value_;
};

inline std::ostream& operator<<(std::ostream& os, const Secret&) { return os << Secret::kRedacted; }

// JSON encoding (found by nlohmann through argument-dependent lookup).
template <class BasicJson>
void to_json(BasicJson& j, const Secret&) {
  j = std::string(Secret::kRedacted);
}

}  // namespace stelvarin::base

template <>
struct fmt::formatter<stelvarin::base::Secret> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const stelvarin::base::Secret&, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(stelvarin::base::Secret::kRedacted, ctx);
  }
};
