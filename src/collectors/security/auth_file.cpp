#include "collectors/security/auth_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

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
constexpr size_t kMaxRotated = 2;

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

}  // namespace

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
    authFileCursor c{fd, st->st_dev, st->st_ino, {std::max<int64_t>(0, size - budget_)}, {}};
    const bool drop_first = !atLineStart(fd->get(), c.line.offset);
    auto r = base::ReadLinesForward(fd->get(), path, c.line, size, drop_first, buf, handle);
    if (!r) return base::Fail(r.error());
    noteSize(c, now, size);
    next = authFileState{path, std::move(c), {}};
    if (auto err = ctx.Err()) return base::Fail(*err);
    return out;
  }

  authFileCursor cur = std::move(*next.current);
  if (cur.dev != st->st_dev || cur.ino != st->st_ino) {
    // Rotated: the kept descriptor still reads the old file, which is finished first.
    next.rotated.push_back(std::move(cur));
    while (next.rotated.size() > kMaxRotated) {
      authFileCursor& old = next.rotated.front();
      if (auto os = regularStatus(old.fd->get(), path)) {
        out.skipped += std::max<int64_t>(0, os->st_size - old.line.offset);
      }
      next.rotated.erase(next.rotated.begin());
    }
    cur = authFileCursor{fd, st->st_dev, st->st_ino, {}, {}};
  } else {
    if (size < cur.line.offset) {
      // Truncated in place: what it holds now is new.
      cur.line = base::LineCursor{};
      cur.sizes.clear();
    }
    cur.fd = fd;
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
  next.current = std::move(cur);
  if (auto err = ctx.Err()) return base::Fail(*err);
  return out;
}

}  // namespace stelvarin::collectors::security
