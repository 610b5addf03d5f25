#include "collectors/fim/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/name_stack.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/trusted_open.h"

namespace stelvarin::collectors::fim {

const std::vector<std::string>& credentialRoots() {
  static const std::vector<std::string> roots = {"/etc/sudoers",
                                                 "/usr/local/etc/sudoers",
                                                 "/usr/local/etc/sudoers.d",
                                                 "/etc/pam.d",
                                                 "/etc/ssh/sshd_config",
                                                 "/etc/passwd",
                                                 "/etc/master.passwd",
                                                 "/etc/group",
                                                 "/etc/rc.conf",
                                                 "/etc/rc.conf.d",
                                                 "/boot/loader.conf",
                                                 "/etc/crontab",
                                                 "/var/cron/tabs"};
  return roots;
}

const std::vector<std::string>& fullRoots() {
  static const std::vector<std::string> roots = [] {
    std::vector<std::string> r = {"/bin",      "/sbin",          "/usr/bin",
                                  "/usr/sbin", "/usr/local/bin", "/usr/local/sbin"};
    for (const auto& c : credentialRoots()) r.push_back(c);
    r.emplace_back("/conf/config.xml");
    return r;
  }();
  return roots;
}

const std::vector<std::string>& scopeRoots(const Scope& scope) {
  return scope == kScopeFull ? fullRoots() : credentialRoots();
}

std::vector<std::string> normalizeRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& r : roots) {
    std::string_view t = base::TrimSpace(r);
    if (t.empty() || t[0] != '/') continue;
    std::string clean = base::CleanPath(t);
    if (std::find(out.begin(), out.end(), clean) == out.end()) out.push_back(std::move(clean));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool isPseudoFS(std::string_view path) {
  for (std::string_view top : {"/proc", "/sys", "/dev"}) {
    if (path == top ||
        (path.starts_with(top) && path.size() > top.size() && path[top.size()] == '/')) {
      return true;
    }
  }
  return false;
}

namespace {

std::string childPath(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (dir != "/") out.push_back('/');
  out.append(name);
  return out;
}

// Whether path still exists: only "no such file or directory" says it does not, so a path that
// cannot be looked at for another reason keeps its records.
bool stillExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// The key of the visited set: the directory with symbolic links resolved, or its path when that
// fails.
std::string realKey(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return path;
}

// About what one path takes in a set of paths: its text, its node and its bucket.
size_t pathCost(const std::string& path) { return path.size() + 96; }

struct walkState {
  const base::Context& ctx;
  const WalkLimits& limits;
  walkResult& res;
  size_t dirEntries = 0;
  std::unordered_set<std::string> visited;
  std::optional<dev_t> rootDev;
  base::NameStack names;
  // What the directories entered take in visited and, once done, in the examined set.
  size_t dirBytes = 0;
  bool dirsFull = false;  // a directory was not entered for want of room

  bool limitReached() const {
    return dirsFull || dirEntries >= limits.maxDirEntries || res.entries.size() >= limits.maxFiles;
  }
};

void store(walkState& s, std::string path, const std::optional<Entry>& rec) {
  if (rec) s.res.entries.insert_or_assign(s.res.entries.end(), std::move(path), *rec);
}

std::optional<Entry> recordListedAt(const base::Context& ctx, int dirfd, const std::string& name,
                                    const std::string& path);
std::optional<Entry> recordLinkAt(int dirfd, const std::string& name, const struct stat* known);

// A directory being walked: open, with its names on the walk's name stack.
struct dirFrame {
  std::unique_ptr<DIR, int (*)(DIR*)> dir{nullptr, ::closedir};
  std::string path;
  std::string real;  // its path with symbolic links resolved, the key of the visited set
  int depth = 0;
  size_t next = 0;   // the next of its names
  bool cut = false;  // names were let go: its listing is not whole
};

// Reads the open directory fd (taken over) into a new segment of the name stack. The segment
// keeps the first names in byte order that the walk can reach before one of its bounds stops
// it: no more than entries are left to look at, nothing after the file that would reach the
// bound of recorded files, and what the budget of names holds.
bool readNames(walkState& s, base::UniqueFd fd, dirFrame& f) {
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return false;
  fd.release();
  f.dir.reset(d);
  s.names.Push({.maxNames = s.limits.maxDirEntries - s.dirEntries,
                .maxFiles = s.limits.maxFiles - s.res.entries.size(),
                .linksAreFiles = true});
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno == 0) break;
      s.names.Pop();
      return false;
    }
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    s.names.Offer(n, de->d_type);
  }
  f.cut = s.names.Dropped() > 0;
  s.names.Sort();
  return true;
}

