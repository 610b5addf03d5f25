/*
 * Watches canary files and folders and reports the findings as gauges. Each Collect loads the
 * baselines if they are not in memory yet, hashes the canaries and any snapshot copies of them,
 * starts a background walk of the folders that are due, emits the walk results at hand and saves
 * the baselines. The collector and the walk thread share the object behind sh_ and take its mutex
 * to exchange results, but hash and walk without holding it here. The walk results emitted may
 * therefore stem from an earlier collection.
 */
#include "collectors/tripwire/tripwire.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/digest.h"
#include "base/path.h"
#include "base/re2.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/trusted_open.h"
#include "sharesnap/sharesnap.h"

namespace stelvarin::collectors::tripwire {

namespace {

std::function<void(const std::string&)>& hashHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

}  // namespace

// The per-collection gauge maker: every gauge carries the collection's time and "host".
class emitter {
 public:
  emitter(Collector& c, base::Time t) : c_(c), t_(t) {}

  void gauge(const std::string& name, metrics::Labels labels, double value) {
    metrics_.push_back(
        c_.builder_.WithTimestamp(t_).GaugeWithLabels(name, value, std::move(labels)));
  }

  base::Time time() const { return t_; }
  std::vector<metrics::Metric> take() { return std::move(metrics_); }

 private:
  Collector& c_;
  base::Time t_;
  std::vector<metrics::Metric> metrics_;
};

std::string canarySpec::Text() const {
  return path + " (pinned=" + (pinned.empty() ? "false" : "true") + ")";
}

// Splits an optional pin off the path: "/srv/a.txt@sha256:" plus 64 hexadecimal digits gives
// /srv/a.txt and the digits in lower case, the form fileHash returns, since the two are compared
// as text. With 63 digits nothing matches and the whole text becomes the path.
canarySpec parseCanary(std::string_view text) {
  static const RE2 pinned_re(R"(^(.*)@sha256:([0-9a-fA-F]{64})$)");
  const std::string_view t = base::TrimSpace(text);
  std::string path, hex;
  if (RE2::FullMatch(re2::StringPiece(t.data(), t.size()), pinned_re, &path, &hex)) {
    return canarySpec{base::CleanPath(path), base::ToLower(hex)};
  }
  return canarySpec{base::CleanPath(t), ""};
}

void setHashHookForTest(std::function<void(const std::string&)> hook) {
  hashHook() = std::move(hook);
}

// Hashes the file at path after checking that the file opened is the regular file seen just
// before. A swap in between gives kFileChanged, which classify counts as modified, not as merely
// unreadable.
base::Result<fileDigest> fileHash(const std::string& path) {
  auto before = base::StatNoFollowAt(AT_FDCWD, path);
  if (!before) return base::Fail(before.error());
  if (!S_ISREG(before->st_mode)) {
    return base::Fail(base::kWrongFileType, path + ": not a regular file");
  }
  if (hashHook()) hashHook()(path);
  // Without following a link and without blocking: a canary in a writable share may be swapped
  // for a link to another file or for a FIFO between the status and the open. Either is a
  // replaced canary, which is tampering.
  auto fd = base::OpenNoFollowAt(AT_FDCWD, path, O_RDONLY);
  if (!fd) {
    // A link swapped in fails the open; tell a replaced file from one that merely cannot be
    // opened.
    auto now = base::StatNoFollowAt(AT_FDCWD, path);
    if (now && (!base::SameFile(*before, *now) || !S_ISREG(now->st_mode))) {
      return base::Fail(base::kFileChanged, path + ": changed while being opened");
    }
    return base::Fail(fd.error());
  }
  // The status comes from the descriptor, not the path, so it describes the very file that is read
  // below.
  auto after = base::StatFd(fd->get());
  if (!after) return base::Fail(after.error());
  if (!base::SameFile(*before, *after) || !S_ISREG(after->st_mode)) {
    return base::Fail(base::kFileChanged, path + ": changed while being opened");
  }
  base::Sha256Stream sha;
  int64_t hashed = 0;
  std::string buf(1 << 16, '\0');
  // Reads at most kMaxHashBytes, so the digest of a longer file covers only that much of its
  // start. The last read is cut to what remains: with 100 bytes left, want is 100, not 65536.
  while (hashed < kMaxHashBytes) {
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(buf.size()), kMaxHashBytes - hashed));
    const ssize_t n = ::read(fd->get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    sha.Update(buf.data(), static_cast<size_t>(n));
    hashed += n;
  }
  return fileDigest{base::HexLower(sha.Final()), hashed};
}

