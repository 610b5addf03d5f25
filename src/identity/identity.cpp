/*
 * Turns facts about a device and its network interfaces into a "device_identity" snapshot.
 * ReadInterfaces and HostPlatform fetch the raw facts from the host; Build assembles the JSON and
 * calls BuildInterfaces, which filters addresses through cidrs and skipAddress. The only state
 * kept between calls is the platform result cached in HostPlatform.
 */
#include "identity/identity.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "base/strings.h"

namespace stelvarin::identity {

namespace {

bool skipAddress(const NetAddr& a) {
  if (a.Family == AF_INET) {
    const auto& b = a.Bytes;
    if (b[0] == 127) return true;                                       // loopback
    if (b[0] == 169 && b[1] == 254) return true;                        // link-local
    if (b[0] == 224 && b[1] == 0 && b[2] == 0) return true;             // link-local multicast
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return true;  // unspecified
    return false;
  }
  if (a.Family == AF_INET6) {
    const auto& b = a.Bytes;
    static const std::array<uint8_t, 16> kZero{};
    std::array<uint8_t, 16> loop{};
    loop[15] = 1;
    if (b == kZero || b == loop) return true;                // unspecified, loopback
    // The mask keeps the top two bits, so fe80 through febf match.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
    // The low four bits hold the scope: ff02::1 is skipped, ff05::1 is kept.
    if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return true;  // link-local scope multicast
    // IPv4-mapped addresses follow the IPv4 rules.
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b.data(), kMapped, 12) == 0) {
      NetAddr v4;
      v4.Family = AF_INET;
      std::memcpy(v4.Bytes.data(), b.data() + 12, 4);
      return skipAddress(v4);
    }
    return false;
  }
  return true;  // not an IP network
}

}  // namespace

// Tries IPv4, then IPv6. Text that is neither gives zeroed bytes and leaves Family at its default;
// prefix is stored unchecked.
NetAddr ParseNetAddr(const std::string& ip, int prefix) {
  NetAddr a;
  if (inet_pton(AF_INET, ip.c_str(), a.Bytes.data()) == 1) {
    a.Family = AF_INET;
  } else if (inet_pton(AF_INET6, ip.c_str(), a.Bytes.data()) == 1) {
    a.Family = AF_INET6;
  } else {
    a.Bytes = {};
  }
  a.PrefixLen = prefix;
  return a;
}

std::vector<std::string> cidrs(const std::vector<NetAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    if (skipAddress(a)) continue;
    out.push_back(a.CIDR());
  }
  return out;
}

base::Json BuildInterfaces(const std::vector<NetIface>& ifaces,
                           const std::map<std::string, std::string>& roles) {
  base::Json out = base::Json::array();
  for (const auto& iface : ifaces) {
    // The cap counts entries written, so skipped interfaces don't use it up.
    if (out.size() >= kMaxInterfaces) break;
    if (iface.Flags.Loopback) continue;
    auto addresses = cidrs(iface.Addrs);
    // An interface whose addresses were all filtered out still appears, with an empty list, if it
    // has a MAC.
    if (addresses.empty() && iface.MAC.empty()) continue;
    base::Json obj = base::Json::object();
    obj["name"] = iface.Name;
    obj["addresses"] = addresses;
    if (!iface.MAC.empty()) obj["mac"] = iface.MAC;
    if (auto it = roles.find(iface.Name); it != roles.end() && !it->second.empty()) {
      obj["role"] = it->second;
    }
    out.push_back(std::move(obj));
  }
  return out;
}

metrics::Snapshot Build(const Device& d) {
  base::Json p = base::Json::object();
  p["role"] = d.Role;
  if (!d.Platform.empty()) p["platform"] = d.Platform;
  if (!d.PlatformVersion.empty()) p["platform_version"] = d.PlatformVersion;
  if (!d.Vendor.empty()) p["vendor"] = d.Vendor;
  if (!d.Capabilities.empty()) p["capabilities"] = d.Capabilities;
  p["interfaces"] = BuildInterfaces(d.Interfaces, d.InterfaceRoles);
  if (d.Extra.is_object()) {
    // Copied last, so a key in Extra replaces a field of the same name set above, even "role" or
    // "interfaces".
    for (auto it = d.Extra.begin(); it != d.Extra.end(); ++it) p[it.key()] = it.value();
  }
  return metrics::Snapshot{"device_identity", std::move(p)};
}

std::vector<NetIface> ReadInterfaces(platform::Host& host) {
  std::vector<NetIface> out;
  auto list = host.Interfaces(base::Context::Background());
  // A failed listing gives the same empty result as a host without interfaces.
  if (!list) return out;
  for (auto& i : *list) out.push_back(NetIface{i.Name, i.HardwareAddr, i.Flags, i.Addrs});
  return out;
}

std::pair<std::string, std::string> HostPlatform(platform::Host& host) {
  // The host information does not change while the process runs: it is read once, and calls
  // that come together wait for the same reading.
  static std::once_flag once;
  static std::pair<std::string, std::string> result;
  // The first caller's host decides the answer for the whole process; a host passed later is not
  // asked. The fallback is kept just the same, so a failed first reading isn't retried.
  std::call_once(once, [&host] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    base::CancelOnDestroy release(cancel);
    auto info = host.Info(ctx);
    if (info && !info->Platform.empty()) {
      result = {base::ToLower(info->Platform), info->PlatformVersion};
    } else {
      // The version survives when only the platform name is empty.
      result = {"freebsd", info ? info->PlatformVersion : ""};
    }
  });
  return result;
}

}  // namespace stelvarin::identity