// Looks at path, which is name relative to dirfd, at depth: records it when it is a regular
// file or a symbolic link, and pushes it onto stack when it is a directory to walk. parentReal
// is the real path of the directory holding it when the walk came down from there, nullptr for
// a root. A root that is a link is recorded as one and examined: the tree the walk sees holds
// nothing below it.
void look(walkState& s, std::vector<dirFrame>& stack, int dirfd, const std::string& name,
          std::string path, const std::string* parentReal, int depth) {
  if (s.ctx.Done() || depth > s.limits.maxDepth) return;
  if (s.limitReached()) {
    s.res.truncated = true;
    return;
  }
  if (isPseudoFS(path)) return;

  auto st = base::StatNoFollowAt(dirfd, name);
  if (!st) {
    // Gone: examined, when there is room to note it (else its records are carried over).
    if (base::Is(st.error(), base::kNotExist) &&
        s.dirBytes + pathCost(path) <= s.limits.maxDirBytes) {
      s.dirBytes += pathCost(path);
      s.res.examined.insert(std::move(path));
    }
    return;
  }
  if (S_ISREG(st->st_mode) || S_ISLNK(st->st_mode)) {
    store(s, path, recordFileAt(s.ctx, dirfd, name, path, *st));
    s.res.examined.insert(std::move(path));
    return;
  }
  if (!S_ISDIR(st->st_mode)) return;
  if (s.rootDev && st->st_dev != *s.rootDev) return;
  // A directory reached from its parent by a name that is not a link lies at the parent's real
  // path plus that name, so only a root needs its links resolved.
  std::string real = parentReal != nullptr ? childPath(*parentReal, name) : realKey(path);
  if (s.visited.contains(real)) return;
  // Room for the directory in both sets, or the walk stops here as at its other bounds.
  const size_t cost = pathCost(real) + pathCost(path);
  if (s.dirBytes + cost > s.limits.maxDirBytes) {
    s.dirsFull = true;
    s.res.truncated = true;
    return;
  }
  s.dirBytes += cost;
  s.visited.insert(real);

  // Opened directly: a directory is never read in a blocking way, so O_NONBLOCK need not be
  // cleared again as base::OpenNoFollowAt does.
  int raw = -1;
  do {
    raw = ::openat(dirfd, name.c_str(),
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return;
  base::UniqueFd fd(raw);
  // The directory read must be the one whose status was taken, not one swapped in since.
  auto opened = base::StatFd(fd.get());
  if (!opened || !base::SameFile(*opened, *st)) return;
  dirFrame f;
  if (!readNames(s, std::move(fd), f)) return;
  f.path = std::move(path);
  f.real = std::move(real);
  f.depth = depth;
  stack.push_back(std::move(f));
}

// Walks the root path without recursion: a stack of the directories being walked, each open,
// with their names on the walk's name stack; the entries of a directory in name order, each
// subdirectory walked where it comes.
void walkRoot(walkState& s, const std::string& root) {
  std::vector<dirFrame> stack;
  look(s, stack, AT_FDCWD, root, root, nullptr, 0);
  while (!stack.empty()) {
    dirFrame& f = stack.back();
    if (f.next == s.names.Size()) {
      // A directory whose names were not all kept was not looked at whole.
      if (f.cut) {
        s.res.truncated = true;
      } else {
        s.res.examined.insert(std::move(f.path));
      }
      s.names.Pop();
      stack.pop_back();
      continue;
    }
    if (s.ctx.Done()) break;
    if (s.limitReached()) {
      s.res.truncated = true;
      break;
    }
    ++s.dirEntries;
    const std::string name(s.names.Name(f.next));
    unsigned char type = s.names.Type(f.next);
    ++f.next;
    const int dfd = ::dirfd(f.dir.get());
    struct stat est {};
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      auto r = base::StatNoFollowAt(dfd, name);
      if (!r) continue;
      est = *r;
      have_stat = true;
      type = S_ISLNK(est.st_mode)   ? DT_LNK
             : S_ISDIR(est.st_mode) ? DT_DIR
             : S_ISREG(est.st_mode) ? DT_REG
                                    : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      const std::string real = f.real;  // f moves when the subdirectory is pushed
      look(s, stack, dfd, name, childPath(f.path, name), &real, f.depth + 1);
    } else if (type == DT_REG) {
      std::string child = childPath(f.path, name);
      std::optional<Entry> rec = have_stat ? recordFileAt(s.ctx, dfd, name, child, est)
                                           : recordListedAt(s.ctx, dfd, name, child);
      store(s, std::move(child), rec);
    } else if (type == DT_LNK) {
      store(s, childPath(f.path, name), recordLinkAt(dfd, name, have_stat ? &est : nullptr));
    }
  }
  // A walk that stopped leaves the directories it did not finish unexamined.
  for (; !stack.empty(); stack.pop_back()) s.names.Pop();
}

// A buffer of 256 KiB per thread: large enough to read quickly, small enough never to hold a
// file whole. Kept for the thread's life, since walks hash many small files one after another.
char* hashBuffer(size_t& size) {
  static thread_local std::unique_ptr<char[]> buf;
  size = size_t{256} << 10;
  if (!buf) buf = std::make_unique<char[]>(size);
  return buf.get();
}

// The digest state, kept per thread like the buffer: setting one up costs more than hashing
// a small file. Final leaves it ready for the next file.
base::Sha256Stream& hashStream() {
  static thread_local base::Sha256Stream h;
  return h;
}

// Reads from fd while the context runs: once it is done, the next read fails with the context's
// error without reading.
class ctxReader {
 public:
  ctxReader(const base::Context& ctx, int fd) : ctx_(ctx), fd_(fd) {}
  base::Result<size_t> Read(char* buf, size_t n, const std::string& path) {
    if (auto err = ctx_.Err()) return base::Fail(*err);
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return base::Fail(base::ErrnoError("read", path, errno));
    }
  }

 private:
  const base::Context& ctx_;
  int fd_;
};

}  // namespace