// Sorts a fileHash error into a canary state. Failures other than a missing, replaced or
// non-regular file, such as denied permission, are unreadable, which checkCanaries keeps out of
// the tampered count.
std::string_view classify(const base::Error& err) {
  if (base::Is(err, base::kNotExist)) return kMissing;
  if (base::Is(err, base::kWrongFileType) || base::Is(err, base::kFileChanged)) return kModified;
  return kUnreadable;
}

// hostname is copied and then moved from, so hostname_ has to be declared before builder_: members
// are initialised in declaration order.
Collector::Collector(std::string hostname, base::Time now)
    : hostname_(hostname), builder_(std::move(hostname), now) {}

// Options run in the order given, so a later scalar option replaces an earlier one, while
// WithCanaries and WithFolders append.
std::shared_ptr<Collector> NewCollector(std::string hostname, const std::vector<Option>& opts) {
  std::shared_ptr<Collector> c(new Collector(std::move(hostname), base::Now()));
  for (auto& o : opts) o(*c);
  return c;
}

Option WithLogger(log::Logger logger) {
  return [logger = std::move(logger)](Collector& c) { c.logger_ = logger; };
}

Option WithCanaries(std::vector<std::string> specs) {
  return [specs = std::move(specs)](Collector& c) {
    for (const auto& s : specs) {
      if (base::TrimSpace(s).empty()) continue;
      c.canaries_.push_back(parseCanary(s));
    }
  };
}

Option WithFolders(std::vector<std::string> folders) {
  return [folders = std::move(folders)](Collector& c) {
    for (const auto& f : folders) {
      const std::string_view t = base::TrimSpace(f);
      if (t.empty()) continue;
      c.folders_.push_back(base::CleanPath(t));
    }
  };
}

Option WithStatePath(std::string path) {
  return [path = std::move(path)](Collector& c) {
    if (!path.empty()) c.statePath_ = path;
  };
}

Option WithWalkInterval(base::Duration every) {
  return [every](Collector& c) {
    if (every > base::Duration::zero()) c.walkEvery_ = every;
  };
}

Option WithVolumePattern(std::string pattern) {
  return [pattern = std::move(pattern)](Collector& c) { c.volumes_ = pattern; };
}

Option WithClock(std::shared_ptr<const base::Clock> clock) {
  return [clock = std::move(clock)](Collector& c) {
    if (clock) c.clock_ = clock;
  };
}

Option WithWalkDeadline(base::Duration limit) {
  return [limit](Collector& c) { c.walkDeadline_ = limit; };
}

// Reads the clock once, so the gauges and newly learned baselines of a collection carry the same
// time. A failed save is logged and does not fail the collection; the baselines stay in memory.
base::Result<std::vector<metrics::Metric>> Collector::Collect(const base::Context& ctx) {
  (void)ctx;
  emitter e(*this, clock_->Now());
  {
    std::lock_guard lock(sh_->mu);
    // Loaded once; later collections work from memory and save over the file, so an edit made to
    // it meanwhile is not picked up.
    if (!sh_->st) sh_->st = loadState(statePath_, logger_);
  }
  if (!canaries_.empty()) checkCanaries(e);
  if (!folders_.empty()) {
    maybeWalk(e.time());
    emitWalks(e);
  }

  std::optional<base::Error> warn;
  {
    std::lock_guard lock(sh_->mu);
    auto saved = sh_->st->save(statePath_);
    if (!saved) {
      // Two collections in a row that fail with the same text log once; a success clears
      // saveWarned, so the next failure is logged again. The error is copied to warn so that
      // logging happens after the lock is released.
      if (saved.error().Text() != sh_->saveWarned) warn = saved.error();
      sh_->saveWarned = saved.error().Text();
    } else {
      sh_->saveWarned.clear();
    }
  }
  if (warn) {
    logger_.Warn("tripwire baseline could not be saved; a restart would relearn it",
                 {{"path", statePath_}, log::ErrAttr(*warn)});
  }
  return e.take();
}

