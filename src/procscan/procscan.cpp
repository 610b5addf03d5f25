#include "procscan/procscan.h"

#include <arpa/inet.h>

#include "base/context.h"
#include "base/strings.h"
#include "platform/owners.h"

namespace stelvarin::procscan {

bool Running(const std::vector<std::string>& names) {
  if (names.empty()) return false;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kProbeTimeout);
  base::CancelOnDestroy release(cancel);
  auto pids = platform::DefaultOwners()->PidsNamed(ctx, names);
  return pids && !pids->empty();
}

bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  std::string_view p = address.substr(colon + 1);
  if (!h.empty() && h.front() == '[') {
    // "[v6]:port": the bracket must close right before the colon.
    if (h.size() < 2 || h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else if (h.find(':') != std::string_view::npos) {
    // An IPv6 literal without brackets has no port part.
    return false;
  } else if (h.find_first_of("[]") != std::string_view::npos ||
             p.find_first_of("[]") != std::string_view::npos) {
    return false;
  }
  host.assign(h);
  port.assign(p);
  return true;
}

bool IsLoopbackHost(std::string_view address) {
  std::string host, port;
  std::string h = SplitHostPort(address, host, port) ? host : std::string(address);
  // Brackets around an address without a port ("[::1]") come off too.
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.erase(0, 1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.pop_back();
  if (h.empty() || base::EqualFold(h, "localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 address written in its IPv6 form (::ffff:127.0.0.1) is the IPv4 loopback.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    return false;
  }
  return false;
}

}  // namespace stelvarin::procscan