bool walkResult::covers(const std::string& path) const {
  if (examined.contains(path)) return true;
  std::string dir = base::DirPath(path);
  for (;;) {
    if (examined.contains(dir)) return true;
    if (stillExists(dir)) return false;
    if (dir == "/" || dir == ".") return false;
    dir = base::DirPath(dir);
  }
}

walkResult buildEntries(const base::Context& ctx, const std::vector<std::string>& roots,
                        const WalkLimits& limits) {
  walkResult res;
  walkState s{ctx, limits, res, 0, {}, std::nullopt, base::NameStack(limits.maxNameBytes)};
  for (const auto& root : roots) {
    if (ctx.Done()) break;
    if (s.limitReached()) {
      res.truncated = true;
      break;
    }
    s.rootDev.reset();
    if (auto st = base::StatNoFollowAt(AT_FDCWD, root)) {
      s.rootDev = st->st_dev;
      res.rootDev[root] = st->st_dev;
    }
    walkRoot(s, root);
  }
  return res;
}

base::Result<base::UniqueFd> openNoFollow(const std::string& path) {
  auto fd = base::OpenNoFollowAt(AT_FDCWD, path, O_RDONLY);
  if (!fd && base::Is(fd.error(), base::kWrongFileType)) {
    return base::Fail(kNotRegularFile, path + ": not a regular file");
  }
  return fd;
}