void Collector::checkCanaries(emitter& e) {
  int64_t tampered = 0, unreadable = 0, snap_bad = 0, snap_unreadable = 0;
  size_t gauges = 0;
  for (const auto& canary : canaries_) {
    // Hashed before the lock is taken, since reading a file may be slow and the walk thread needs
    // the same mutex.
    auto digest = fileHash(canary.path);
    std::string_view canary_state;
    std::optional<canaryBaseline> baseline;
    {
      std::lock_guard lock(sh_->mu);
      auto& known = sh_->st->Canaries;
      auto it = known.find(canary.path);
      // With a learned hash A and a pin B, the entry becomes B with its old FirstSeen; its size is
      // the bytes read if the file hashes to B, else -1. In the next collection the stored hash
      // equals the pin and the entry is left alone.
      if (!canary.pinned.empty() && (it == known.end() || it->second.SHA256 != canary.pinned)) {
        // A pin always wins over a learned or an older pinned hash; the canary keeps the time it
        // was first seen.
        canaryBaseline pinned{
            canary.pinned,
            digest && digest->hex == canary.pinned ? digest->size : -1,
            it != known.end() ? it->second.FirstSeen : e.time(),
        };
        it = known.insert_or_assign(canary.path, std::move(pinned)).first;
      }
      // The error is tested first, so an unknown canary that cannot be hashed is not learned.
      // Otherwise the first sight sets the baseline and counts as intact. A later mismatch does
      // not update it, so the canary stays modified while its content differs.
      if (!digest) {
        canary_state = classify(digest.error());
      } else if (it != known.end()) {
        canary_state = digest->hex == it->second.SHA256 ? kIntact : kModified;
      } else {
        it = known.emplace(canary.path, canaryBaseline{digest->hex, digest->size, e.time()}).first;
        canary_state = kIntact;
      }
      // Copied out so that the snapshot check can hash a file without the lock. It is set for a
      // known canary even when the live file is gone.
      if (it != known.end()) baseline = it->second;
    }
    if (canary_state == kModified || canary_state == kMissing) ++tampered;
    if (canary_state == kUnreadable) ++unreadable;
    if (gauges < kMaxCanaryGauges) {
      ++gauges;
      e.gauge("tripwire_canary_intact",
              {{"canary", canary.path}, {"state", std::string(canary_state)}},
              canary_state == kIntact ? 1 : 0);
    }
    if (baseline) {
      const std::string_view copy = checkSnapshotCopy(e, canary.path, *baseline);
      if (copy == kModified || copy == kMissing) ++snap_bad;
      if (copy == kUnreadable) ++snap_unreadable;
    }
  }
  e.gauge("tripwire_canaries_watched", {}, static_cast<double>(canaries_.size()));
  e.gauge("tripwire_canaries_tampered", {}, static_cast<double>(tampered));
  e.gauge("tripwire_canaries_unreadable", {}, static_cast<double>(unreadable));
  if (snapshotsInUse()) {
    e.gauge("tripwire_canary_snapshots_bad", {}, static_cast<double>(snap_bad));
    e.gauge("tripwire_canary_snapshots_unreadable", {}, static_cast<double>(snap_unreadable));
  }
}

// Judges the snapshot's copy against the baseline, not the live file, so a modified canary can
// still have an intact copy. An empty result means that nothing was compared, and the caller
// counts it as neither bad nor unreadable.
std::string_view Collector::checkSnapshotCopy(emitter& e, const std::string& path,
                                              const canaryBaseline& baseline) {
  auto loc = sharesnap::Locate(path, volumes_);
  if (!loc) return {};
  const sharesnap::Snapshot& newest = loc->share.Snapshots.front();
  // A snapshot older than the canary's first sight proves nothing about it.
  if (newest.Time < baseline.FirstSeen) return {};
  const std::string copy = base::JoinPath({loc->share.Dir, newest.Name, loc->relative});
  auto digest = fileHash(copy);
  std::string_view copy_state;
  if (!digest) {
    copy_state = classify(digest.error());
  } else {
    copy_state = digest->hex == baseline.SHA256 ? kIntact : kModified;
  }
  e.gauge("tripwire_canary_snapshot_intact",
          {{"canary", path},
           {"share", loc->share.Name},
           {"snapshot", newest.Name},
           {"state", std::string(copy_state)}},
          copy_state == kIntact ? 1 : 0);
  return copy_state;
}

bool Collector::snapshotsInUse() const {
  auto shares = sharesnap::Shares(volumes_);
  return shares && !shares->empty();
}

