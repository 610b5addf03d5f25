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
#include "platform/host.h"

namespace stelvarin::identity {

// Addresses and flags are the platform layer's records.
using NetAddr = platform::InterfaceAddr;
using IfaceFlags = platform::InterfaceFlags;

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
std::vector<NetIface> ReadInterfaces(platform::Host& host);

// (platform, version) of the host, read once per process: the platform name in lower case, or
// "freebsd" when it cannot be read.
std::pair<std::string, std::string> HostPlatform(platform::Host& host);

}  // namespace stelvarin::identity
