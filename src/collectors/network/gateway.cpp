// Finding the interface of the default route.
#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "collectors/network/network.h"

namespace stelvarin::collectors::network {

namespace {

using namespace std::chrono_literals;

// A changed default route can go unnoticed for this long.
constexpr auto kDefaultIfaceCacheTTL = 5min;

// An IPv4 address fills the first four bytes and leaves the rest zero.
struct IP {
  int family = 0;
  std::array<uint8_t, 16> bytes{};
};

std::optional<IP> parseIP(const std::string& text) {
  IP ip;
  // inet_pton returns 1 only for a complete valid address, so other text falls through to the IPv6
  // attempt.
  if (::inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (::inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

// Whether the address's network (its address and prefix length) holds ip, or the address is ip.
bool holds(const platform::InterfaceAddr& a, const IP& ip) {
  if (a.Family != ip.family) return false;
  const int bits = a.Family == AF_INET ? 32 : 128;
  if (a.PrefixLen < 0 || a.PrefixLen > bits) return false;  // not a valid network
  const size_t len = static_cast<size_t>(bits / 8);
  if (std::memcmp(a.Bytes.data(), ip.bytes.data(), len) == 0) return true;
  int left = a.PrefixLen;
  for (size_t i = 0; i < len && left > 0; ++i, left -= 8) {
    const uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
    if ((a.Bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  return true;
}

}  // namespace

const platform::InterfaceStat* interfaceHolding(
    const std::string& gateway, const std::vector<platform::InterfaceStat>& ifaces) {
  auto gw = parseIP(gateway);
  if (!gw) return nullptr;
  for (const auto& i : ifaces) {
    for (const auto& a : i.Addrs) {
      // The pointer refers into ifaces, so the caller must keep that vector alive and unchanged.
      if (holds(a, *gw)) return &i;
    }
  }
  return nullptr;
}

base::Result<std::string> Collector::getDefaultInterface() {
  const auto ctx = base::Context::Background();
  auto gateways = host_->DefaultGateways(ctx);
  if (!gateways) return base::Fail(gateways.error());
  if (gateways->empty()) return base::Fail("no default gateway found");
  auto ifaces = host_->Interfaces(ctx);
  if (!ifaces) return base::Fail(ifaces.error());

  // The holder of the gateway is returned without an eligibility test, even if it is down or
  // virtual.
  if (const auto* i = interfaceHolding(gateways->front(), *ifaces)) return i->Name;
  for (const auto& i : *ifaces) {
    // The configured exclusions are not applied here, so the fallback can name an excluded
    // interface.
    if (shouldMonitorInterface({}, i)) return i.Name;
  }
  return std::string();
}

base::Result<std::string> Collector::getDefaultInterfaceWithCache() {
  {
    std::shared_lock lock(defaultIfaceMutex_);
    if (!defaultIface_.empty() && clock_->Steady() < defaultIfaceExp_) return defaultIface_;
  }
  // A shared lock cannot be upgraded, so another thread may have refreshed the name in between;
  // hence the second test.
  std::unique_lock lock(defaultIfaceMutex_);
  if (!defaultIface_.empty() && clock_->Steady() < defaultIfaceExp_) return defaultIface_;
  auto name = getDefaultInterface();
  if (!name) {
    if (defaultIface_.empty()) return base::Fail(name.error());
    // The expiry stays in the past, so the next call tries the host again.
    logger_.Warn("failed to refresh default interface, using cached", {log::ErrAttr(name.error())});
    return defaultIface_;
  }
  // An empty name is stored too, but both cache tests reject it, so the next call searches again.
  defaultIface_ = std::move(*name);
  defaultIfaceExp_ = clock_->Steady() + kDefaultIfaceCacheTTL;
  logger_.Debug("refreshed default interface cache", {{"interface", defaultIface_}});
  return defaultIface_;
}

}  // namespace stelvarin::collectors::network