void Collector::maybeWalk(base::Time t) {
  std::vector<std::string> due;
  {
    std::lock_guard lock(sh_->mu);
    // Folders due while a walk runs stay due and are scheduled by a later collection.
    if (sh_->walking) return;
    for (const auto& folder : folders_) {
      // With an interval of one hour and an attempt at 10:00, 10:59 is too early and 11:00 is due;
      // so is 09:50 after the clock was set back. The stamp is the time of scheduling, not of the
      // walk's end.
      auto it = sh_->attempted.find(folder);
      // A clock set back makes the folder due at once rather than only once it has caught up.
      if (it != sh_->attempted.end() && t >= it->second && t - it->second < walkEvery_) continue;
      sh_->attempted[folder] = t;
      due.push_back(folder);
    }
    if (due.empty()) return;
    sh_->walking = true;
  }
  detail::walkTaskStarted();
  try {
    // The thread is detached and does not capture this: it holds a share of sh_ and its own values
    // for the rest, so it may outlive the collector.
    std::thread([sh = sh_, due = std::move(due), t, limit = walkDeadline_,
                 logger = logger_]() mutable {
      {
        base::SetThreadName("stv-tw-walk");
        // Moved into locals of this block, so that the folder list and this thread's share of the
        // state are released before walkTaskEnded runs; as captures they would live until the
        // lambda itself is destroyed.
        auto shared = std::move(sh);
        auto folders = std::move(due);
        for (const auto& folder : folders) {
          // Called without holding mu, so collections can go on during a long walk; each result is
          // published as soon as its folder is done.
          walkResult r = walkFolder(*shared, folder, t, limit, logger);
          std::lock_guard lock(shared->mu);
          shared->results[folder] = std::move(r);
        }
        std::lock_guard lock(shared->mu);
        shared->walking = false;
      }
      detail::walkTaskEnded();
    }).detach();
  } catch (const std::system_error& err) {
    detail::walkTaskEnded();
    {
      std::lock_guard lock(sh_->mu);
      // Without this reset maybeWalk would return early in later collections and start no further
      // walk.
      sh_->walking = false;
      // Not walked: due again in the next collection.
      for (const auto& folder : due) sh_->attempted.erase(folder);
    }
    logger_.Warn("tripwire folder walk could not be started", {{"error", std::string(err.what())}});
  }
}

// Emits the last result of each folder, again in each collection until a new walk replaces it. The
// gauges stop where the result does: an unreadable folder gets only tripwire_folder_readable, an
// incomplete walk adds tripwire_walk_complete, and a baseline-only one adds tripwire_files_total
// but no change figures.
void Collector::emitWalks(emitter& e) {
  std::lock_guard lock(sh_->mu);
  bool any = false;
  int64_t spikes = 0, suspicious_total = 0, unreadable = 0;
  for (const auto& folder : folders_) {
    auto it = sh_->results.find(folder);
    if (it == sh_->results.end()) continue;
    any = true;
    const walkResult& r = it->second;
    e.gauge("tripwire_folder_readable", {{"folder", folder}}, r.readable ? 1 : 0);
    if (!r.readable) {
      ++unreadable;
      continue;
    }
    e.gauge("tripwire_walk_complete", {{"folder", folder}}, r.complete ? 1 : 0);
    if (!r.complete) continue;
    e.gauge("tripwire_files_total", {{"folder", folder}}, static_cast<double>(r.total));
    if (r.baselineOnly) continue;
    e.gauge("tripwire_files_changed", {{"folder", folder}}, static_cast<double>(r.changed));
    e.gauge("tripwire_bytes_changed", {{"folder", folder}}, static_cast<double>(r.changedBytes));
    e.gauge("tripwire_change_spike", {{"folder", folder}}, r.spike ? 1 : 0);
    e.gauge("tripwire_suspicious_files", {{"folder", folder}}, static_cast<double>(r.suspicious));
    for (const auto& s : r.suspects) {
      e.gauge("tripwire_suspicious_file",
              {{"folder", folder}, {"file", s.file}, {"reason", s.reason}}, 1);
    }
    suspicious_total += r.suspicious;
    if (r.spike) ++spikes;
  }
  // Until there is a walk result the totals are left out, so that zeros are not reported for
  // folders not yet looked at.
  if (!any) return;
  e.gauge("tripwire_folders_change_spike", {}, static_cast<double>(spikes));
  e.gauge("tripwire_suspicious_files_total", {}, static_cast<double>(suspicious_total));
  e.gauge("tripwire_folders_unreadable", {}, static_cast<double>(unreadable));
}

}  // namespace stelvarin::collectors::tripwire