base::Result<OptionalDigest> attributeDigest(int fd, const char* name, const std::string& path) {
#ifdef __linux__
  auto get = [&](char* buf, size_t size) {
    ssize_t n = -1;
    do {
      n = ::fgetxattr(fd, name, buf, size);
    } while (n < 0 && errno == EINTR);
    return n;
  };
  // The kernel allocates and zeroes a buffer of the size asked for (up to 64 KiB) on every call,
  // which costs several times the read itself; a file capability takes 20 or 24 bytes.
  char small[64];
  ssize_t n = get(small, sizeof small);
  if (n >= 0) return OptionalDigest(base::Sha256(std::string_view(small, static_cast<size_t>(n))));
  if (errno == ERANGE) {
    // Longer than that: read again into the thread's buffer, which is larger than any extended
    // attribute can be.
    size_t cap = 0;
    char* buf = hashBuffer(cap);
    n = get(buf, cap);
    if (n >= 0) return OptionalDigest(base::Sha256(std::string_view(buf, static_cast<size_t>(n))));
  }
  if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return OptionalDigest();
  return base::Fail(base::ErrnoError("getxattr", path, errno));
#else
  (void)fd;
  (void)name;
  (void)path;
  return OptionalDigest();
#endif
}

namespace {

// Opens name relative to dirfd for reading without following a final link and without blocking
// on a FIFO or device. Opened directly rather than through base::OpenNoFollowAt: that helper
// clears O_NONBLOCK again, which costs two more system calls per file, and for a regular file,
// the only kind read here, O_NONBLOCK changes nothing. Gives -1 and errno on failure.
int openForHash(int dirfd, const std::string& name) {
  int fd = -1;
  do {
    fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The digest of the open file's security.capability attribute, none when it has none or the
// file system keeps no such attributes.
base::Result<OptionalDigest> readCapability(int fd, const std::string& path) {
  return attributeDigest(fd, "security.capability", path);
}

struct fileDigests {
  base::Sha256Digest content{};
  OptionalDigest capability;
};

// Hashes the first 128 MiB of the open regular file fd, whose status is st, and reads its
// capability.
base::Result<fileDigests> hashOpen(const base::Context& ctx, int fd, const struct stat& st,
                                   const std::string& path) {
  size_t cap = 0;
  char* buf = hashBuffer(cap);
  ctxReader reader(ctx, fd);
  base::Sha256Stream& h = hashStream();
  int64_t left = kMaxHashBytes;
  int64_t got = 0;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, cap));
    auto n = reader.Read(buf, want, path);
    if (!n) {
      (void)h.Final();  // start the next file afresh
      return base::Fail(n.error());
    }
    if (*n == 0) break;
    h.Update(buf, *n);
    left -= static_cast<int64_t>(*n);
    got += static_cast<int64_t>(*n);
    // A short read that reached the size the open file had is its end; asking once more only
    // to be told so would cost a system call per file.
    if (*n < want && got >= st.st_size) break;
  }
  fileDigests out;
  out.content = h.Final();
  auto capability = readCapability(fd, path);
  if (!capability) return base::Fail(capability.error());
  out.capability = std::move(*capability);
  return out;
}

// The record of a file with status src: hashed when digests are given, else unreadable.
Entry makeEntry(const struct stat& src, const fileDigests* digests) {
  Entry e;
  if (digests != nullptr) {
    e.Hash = digests->content;
    e.hasHash = true;
    e.HashTruncated = src.st_size > kMaxHashBytes;
    e.Capability = digests->capability;
  } else {
    e.Unreadable = true;
  }
  FileMeta m = fileMeta(src);
  e.Mode = m.mode;
  e.hasMode = true;
  e.hasUID = m.uid.has_value();
  e.UID = m.uid.value_or(0);
  e.hasGID = m.gid.has_value();
  e.GID = m.gid.value_or(0);
  e.Size = static_cast<int64_t>(src.st_size);
  e.MTime = static_cast<int64_t>(src.st_mtim.tv_sec);
  return e;
}

// Records a file the directory listing names as regular, without reading its status first:
// the status of the opened file serves, so a file is opened, checked, read, its capability read
// and closed in five system calls. Only when it cannot be opened (or its status not read) is its
// status read by name, to make the unreadable record; a missing file, a status that cannot be
// read and anything that is not a regular file give no record, as with the status read first,
// and a link swapped in since the listing is recorded as a link.
std::optional<Entry> recordListedAt(const base::Context& ctx, int dirfd, const std::string& name,
                                    const std::string& path) {
  auto unreadable = [&]() -> std::optional<Entry> {
    auto st = base::StatNoFollowAt(dirfd, name);
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    return makeEntry(*st, nullptr);
  };
  const int raw = openForHash(dirfd, name);
  if (raw < 0) {
    const int e = errno;
    // O_NOFOLLOW refuses a final symbolic link with ELOOP here and with EMLINK on the BSDs.
    if (e == ELOOP || e == EMLINK) return recordLinkAt(dirfd, name, nullptr);
    if (e == ENOENT) return std::nullopt;
    return unreadable();
  }
  base::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable();
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto digests = hashOpen(ctx, fd.get(), st, path);
  return makeEntry(st, digests ? &*digests : nullptr);
}

