// Which interfaces the automatic choice takes.
#include <array>

#include "base/strings.h"
#include "collectors/network/network.h"

namespace stelvarin::collectors::network {

namespace {

// Prefixes are compared case-sensitively at the start of the name. The dash in "br-" matters:
// "br-1a2b" is virtual, "bridge0" is not. "tun" does not cover "utun2", so both are listed.
constexpr std::array<std::string_view, 14> kVirtualPrefixes = {
    "vEthernet", "br-",  "veth", "cni-podman", "virbr", "vnet", "vmbr",
    "tap",       "fwbr", "fwpr", "fwln",       "wg",    "tun",  "utun",
};

// Only the words are lowered, so what must already be lower case. It may match inside a word.
bool anyFlagContains(const std::vector<std::string>& words, std::string_view what) {
  for (const auto& w : words) {
    if (base::ToLower(w).find(what) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool matchesPattern(std::string_view name, std::string_view pattern) {
  if (pattern.empty()) return false;
  if (pattern == name) return true;
  // A lone "*" ends here with an empty prefix, which every name starts with. Since the exact
  // comparison came first, a star elsewhere is literal: "a*b" matches only "a*b".
  if (pattern.back() == '*') return name.starts_with(pattern.substr(0, pattern.size() - 1));
  if (pattern.front() == '*') return name.ends_with(pattern.substr(1));
  return false;
}

bool isVirtualInterface(const platform::InterfaceStat& iface) {
  const std::string& name = iface.Name;
  // Exact on purpose of the comparison: "docker1" passes as a real interface.
  if (name == "docker0") return true;
  for (auto p : kVirtualPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return name.find("WSL") != std::string::npos;
}

bool shouldMonitorInterface(const std::vector<std::string>& exclude,
                            const platform::InterfaceStat& iface) {
  const auto words = iface.Flags.Words();
  if (anyFlagContains(words, "loopback")) return false;
  if (!anyFlagContains(words, "up")) return false;
  if (isVirtualInterface(iface)) return false;
  for (const auto& p : exclude) {
    if (matchesPattern(iface.Name, p)) return false;
  }
  return true;
}

}  // namespace stelvarin::collectors::network
