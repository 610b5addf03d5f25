#pragma once

// The product's version file and the result of the last update check.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace stelvarin::collectors::opnsense {

struct versionFile {
  std::string product_id;
  std::string product_name;
  std::string product_version;
};

struct firmwareStatus {
  std::string connection;
  std::string repository;
  std::string needs_reboot;
  std::string product_id;
  std::string product_version;
  std::string upgrade_major_version;
  std::string upgrade_needs_reboot;
  // Element counts of the package lists.
  size_t new_packages = 0;
  size_t reinstall_packages = 0;
  size_t remove_packages = 0;
  size_t downgrade_packages = 0;
  size_t upgrade_packages = 0;
  size_t upgrade_sets = 0;
};

// Members are matched exactly, then without regard to case; an absent or null member keeps its
// empty value, one of another JSON type fails.
base::Result<versionFile> parseVersionFile(std::string_view bytes);
// Fails with "firmware status is not valid JSON: ..." or, when connection or repository is
// empty, "firmware status lacks connection/repository fields".
base::Result<firmwareStatus> parseFirmware(std::string_view bytes);

}  // namespace stelvarin::collectors::opnsense
