// The socket records, their classification and the management ports.
#include "collectors/security/ports_table.h"

#include <algorithm>

namespace stelvarin::collectors::security {

namespace {

struct managementPort {
  int64_t port;
  const char* name;
};
constexpr managementPort kManagementPorts[] = {
    {22, "ssh"},        {3389, "rdp"},        {5432, "postgres"},      {3306, "mysql"},
    {27017, "mongodb"}, {6379, "redis"},      {9200, "elasticsearch"}, {5601, "kibana"},
    {2375, "docker"},   {2376, "docker-tls"},
};

// Null tells that the port is not a management port.
const char* managementName(int64_t port) {
  for (const auto& m : kManagementPorts) {
    if (m.port == port) return m.name;
  }
  return nullptr;
}

}  // namespace

base::Json socketJson(const listeningSocket& s) {
  base::Json j = base::Json::object();
  j["proto"] = s.proto;
  j["port"] = s.port;
  j["bind_addr"] = s.bindAddr;
  j["process_name"] = s.processName;
  j["pid"] = s.pid;
  return j;
}

// Without a "%" find returns npos and substr keeps the whole address. The result views addr's own
// characters, so they must outlive it.
std::string_view stripZone(std::string_view addr) { return addr.substr(0, addr.find('%')); }

bool isLoopbackBindAddr(std::string_view addr) {
  std::string_view a = stripZone(addr);
  return a == "::1" || a == "127.0.0.1" || a.starts_with("127.");
}

void socketClassifier::add(const listeningSocket& s) {
  socketCounts& c = counts_;
  c.total++;
  std::string_view addr = stripZone(s.bindAddr);
  if (addr.empty() || addr == "*" || addr == "::" || addr == "0.0.0.0") {
    c.publicBind++;
  } else if (isLoopbackBindAddr(addr)) {
    c.loopback++;
    // A loopback socket leaves here, before its port is noted, so the same port on a reachable
    // address is still listed later.
    return;
  }
  const char* name = managementName(s.port);
  if (name == nullptr ||
      std::find(listedPorts_.begin(), listedPorts_.end(), s.port) != listedPorts_.end()) {
    return;
  }
  listedPorts_.push_back(s.port);
  c.management++;
  c.managementList.push_back(std::string(name) + "/" + std::to_string(s.port));
}

socketCounts classifySockets(const std::vector<listeningSocket>& sockets) {
  socketClassifier c;
  for (const auto& s : sockets) c.add(s);
  return c.counts();
}

}  // namespace stelvarin::collectors::security
