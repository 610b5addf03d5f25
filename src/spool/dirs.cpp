#include "spool/dirs.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"
#include "base/path.h"

namespace stelvarin::spool {

base::Status mkdirPrivate(const std::string& path) {
  if (auto st = base::MkdirAll(path, 0700); !st) return st;
  if (::chmod(path.c_str(), 0700) != 0) return base::Fail(base::ErrnoError("chmod", path, errno));
  return base::Ok();
}

base::Status ensureDirs(const std::string& dir) {
  for (const std::string& d : {dir, base::JoinPath({dir, "events"})}) {
    struct stat st;
    if (::lstat(d.c_str(), &st) == 0) continue;
    if (auto s = mkdirPrivate(d); !s) return s;
  }
  return base::Ok();
}

}  // namespace stelvarin::spool
