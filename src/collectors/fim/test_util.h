// Shared parts of the file-integrity tests.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/file.h"
#include "collectors/fim/entry.h"
#include "platform/notify.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace stelvarin::collectors::fim::testutil {

inline constexpr uid_t kNobody = 65534;

// Runs fn in a forked child as uid and gid 65534 and returns its result; nullopt when the
// process cannot drop to that user (not root).
inline std::optional<bool> asNobody(const std::function<bool()>& fn) {
  if (::geteuid() != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(3);
    }
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 3) return std::nullopt;
  return WEXITSTATUS(status) == 0;
}

// The sha256sum of a shell pipeline's output, as "sha256:<hex>".
inline std::string oracle(const std::string& pipeline) {
  auto r = stelvarin::testing::RunProcess({"sh", "-c", pipeline + " | sha256sum"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return "sha256:" + r.out.substr(0, 64);
}

inline std::string quoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A record as recordFile makes it for a readable file.
inline Entry entryOf(const std::string& content, uint16_t mode = 0644, uint32_t uid = 0,
                     uint32_t gid = 0) {
  Entry e;
  e.Hash = base::Sha256(content);
  e.hasHash = true;
  e.Size = static_cast<int64_t>(content.size());
  e.Mode = mode;
  e.hasMode = true;
  e.UID = uid;
  e.hasUID = true;
  e.GID = gid;
  e.hasGID = true;
  e.MTime = 1700000000;
  return e;
}

// A notifier fed by the test: events and errors are pushed, watches are recorded.
class FakeNotifier final : public platform::FileNotifier {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<base::Result<platform::FileEvent>> queue;
    std::vector<std::string> watched;
    size_t delivered = 0;
    bool waiting = false;  // the watcher's task is inside Next with nothing to take
    bool closed = false;
  };
  explicit FakeNotifier(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  base::Status Watch(const std::string& dir) override {
    std::lock_guard lock(s_->mu);
    s_->watched.push_back(dir);
    return base::Ok();
  }
  std::optional<base::Result<platform::FileEvent>> Next() override {
    std::unique_lock lock(s_->mu);
    s_->waiting = true;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&] { return s_->closed || !s_->queue.empty(); });
    s_->waiting = false;
    if (s_->closed) return std::nullopt;
    auto r = std::move(s_->queue.front());
    s_->queue.pop_front();
    ++s_->delivered;
    return r;
  }
  void Close() override {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> s_;
};

// Makes count entries in dir with openat or mkdirat on its descriptor: empty files, or
// directories when dirs is set, named prefix and a six-digit number padded with 'x' to length.
inline void makeEntries(const std::string& dir, int count, const std::string& prefix, size_t length,
                        bool dirs) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd) << dir;
  for (int i = 0; i < count; ++i) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06d", i);
    std::string name = prefix + digits;
    if (name.size() < length) name.resize(length, 'x');
    if (dirs) {
      ASSERT_EQ(::mkdirat(fd.get(), name.c_str(), 0700), 0) << name;
    } else {
      base::UniqueFd f(
          ::openat(fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      ASSERT_TRUE(f) << name;
    }
  }
}

// A notification of a change at p; created says the path was made.
inline platform::FileEvent ev(const std::string& p, bool created = false) { return {p, created}; }

inline void makeFile(const std::string& path, const std::string& content, mode_t mode) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd) << path;
  ASSERT_EQ(::write(fd.get(), content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  // fchmod, not the mode of open: the umask would take bits off.
  ASSERT_EQ(::fchmod(fd.get(), mode), 0) << path;
}

// Points the link path at target, replacing what is there in one rename (as ln -sfn does).
inline void pointLink(const std::string& target, const std::string& path) {
  const std::string tmp = path + ".new-link";
  ASSERT_EQ(::symlink(target.c_str(), tmp.c_str()), 0) << tmp;
  ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0) << path;
}

// One change of a small tree that a walk and a real-time pass must report alike: what is at
// the name before the baseline, what the change does to it, and how it is reported.
struct TreeChange {
  std::string name;
  std::function<void(const std::string& path)> before;  // null: nothing there
  std::function<void(const std::string& path)> change;  // null: left as it is
  std::optional<ChangeKind> kind;                       // none: nothing reported
  std::string mode;                                     // the mode reported, when checked
  bool link = false;                                    // reported as a link now
  bool wasLink = false;                                 // and as one in the baseline
};

inline std::vector<TreeChange> treeChanges() {
  auto file = [](mode_t mode) {
    return [mode](const std::string& p) { makeFile(p, "#!/bin/sh\n", mode); };
  };
  auto chmodTo = [](mode_t mode) {
    return [mode](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p; };
  };
  auto linkTo = [](const std::string& target) {
    return [target](const std::string& p) { pointLink(target, p); };
  };
  auto remove = [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0) << p; };
  return {
      {"unchanged-file", file(0755), nullptr, std::nullopt, ""},
      {"unchanged-link", linkTo("/etc/pam.d/common-auth"), nullptr, std::nullopt, ""},
      {"setuid-added", file(0755), chmodTo(04755), ChangeKind::kAttr, "4755"},
      {"setuid-removed", file(04755), chmodTo(0755), ChangeKind::kAttr, "0755"},
      {"setgid-added", file(0644), chmodTo(02644), ChangeKind::kAttr, "2644"},
      {"sticky-removed", file(01755), chmodTo(0755), ChangeKind::kAttr, "0755"},
      {"link-repointed", linkTo("/lib/security/pam_unix.so"), linkTo("/tmp/pam_evil.so"),
       ChangeKind::kModified, "", true, true},
      {"file-to-link", file(0644), linkTo("/tmp/evil.conf"), ChangeKind::kModified, "", true,
       false},
      {"link-to-file", linkTo("/etc/ssh/sshd_config.real"),
       [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0) << p;
         makeFile(p, "PermitRootLogin yes\n", 0644);
       },
       ChangeKind::kModified, "0644", false, true},
      {"link-created", nullptr, linkTo("/tmp/evil"), ChangeKind::kCreated, "", true, false},
      {"link-removed", linkTo("/etc/a"), remove, ChangeKind::kDeleted, "", false, true},
  };
}

}  // namespace stelvarin::collectors::fim::testutil
