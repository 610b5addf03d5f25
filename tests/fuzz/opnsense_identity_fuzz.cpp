// Any bytes as the files the firewall's identity is read from: the part before a line "====="
// is the product version file, the rest the configuration. The identity always starts with the
// firewall and nat roles, names a version without white space around it, and has interface
// roles exactly when it has no error, each of them one of the four roles.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "collectors/opnsense/opnsense.h"
#include "log/logger.h"
#include "tests/fuzz/fuzz_support.h"

using namespace stelvarin::collectors::opnsense;
namespace fuzz = stelvarin::fuzz;

namespace {

// The collector over this process's scratch directory, made once per directory.
Collector& collector(const std::string& root) {
  static std::string made_for;
  static std::shared_ptr<Collector> c;
  if (made_for != root) {
    for (const char* dir :
         {"/conf", "/usr", "/usr/local", "/usr/local/opnsense", "/usr/local/opnsense/version"}) {
      if (::mkdir((root + dir).c_str(), 0700) != 0 && errno != EEXIST) std::abort();
    }
    TestSeams seams;
    seams.root = root;
    c = NewCollectorForTest("fw", std::move(seams),
                            {WithLogger(stelvarin::log::Logger::Discard())});
    made_for = root;
  }
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz::ScratchDir();
  Collector& c = collector(root);
  auto parts = fuzz::SplitAt(fuzz::Text(data, size), "\n=====\n");
  fuzz::RewriteFileOrDie(root + "/usr/local/opnsense/version/core", parts[0]);
  fuzz::RewriteFileOrDie(root + "/conf/config.xml", parts.size() > 1 ? parts[1] : "");

  stelvarin::metrics::GatewayIdentity id = c.Identity();
  if (id.Roles.size() < 2 || id.Roles[0] != "firewall" || id.Roles[1] != "nat") std::abort();
  if (stelvarin::base::TrimSpace(id.Version) != id.Version) std::abort();
  if (id.Err.has_value() == id.InterfaceRoles.has_value()) std::abort();
  if (id.InterfaceRoles) {
    for (const auto& [device, role] : *id.InterfaceRoles) {
      if (role != "wan" && role != "vpn" && role != "lan" && role != "other") std::abort();
    }
  }
  return 0;
}
