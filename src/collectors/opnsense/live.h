#pragma once

// The firewall's live state as its own tools print it: gateway monitoring status, packet filter
// statistics and CARP virtual host states.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace stelvarin::collectors::opnsense {

// The programs, below the collector's root.
inline constexpr std::string_view kConfigctl = "/usr/local/sbin/configctl";
inline constexpr std::string_view kPfctl = "/sbin/pfctl";
inline constexpr std::string_view kIfconfig = "/sbin/ifconfig";
inline constexpr std::string_view kSysctl = "/sbin/sysctl";

struct gatewayEntry {
  std::string name;
  std::string address;
  std::string status;
  std::string loss;
  std::string delay;
  std::string stddev;
  bool operator==(const gatewayEntry&) const = default;
};

// The gateway status object (key to entry), entries without a name named by their key, sorted
// by name in byte order. Fails with "gateway status is not valid JSON: <cause>".
base::Result<std::vector<gatewayEntry>> parseGateways(std::string_view bytes);

// The first word of the trimmed text as a decimal number ("12.5 ms" gives 12.5); nullopt for
// an empty text, "~", a word that is not a number, and NaN or an infinity.
std::optional<double> number(std::string_view text);
// The whole trimmed text as a finite decimal number.
std::optional<double> decimalNumber(std::string_view text);

struct pfInfo {
  bool enabled = false;
  std::map<std::string, double> states;    // "current entries", "searches", ...
  std::map<std::string, double> counters;  // "match", "bad-offset", ...
};

// The output of pfctl -si. Fails without a Status line or without a "current entries" counter.
base::Result<pfInfo> parsePFInfo(std::string_view text);
// The states hard limit of pfctl -sm output; nullopt when the line is missing.
std::optional<double> parsePFStateLimit(std::string_view text);
// Virtual host ids of ifconfig -a output by lower-case state ("master", "backup", "init").
std::map<std::string, int> countCARP(std::string_view text);

}  // namespace stelvarin::collectors::opnsense
