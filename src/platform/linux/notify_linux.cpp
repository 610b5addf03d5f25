// The file-change notifier of Linux: one inotify instance, one watch per directory, and an
// eventfd that wakes a waiting Next when the notifier is closed.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "base/file.h"
#include "platform/notify.h"

namespace stelvarin::platform {
namespace {

// Writes, attribute changes, creation, deletion and both sides of a move, of the entries of a
// directory. A link is never followed, and only a directory is watched.
constexpr uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                           IN_DONT_FOLLOW | IN_EXCL_UNLINK;

class InotifyNotifier final : public FileNotifier {
 public:
  InotifyNotifier(base::UniqueFd in, base::UniqueFd wake)
      : in_(std::move(in)), wake_(std::move(wake)) {}

  base::Status Watch(const std::string& dir) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail("file-change notifier is closed");
    int wd = ::inotify_add_watch(in_.get(), dir.c_str(), kMask);
    if (wd < 0) return base::Fail(base::ErrnoError("inotify_add_watch", dir, errno));
    dirs_[wd] = dir;
    return base::Ok();
  }

  std::optional<base::Result<FileEvent>> Next() override {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) return std::nullopt;
        if (!pending_.empty()) {
          auto out = std::move(pending_.front());
          pending_.pop_front();
          return out;
        }
      }
      pollfd fds[2] = {{in_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Result<FileEvent>(base::Fail(base::ErrnoError("poll", "inotify", errno)));
      }
      if ((fds[1].revents & POLLIN) != 0) continue;  // closed: the check above returns
      if ((fds[0].revents & POLLIN) != 0) {
        if (auto err = readEvents()) return base::Result<FileEvent>(base::Fail(*err));
      }
    }
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  // Reads what the kernel has queued into pending_; an error of the read itself is returned.
  std::optional<base::Error> readEvents() {
    alignas(inotify_event) char buf[64 << 10];
    ssize_t n = ::read(in_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return std::nullopt;
      return base::ErrnoError("read", "inotify", errno);
    }
    std::lock_guard lock(mu_);
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if ((ev->mask & IN_Q_OVERFLOW) != 0) {
        pending_.emplace_back(base::Fail(kEventsLost, "file-change events were lost"));
        continue;
      }
      auto it = dirs_.find(ev->wd);
      if (it == dirs_.end()) continue;
      if ((ev->mask & IN_IGNORED) != 0) {
        // The directory is gone or no longer watched; its watch number may be reused.
        dirs_.erase(it);
        continue;
      }
      FileEvent fe;
      fe.Path = it->second;
      if (ev->len > 0 && ev->name[0] != '\0') {
        if (fe.Path != "/") fe.Path.push_back('/');
        fe.Path.append(ev->name);
      }
      fe.Created = (ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
      pending_.emplace_back(std::move(fe));
    }
    return std::nullopt;
  }

  base::UniqueFd in_;
  base::UniqueFd wake_;
  std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<int, std::string> dirs_;
  std::deque<base::Result<FileEvent>> pending_;
};

}  // namespace

base::Result<std::unique_ptr<FileNotifier>> NewFileNotifier() {
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return base::Fail(base::ErrnoError("inotify_init1", "", errno));
  base::UniqueFd in_fd(in);
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return base::Fail(base::ErrnoError("eventfd", "", errno));
  return std::unique_ptr<FileNotifier>(
      std::make_unique<InotifyNotifier>(std::move(in_fd), base::UniqueFd(wake)));
}

}  // namespace stelvarin::platform
