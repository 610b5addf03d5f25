#include "collectors/fim/manifest.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/digest.h"
#include "base/file.h"
#include "base/path.h"
#include "base/trusted_open.h"

namespace stelvarin::collectors::fim {

std::string newManifestID() {
  uint8_t b[8];
  // Should OpenSSL's generator fail, the kernel's source serves; without either the process
  // cannot make an unpredictable id at all.
  if (RAND_bytes(b, sizeof b) != 1 && ::getentropy(b, sizeof b) != 0) std::abort();
  return base::HexLower(b, sizeof b);
}

namespace {

base::Error untrusted(const std::string& detail) {
  return base::Error(std::string(kManifestUntrusted.name) + ": " + detail, &kManifestUntrusted);
}

}  // namespace

base::Status trustedOwnerAndMode(const std::string& name, const struct stat& st) {
  if ((st.st_mode & 022) != 0) {
    return base::Fail(untrusted(name + " is group- or world-writable (" +
                                FormatMode(static_cast<uint16_t>(st.st_mode & 0777)) + ")"));
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return base::Fail(untrusted(name + " is owned by uid " + std::to_string(st.st_uid)));
  }
  return base::Ok();
}

base::Result<bool> checkTrust(const std::string& path, const base::TrustedFile& f) {
  // Both statuses come from the descriptors that the walk opened without following a link, so
  // they are of the very file and directory read, not of whatever a path names now.
  if (!S_ISREG(f.file.st.st_mode)) return base::Fail(untrusted(path + " is not a regular file"));
  if (auto ok = trustedOwnerAndMode(path, f.file.st); !ok) return base::Fail(ok.error());
  if (auto ok = trustedOwnerAndMode(base::DirPath(path), f.dir.st); !ok) {
    return base::Fail(ok.error());
  }
  return (f.file.st.st_mode & 077) != 0;
}

LoadResult loadManifest(const std::string& path) {
  LoadResult r;
  // Reached as saveManifest writes it: from "/" one directory at a time, no link followed, every
  // directory above the manifest's own trusted; the file is opened without following a link and
  // without blocking, so a FIFO put in its place cannot hang the walk before the trust check
  // sees it.
  auto f = base::OpenTrustedFile(path);
  if (!f) {
    const base::Error& e = f.error();
    if (base::Is(e, base::kNotExist)) return r;
    if (base::Is(e, base::kWrongFileType) || base::Is(e, base::kUntrusted) ||
        base::Is(e, base::kFileChanged)) {
      r.err = untrusted(e.Text());
    } else {
      r.err = base::Wrap(e, "opening manifest");
    }
    return r;
  }
  auto trust = checkTrust(path, *f);
  if (!trust) {
    r.err = trust.error();
    return r;
  }
  r.otherAccess = *trust;
  auto m = decodeManifestFd(f->file.fd.get());
  if (!m) {
    r.err = base::Wrap(m.error(), "decoding manifest");
    return r;
  }
  if (m->id.empty()) {
    r.err = base::MakeError("decoding manifest: no id");
    return r;
  }
  r.manifest = std::move(*m);
  return r;
}

SaveOps defaultSaveOps() {
  return SaveOps{
      [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
      [](int fd, const void* p, size_t n) { return ::write(fd, p, n); },
      [](int fd) { return ::fsync(fd); }, [](int fd) { return ::close(fd); },
      [](int dirfd, const char* a, const char* b) { return ::renameat(dirfd, a, dirfd, b); }};
}

base::Status saveManifest(const std::string& path, const Manifest& m) {
  static const SaveOps ops = defaultSaveOps();
  return saveManifestWith(path, m, ops);
}

base::Status saveManifestWith(const std::string& path, const Manifest& m, const SaveOps& ops) {
  // The directory is reached from "/" without following a link or passing a directory that
  // another user may write; the temporary file and the rename work relative to its handle.
  auto dir = base::OpenTrustedDirPath(base::DirPath(path), 0700);
  if (!dir) return base::Fail(base::Wrap(dir.error(), "creating manifest dir"));
  auto temp = base::CreateTempAt(dir->get(), ".fim-manifest-");
  if (!temp) return base::Fail(base::Wrap(temp.error(), "creating temp manifest"));
  const std::string tmp = temp->name;
  int fd = temp->fd.release();
  // Every failure from here on closes the temporary file (when still open) and removes it.
  auto fail = [&](const char* step, const char* op, int errnum) {
    base::Error e = base::Wrap(base::ErrnoError(op, tmp, errnum), step);
    if (fd >= 0) ops.close(fd);
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return base::Fail(std::move(e));
  };
  if (ops.fchmod(fd, 0600) != 0) return fail("chmod temp manifest", "chmod", errno);
  int write_err = 0;
  bool written = encodeManifest(m, [&](std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ops.write(fd, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_err = n < 0 ? errno : EIO;
        return false;
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  });
  if (!written) return fail("encoding manifest", "write", write_err);
  if (ops.fsync(fd) != 0) return fail("syncing manifest", "sync", errno);
  int closing = fd;
  fd = -1;
  if (ops.close(closing) != 0) return fail("closing manifest", "close", errno);
  const std::string name = base::BasePath(path);
  if (ops.rename(dir->get(), tmp.c_str(), name.c_str()) != 0) {
    return fail("renaming manifest into place", "rename", errno);
  }
  return base::Ok();
}

Baseline loadBaseline(const std::string& path, const std::vector<std::string>& roots,
                      const log::Logger& logger, std::atomic<bool>& permWarned) {
  LoadResult lr = loadManifest(path);
  if (lr.otherAccess && !permWarned.exchange(true)) {
    logger.Warn("FIM manifest is readable by other accounts",
                {{"path", path}, {"fix", "chmod 600 " + path}});
  }
  Baseline b;
  if (lr.err) {
    b.rebuilt = true;
    b.reason = base::Is(*lr.err, kManifestUntrusted) ? kReasonUntrusted : kReasonUnreadable;
    logger.Warn("FIM manifest not used; rebuilding baseline",
                {{"reason", b.reason}, log::ErrAttr(*lr.err)});
  } else if (!lr.manifest) {
    b.rebuilt = true;
  } else {
    Manifest& m = *lr.manifest;
    b.unacked = std::move(m.unacked);
    if (m.rulesetRev != kRulesetRev && m.rulesetRev != kManifestRulesetRev) {
      b.rebuilt = true;
      b.reason = kReasonRulesetChanged;
    } else if (m.roots != roots) {
      b.rebuilt = true;
      b.reason = kReasonRootsChanged;
    } else {
      b.entries = std::move(m.entries);
      b.manifestID = std::move(m.id);
      b.withoutLinks = m.version < 2;
    }
  }
  if (b.rebuilt) {
    b.entries = std::make_shared<const EntryMap>();
    b.manifestID = newManifestID();
  }
  return b;
}

}  // namespace stelvarin::collectors::fim
