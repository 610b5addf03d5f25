#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "metrics/metric.h"

namespace stelvarin::identity {

// One address of an interface: an IP address with its prefix length, or another kind of
// address (family 0) that carries no IP network.
struct NetAddr {
  int family = 0;                   // AF_INET, AF_INET6, or 0 for other kinds
  std::array<uint8_t, 16> bytes{};  // network byte order; the first 4 for IPv4
  int prefix = 0;                   // prefix length of the network mask
};

// Interface flags that matter to the identity.
struct IfaceFlags {
  bool up = false;
  bool broadcast = false;
  bool loopback = false;
  bool point_to_point = false;
  bool multicast = false;
  bool running = false;
};

// One host network interface.
struct NetIface {
  std::string Name;
  std::string MAC;  // lower-case hex pairs joined by ":", empty when none
  IfaceFlags Flags;
  std::vector<NetAddr> Addrs;
};

// The neutral record the identity snapshot is built from.
struct Device {
  std::string Role;
  std::string Platform;
  std::string PlatformVersion;
  std::string Vendor;
  std::vector<std::string> Capabilities;
  std::map<std::string, std::string> InterfaceRoles;
  std::vector<NetIface> Interfaces;
  base::Json Extra;  // an object or null
};

inline constexpr size_t kMaxInterfaces = 64;

// The "device_identity" snapshot of a device.
metrics::Snapshot Build(const Device& device);
// The interface objects: loopback and interfaces with neither a usable address nor a MAC are
// left out; at most 64.
base::Json BuildInterfaces(const std::vector<NetIface>& ifaces,
                           const std::map<std::string, std::string>& roles);
// CIDR texts of the addresses that identify the host: IP addresses that are not loopback,
// link-local, link-local multicast or unspecified.
std::vector<std::string> cidrs(const std::vector<NetAddr>& addrs);

// Makes a NetAddr from an address text and prefix length ("192.0.2.10", 24); family 0 when the
// text is not an IP address.
NetAddr ParseNetAddr(const std::string& ip, int prefix);

// The host's interfaces in the system's order; empty when they cannot be listed.
std::vector<NetIface> ReadInterfaces();

// (platform, version) of the host, read once per process: the platform name in lower case, or
// "freebsd" when it cannot be read.
std::pair<std::string, std::string> HostPlatform();

}  // namespace stelvarin::identity
