#include "spool/dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "base/trusted_open.h"

namespace stelvarin::spool {

namespace {

// Opens the directory name below dirfd without following a link, creating it with mode 0700
// when it is missing, and requires it to be owner's and writable by nobody else. display names
// the directory in errors.
base::Result<base::UniqueFd> openPrivateDirAt(int dirfd, const std::string& name,
                                              const std::string& display, uid_t owner) {
  bool created = false;
  auto opened = base::OpenOrMakeDirAt(dirfd, name, 0700, display, &created);
  if (!opened) {
    const base::Error& e = opened.error();
    if (base::Is(e, base::kWrongFileType)) {
      return base::Fail(base::kWrongFileType, "spool path is not a plain directory: " + display);
    }
    if (base::Is(e, base::kFileChanged)) {
      return base::Fail(base::kFileChanged,
                        "spool directory changed while being opened: " + display);
    }
    if (base::Is(e, base::kNotCreated)) return base::Fail(e);
    return base::Fail(base::Error("spool directory unreadable: " + e.Text(), e));
  }
  if (created) {
    // The mode the umask took off; set on the handle, never through a link.
    if (::fchmod(opened->fd.get(), 0700) != 0) {
      return base::Fail(base::ErrnoError("chmod", display, errno));
    }
    opened->st.st_mode = (opened->st.st_mode & ~07777) | 0700;
  }
  if (auto ok = base::CheckOwnerMode(opened->st, {owner}); !ok) {
    return base::Fail(base::kUntrusted,
                      "spool directory is not trusted: " + display + ": " + ok.error().Text());
  }
  return std::move(opened->fd);
}

}  // namespace

base::Status mkdirPrivate(const std::string& path) {
  if (auto st = base::MkdirAll(path, 0700); !st) return st;
  auto fd = base::OpenNoFollowAt(AT_FDCWD, path, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Fail(fd.error());
  if (::fchmod(fd->get(), 0700) != 0) return base::Fail(base::ErrnoError("chmod", path, errno));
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

base::Result<base::UniqueFd> openEventsForWrite(const std::string& dir, uid_t owner) {
  const std::string clean = base::CleanPath(dir);
  const std::string parent = base::DirPath(clean);
  // Links above the spool directory are followed, as the reader resolves them.
  base::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd && (errno == ENOENT || errno == ENOTDIR)) {
    // Missing parents are created; a file in the way makes the creation fail with its reason.
    if (auto st = base::MkdirAll(parent, 0700); !st) return base::Fail(st.error());
    parent_fd.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!parent_fd) return base::Fail(base::ErrnoError("open", parent, errno));

  auto spool = openPrivateDirAt(parent_fd.get(), base::BasePath(clean), dir, owner);
  if (!spool) return spool;
  return openPrivateDirAt(spool->get(), "events", base::JoinPath({dir, "events"}), owner);
}

}  // namespace stelvarin::spool
