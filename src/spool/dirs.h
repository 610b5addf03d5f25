#pragma once

#include <string>

#include "base/error.h"

namespace stelvarin::spool {

// mkdirPrivate creates path and its missing parents (0700 less the umask), then sets path's own
// mode to 0700.
base::Status mkdirPrivate(const std::string& path);

// ensureDirs creates dir and dir/events with mkdirPrivate where their status (not following
// links) cannot be read. Existing directories are left alone, their modes unchanged.
base::Status ensureDirs(const std::string& dir);

}  // namespace stelvarin::spool
