#include "collectors/security/auth_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "base/path.h"
#include "collectors/security/auth_scan.h"

namespace stelvarin::collectors::security {

namespace {

using namespace std::chrono_literals;

// Lines older than this are no longer counted, and bytes that waited this long are skipped.
constexpr auto kWindow = 1h;
// Sizes are noted at most this often, so the history holds about an hour of minutes.
constexpr auto kSizeEvery = 1min;
constexpr size_t kMaxSizes = 128;
// Rotated files still to be finished; an older one left unread is dropped and counted.
constexpr size_t kMaxRotated = 8;

// Whether the byte before offset ends a line (reading from offset then starts a whole line).
bool atLineStart(int fd, int64_t offset) {
  if (offset <= 0) return true;
  char c = 0;
  ssize_t n;
  do {
    n = ::pread(fd, &c, 1, offset - 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 && c == '\n';
}

void noteSize(authFileCursor& c, base::Time now, int64_t size) {
  if (c.sizes.empty() || now - c.sizes.back().first >= kSizeEvery) c.sizes.emplace_back(now, size);
  while (c.sizes.size() > kMaxSizes) c.sizes.pop_front();
}

// Reads c forward up to size, at most budget bytes, and takes them from budget. Bytes that
// have waited longer than the window are jumped over first. Returns the bytes skipped and
// whether the read reached size.
struct forwardRead {
  int64_t skipped = 0;
  bool reachedEnd = false;
};
base::Result<forwardRead> readForward(authFileCursor& c, const std::string& name, int64_t size,
                                      base::Time now, int64_t& budget, std::span<char> buf,
                                      const std::function<void(std::string_view)>& line) {
  forwardRead out;
  const base::Time cutoff = now - kWindow;
  while (c.sizes.size() >= 2 && c.sizes[1].first <= cutoff) c.sizes.pop_front();
  bool drop_first = false;
  if (!c.sizes.empty() && c.sizes.front().first <= cutoff &&
      c.sizes.front().second > c.line.offset) {
    const int64_t to = std::min(c.sizes.front().second, size);
    out.skipped += to - c.line.offset;
    c.line = base::LineCursor{to, false};
    drop_first = !atLineStart(c.fd->get(), to);
  }
  const int64_t end = std::min(size, c.line.offset + std::max<int64_t>(budget, 0));
  budget -= std::max<int64_t>(end - c.line.offset, 0);
  auto dropped = base::ReadLinesForward(c.fd->get(), name, c.line, end, drop_first, buf, line);
  if (!dropped) return base::Fail(dropped.error());
  out.skipped += *dropped;
  out.reachedEnd = end >= size;
  return out;
}

base::Result<struct stat> regularStatus(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::ErrnoError("stat", name, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("open " + name + ": not a regular file");
  return st;
}

bool sameFile(const struct stat& st, dev_t dev, ino_t ino) {
  return st.st_dev == dev && st.st_ino == ino;
}

// The first bytes of fd, at most kAuthHeadBytes and at most size; what could be read.
std::string readHead(int fd, int64_t size) {
  std::string head(static_cast<size_t>(std::clamp<int64_t>(size, 0, kAuthHeadBytes)), '\0');
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  return head;
}

// Whether fd still begins with head.
bool beginsWith(int fd, const std::string& head) {
  return readHead(fd, static_cast<int64_t>(head.size())) == head;
}

// A rotated generation of the followed file, as listed beside it.
struct generation {
  rotatedName name;
  struct stat st {};
};

// The directory of the followed file, opened to list and open its rotated generations.
struct logDir {
  base::UniqueFd fd;
  std::string base;  // the followed file's name in it
};

std::optional<logDir> openLogDir(const std::string& path) {
  const std::string dir = base::DirPath(path);
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  return logDir{base::UniqueFd(fd), base::BasePath(path)};
}

// The regular files among the rotated names of the followed file, oldest first, at most
// kMaxGenerations of the newest.
std::vector<generation> listGenerations(const logDir& dir) {
  std::vector<rotatedName> names;
  auto keepNewest = [&names] {
    std::sort(names.begin(), names.end(), newerGeneration);
    if (names.size() > kMaxGenerations) names.resize(kMaxGenerations);
  };
  const int listing = ::dup(dir.fd.get());
  if (listing < 0) return {};
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return {};
  }
  while (struct dirent* de = ::readdir(d)) {
    if (auto r = parseRotatedName(dir.base, de->d_name)) names.push_back(std::move(*r));
    if (names.size() >= 4 * kMaxGenerations) keepNewest();
  }
  ::closedir(d);
  keepNewest();
  std::vector<generation> out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    struct stat st {};
    if (::fstatat(dir.fd.get(), it->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) out.push_back({std::move(*it), st});
  }
  // A generation was last written before the one that followed it, whatever the names say
  // when two rotation schemes left files side by side. stable_sort keeps the order of the
  // names for files written at the same instant.
  std::stable_sort(out.begin(), out.end(), [](const generation& a, const generation& b) {
    const auto& x = a.st.st_mtim;
    const auto& y = b.st.st_mtim;
    return x.tv_sec != y.tv_sec ? x.tv_sec < y.tv_sec : x.tv_nsec < y.tv_nsec;
  });
  return out;
}

// Opens a listed generation, without following a link and only when it is still the file
// listed.
std::optional<authFileCursor> openGeneration(const logDir& dir, const generation& g) {
  int raw;
  do {
    raw = ::openat(dir.fd.get(), g.name.name.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::nullopt;
  auto fd = std::make_shared<base::UniqueFd>(raw);
  struct stat st {};
  if (::fstat(raw, &st) != 0 || !S_ISREG(st.st_mode) || !sameFile(st, g.st.st_dev, g.st.st_ino)) {
    return std::nullopt;
  }
  return authFileCursor{std::move(fd), st.st_dev, st.st_ino, {}, {}, {}, 0};
}

// After a rename: the generations rotated after the kept file (dev, ino), oldest first, each to
// be read from its start. None when the kept file is not among the rotated names.
std::vector<authFileCursor> newerGenerations(const std::string& path, dev_t dev, ino_t ino,
                                             const struct stat& current) {
  std::vector<authFileCursor> out;
  auto dir = openLogDir(path);
  if (!dir) return out;
  const auto gens = listGenerations(*dir);
  auto kept = std::find_if(gens.begin(), gens.end(),
                           [&](const generation& g) { return sameFile(g.st, dev, ino); });
  if (kept == gens.end()) return out;
  for (auto g = kept + 1; g != gens.end(); ++g) {
    if (sameFile(g->st, current.st_dev, current.st_ino)) continue;
    if (auto c = openGeneration(*dir, *g)) out.push_back(std::move(*c));
  }
  return out;
}

// After a truncation in place: the copy of what the file held, the newest generation that
// begins with the bytes the file began with and holds at least what was read of it, to be read
// on from there.
std::optional<authFileCursor> copyOf(const std::string& path, const authFileCursor& was,
                                     const struct stat& current) {
  if (was.head.empty()) return std::nullopt;  // nothing was read that a copy could match
  auto dir = openLogDir(path);
  if (!dir) return std::nullopt;
  const auto gens = listGenerations(*dir);
  for (auto g = gens.rbegin(); g != gens.rend(); ++g) {
    if (sameFile(g->st, current.st_dev, current.st_ino)) continue;
    if (static_cast<int64_t>(g->st.st_size) < was.line.offset) continue;
    auto c = openGeneration(*dir, *g);
    if (!c || !beginsWith(c->fd->get(), was.head)) continue;
    c->line = was.line;
    c->sizes = was.sizes;
    return c;
  }
  return std::nullopt;
}

}  // namespace

std::optional<rotatedName> parseRotatedName(std::string_view base, std::string_view name) {
  if (name.size() <= base.size() + 1 || !name.starts_with(base)) return std::nullopt;
  const char sep = name[base.size()];
  const std::string_view rest = name.substr(base.size() + 1);
  if (sep != '.' && sep != '-') return std::nullopt;
  const bool digits = rest.find_first_not_of("0123456789") == std::string_view::npos;
  if (sep == '.' && digits && rest.size() <= 6) {
    uint64_t n = 0;
    for (char c : rest) n = n * 10 + static_cast<uint64_t>(c - '0');
    return rotatedName{std::string(name), true, n};
  }
  if (rest[0] < '0' || rest[0] > '9') return std::nullopt;
  if (rest.find_first_not_of("0123456789-_.T") != std::string_view::npos) return std::nullopt;
  return rotatedName{std::string(name), false, 0};
}

bool newerGeneration(const rotatedName& a, const rotatedName& b) {
  if (a.numbered != b.numbered) return !a.numbered;
  if (a.numbered) return a.number < b.number;
  return a.name > b.name;
}

authLogFollower::authLogFollower(int64_t budget) : budget_(std::max<int64_t>(budget, 1)) {}

bool authLogFollower::follows(const std::string& path) const {
  std::lock_guard lock(mu_);
  return state_.current && state_.path == path;
}

void authLogFollower::commit(authFileState next) {
  std::lock_guard lock(mu_);
  state_ = std::move(next);
}

base::Result<authFileRead> authLogFollower::read(
    const base::Context& ctx, const std::string& path, base::Time now,
    const std::function<void(std::string_view)>& line) const {
  // The size comes from the descriptor itself, so a rotation between looking and opening
  // cannot mix two files; O_NONBLOCK keeps a FIFO put there from hanging the open, and it is
  // refused below.
  auto fd = std::make_shared<base::UniqueFd>(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!*fd) {
    const int e = errno;
    if (e == EACCES || e == EPERM) {
      return base::Fail(
          base::MakeError(kAuthLogPermission, base::ErrnoError("open", path, e).Text()));
    }
    return base::Fail(base::ErrnoError("open", path, e));
  }
  auto st = regularStatus(fd->get(), path);
  if (!st) return base::Fail(st.error());
  const int64_t size = static_cast<int64_t>(st->st_size);

  authFileRead out;
  {
    std::lock_guard lock(mu_);
    out.next = state_;
  }
  authFileState& next = out.next;
  // One buffer for the cycle: a line must fit it, and so must the budget.
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(kMaxAuthLine, budget_)));
  auto handle = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    line(l);
  };

  if (!next.current || next.path != path) {
    // Not followed yet: read back from the end, the bytes before are history, not backlog.
    authFileCursor c{fd, st->st_dev, st->st_ino, {std::max<int64_t>(0, size - budget_)}, {}, {}, 0};
    const bool drop_first = !atLineStart(fd->get(), c.line.offset);
    auto r = base::ReadLinesForward(fd->get(), path, c.line, size, drop_first, buf, handle);
    if (!r) return base::Fail(r.error());
    noteSize(c, now, size);
    c.head = readHead(fd->get(), size);
    c.lastSize = size;
    next = authFileState{path, std::move(c), {}};
    if (auto err = ctx.Err()) return base::Fail(*err);
    return out;
  }

  authFileCursor cur = std::move(*next.current);
  if (cur.dev != st->st_dev || cur.ino != st->st_ino) {
    // Moved away: the kept descriptor still reads the old file, which is finished first, then
    // the generations rotated after it, then the new file.
    auto newer = newerGenerations(path, cur.dev, cur.ino, *st);
    next.rotated.push_back(std::move(cur));
    for (auto& g : newer) next.rotated.push_back(std::move(g));
    cur = authFileCursor{fd, st->st_dev, st->st_ino, {}, {}, {}, 0};
  } else {
    // Truncated in place, whether or not it has grown past the old offset again: its first
    // bytes are no longer those read before. What it holds now is new; what it held went to
    // a copy, when one was made.
    if (size < cur.line.offset || !beginsWith(fd->get(), cur.head)) {
      if (auto copy = copyOf(path, cur, *st)) {
        next.rotated.push_back(std::move(*copy));
      } else {
        out.skipped += std::max<int64_t>(0, cur.lastSize - cur.line.offset);
      }
      cur.line = base::LineCursor{};
      cur.sizes.clear();
      cur.head.clear();
    }
    cur.fd = fd;
  }
  while (next.rotated.size() > kMaxRotated) {
    authFileCursor& old = next.rotated.front();
    if (auto os = regularStatus(old.fd->get(), path)) {
      out.skipped += std::max<int64_t>(0, os->st_size - old.line.offset);
    }
    next.rotated.erase(next.rotated.begin());
  }

  int64_t budget = budget_;
  while (!next.rotated.empty()) {
    authFileCursor& old = next.rotated.front();
    auto os = regularStatus(old.fd->get(), path);
    if (!os) return base::Fail(os.error());
    const int64_t old_size = static_cast<int64_t>(os->st_size);
    auto r = readForward(old, path, old_size, now, budget, buf, handle);
    if (!r) return base::Fail(r.error());
    out.skipped += r->skipped;
    if (!r->reachedEnd) break;
    // Nothing more comes to a rotated file: a last line without its line feed is dropped.
    out.skipped += std::max<int64_t>(0, old_size - old.line.offset);
    next.rotated.erase(next.rotated.begin());
  }
  if (next.rotated.empty()) {
    auto r = readForward(cur, path, size, now, budget, buf, handle);
    if (!r) return base::Fail(r.error());
    out.skipped += r->skipped;
  }
  noteSize(cur, now, size);
  cur.lastSize = size;
  // The first bytes are kept as the file grows to them, only as long as it still begins with
  // those already kept.
  if (cur.head.size() < kAuthHeadBytes && size > static_cast<int64_t>(cur.head.size())) {
    std::string head = readHead(fd->get(), size);
    if (head.starts_with(cur.head)) cur.head = std::move(head);
  }
  next.current = std::move(cur);
  if (auto err = ctx.Err()) return base::Fail(*err);
  return out;
}

}  // namespace stelvarin::collectors::security