// Records the symbolic link name in dirfd, whose status is known (read here when null): the
// digest of its target text, at most PATH_MAX bytes of it. None when it is missing or no
// longer a link; an unreadable record when its target cannot be read.
std::optional<Entry> recordLinkAt(int dirfd, const std::string& name, const struct stat* known) {
  struct stat st {};
  if (known != nullptr) {
    st = *known;
  } else if (auto r = base::StatNoFollowAt(dirfd, name)) {
    st = *r;
  } else {
    return std::nullopt;
  }
  if (!S_ISLNK(st.st_mode)) return std::nullopt;
  size_t cap = 0;
  char* buf = hashBuffer(cap);
  static_assert(PATH_MAX <= (256 << 10));
  const ssize_t n = ::readlinkat(dirfd, name.c_str(), buf, PATH_MAX);
  if (n < 0) {
    // EINVAL: no longer a link.
    if (errno == EINVAL || errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    Entry e = makeEntry(st, nullptr);
    e.Link = true;
    return e;
  }
  fileDigests d;
  d.content = base::Sha256(std::string_view(buf, static_cast<size_t>(n)));
  Entry e = makeEntry(st, &d);
  e.Link = true;
  e.HashTruncated = n == PATH_MAX && st.st_size > PATH_MAX;
  if (!e.HashTruncated) e.Size = n;
  return e;
}

}  // namespace

base::Result<HashResult> hashFileAt(const base::Context& ctx, int dirfd, const std::string& name,
                                    const std::string& path, const struct stat* before) {
  const int raw = openForHash(dirfd, name);
  if (raw < 0) {
    const int e = errno;
    // O_NOFOLLOW refuses a final symbolic link with ELOOP here and with EMLINK on the BSDs.
    if (e == ELOOP || e == EMLINK)
      return base::Fail(kNotRegularFile, path + ": not a regular file");
    return base::Fail(base::ErrnoError("open", path, e));
  }
  base::UniqueFd fd(raw);
  auto st = base::StatFd(fd.get());
  if (!st) return base::Fail(st.error());
  if (!S_ISREG(st->st_mode)) return base::Fail(kNotRegularFile, path + ": not a regular file");
  if (before != nullptr && !base::SameFile(*before, *st)) {
    return base::Fail(kFileReplaced, path + ": file replaced while being opened");
  }
  auto digests = hashOpen(ctx, fd.get(), *st, path);
  if (!digests) return base::Fail(digests.error());
  HashResult out;
  out.digest = digests->content;
  out.capability = std::move(digests->capability);
  out.st = *st;
  out.truncated = st->st_size > kMaxHashBytes;
  return out;
}

base::Result<HashResult> hashFile(const base::Context& ctx, const std::string& path,
                                  const struct stat* before) {
  return hashFileAt(ctx, AT_FDCWD, path, path, before);
}

std::optional<Entry> recordFileAt(const base::Context& ctx, int dirfd, const std::string& name,
                                  const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return recordLinkAt(dirfd, name, &st);
  auto h = hashFileAt(ctx, dirfd, name, path, &st);
  // A link swapped in since the status was read is recorded as a link.
  if (!h && base::Is(h.error(), kNotRegularFile)) return recordLinkAt(dirfd, name, nullptr);
  if (!h && base::Is(h.error(), base::kNotExist)) return std::nullopt;
  if (!h) return makeEntry(st, nullptr);
  const fileDigests d{h->digest, h->capability};
  return makeEntry(h->st, &d);
}

std::optional<Entry> recordFile(const base::Context& ctx, const std::string& path,
                                const struct stat& st) {
  return recordFileAt(ctx, AT_FDCWD, path, path, st);
}

}  // namespace stelvarin::collectors::fim
