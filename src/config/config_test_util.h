#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <string>

#include "base/build_info.h"
#include "config/config.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::config {

// A temporary directory with no platform marker files, where configuration files are written
// and loaded.
class ConfigDir {
 public:
  ConfigDir() {
    opts_.opnsense_marker = dir_.Path("opnsense-core");
    opts_.synology_marker = dir_.Path("synoinfo.conf");
    opts_.effective_uid = ::geteuid();
    opts_.in_pod = false;
  }

  const testing::TempDir& dir() const { return dir_; }
  LoadOptions& opts() { return opts_; }
  std::string Path(const std::string& name) const { return dir_.Path(name); }

  void MarkOPNsense() const { dir_.WriteFile("opnsense-core", ""); }
  void MarkSynology() const { dir_.WriteFile("synoinfo.conf", ""); }

  // Writes body to agent.conf and loads it.
  base::Result<Config> Load(const std::string& body, const std::string& name = "agent.conf") {
    return LoadConfig(dir_.WriteFile(name, body), opts_);
  }
  // The same with a valid tenant and key in front of body.
  base::Result<Config> LoadValid(const std::string& body) { return Load(ValidHead() + body); }

  static std::string ValidKey() { return std::string(base::ApiKeyPrefix()) + "0123456789abcdef"; }
  static std::string ValidHead() {
    return fmt::format("tenant_id: abcdefghij\napi_key: {}\n", ValidKey());
  }

 private:
  testing::TempDir dir_;
  LoadOptions opts_;
};

}  // namespace stelvarin::config
