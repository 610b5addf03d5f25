// The firewall's facts for the device identity: its version, its roles and the role of each
// configured network device.
#include <fcntl.h>

#include <string_view>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "collectors/opnsense/frame.h"
#include "collectors/opnsense/opnsense.h"

namespace stelvarin::collectors::opnsense {

namespace {

// The version file is small; a larger one is not the firewall's and is not read.
constexpr size_t kVersionFileMax = 64 << 10;

std::string readVersion(const std::string& path) {
  // Asking for one byte above the limit makes an oversized file visible: 65536 bytes are accepted,
  // 65537 are not.
  auto text = base::ReadFile(path, kVersionFileMax + 1);
  if (!text || text->size() > kVersionFileMax) return "";
  auto doc = base::ParseJson(*text);
  if (!doc || !doc->is_object()) return "";
  const base::Json* v = base::MemberFold(*doc, "product_version");
  if (!v || !v->is_string()) return "";
  return std::string(base::TrimSpace(v->get_ref<const std::string&>()));
}

}  // namespace

// Needs at least one digit after a lower-case "opt" and nothing else: "opt12" passes, "opt",
// "opt1a" and "OPT1" do not.
bool isOptN(const std::string& key) {
  if (key.size() <= 3 || key.compare(0, 3, "opt") != 0) return false;
  for (size_t i = 3; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return false;
  }
  return true;
}

// The order of the rules decides. Key "wan" wins over a tunnel device, so wan on wg0 stays "wan",
// while a tunnel device wins over key "lan", so lan on tun0 is "vpn".
std::string interfaceRole(const std::string& key, const std::string& device) {
  if (key == "wan") return "wan";
  for (std::string_view p : {"wg", "ovpn", "tun", "ipsec", "enc", "gif", "gre"}) {
    if (std::string_view(device).starts_with(p)) return "vpn";
  }
  if (key == "lan") return "lan";
  if (isOptN(key)) return "lan";
  return "other";
}

// A configuration that cannot be opened or parsed sets Err and returns what is known so far: the
// version and the two fixed roles. InterfaceRoles then stays unset, which differs from the empty
// map of a configuration without interfaces.
metrics::GatewayIdentity Collector::Identity() const {
  metrics::GatewayIdentity id;
  id.Platform = "opnsense";
  id.Vendor = "Deciso";
  id.Roles = {"firewall", "nat"};
  id.Version = readVersion(versionMarker_);

  auto fd = openPlain(configXML_);
  if (!fd) {
    id.Err = fd.error();
    return id;
  }
  configInfo info;
  if (auto st = parseConfigFd(fd->get(), info); !st) {
    id.Err = st.error();
    return id;
  }
  if (info.IDSEnabled) id.Roles.emplace_back("ids");
  if (info.VPN) id.Roles.emplace_back("vpn");
  if (info.DHCP) id.Roles.emplace_back("dhcp");
  if (info.DNS) id.Roles.emplace_back("dns");
  if (fileExists(crowdsecBin_) && fileExists(crowdsecCfg_)) id.Roles.emplace_back("crowdsec");

  std::map<std::string, std::string> roles;
  // Keyed by device, so if two keys name the same device the one visited last decides its role.
  for (const auto& [key, device] : info.Interfaces) roles[device] = interfaceRole(key, device);
  id.InterfaceRoles = std::move(roles);
  return id;
}

}  // namespace stelvarin::collectors::opnsense
