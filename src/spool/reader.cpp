// Reading the spool: identity facts, the exposure document, events files and their commits.
#include "spool/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>

#include "base/digest.h"
#include "base/dir.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/trusted_open.h"
#include "spool/event.h"
#include "spool/line_reader.h"

namespace stelvarin::spool {
namespace {

using namespace std::chrono_literals;

// Bytes of the "events" snapshot around its list of events.
constexpr int64_t kEventsEnvelope = 77;
// Bytes of the "network_exposure" snapshot around its document.
constexpr int64_t kExposureEnvelope = 64;
constexpr const char* kExposureFile = "exposure.json";
// Passes in a row that an event alone may fail to fit before it is skipped.
constexpr int kStallLimit = 10;

// Whole nanoseconds, so that two writes within one second can still be told apart.
int64_t mtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool isEventsName(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.ends_with(".jsonl");
}

}  // namespace

std::optional<std::map<std::string, base::Json>> Reader::Identity() {
  if (dir_.empty()) return std::nullopt;
  auto bytes = readSmall("identity.json", kIdentityCap);
  if (!bytes) return std::nullopt;
  auto doc = base::ParseJson(*bytes);
  // A document that is just null passes here without a warning and leaves at the next check.
  if (!doc || !(doc->is_object() || doc->is_null())) {
    base::Error e = doc ? base::MakeError("not a JSON object") : doc.error();
    warn("identity", "identity.json is not valid JSON; ignored", {log::ErrAttr(e)});
    return std::nullopt;
  }
  if (!doc->is_object()) return std::nullopt;
  auto it = doc->find("korvalis_version");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  const auto& v = it->get_ref<const std::string&>();
  if (v.empty() || v.size() > 64) return std::nullopt;
  return std::map<std::string, base::Json>{{"korvalis_version", v}};
}

// Gathers up to two parts, exposure before events, and joins their commits and give-ups into one
// of each. What the exposure document costs is taken off the budget that events may use, and with
// maxSnapshots at 1 a due exposure document leaves the events for a later call.
NextResult Reader::Next(int maxSnapshots, int64_t budget) {
  // Both operations start as functions that do nothing, so a result without snapshots can be
  // committed or given up like any other.
  NextResult out{{}, [] {}, [] {}};
  if (dir_.empty() || maxSnapshots < 1) return out;
  dirHandle spool = openSpool();
  if (!spool) return out;
  std::vector<part> parts;
  if (auto e = exposure(spool.get(), budget)) {
    budget -= e->cost;
    --maxSnapshots;
    parts.push_back(std::move(*e));
  }
  if (maxSnapshots > 0) {
    if (auto e = events(spool.get(), budget)) parts.push_back(std::move(*e));
  }
  if (parts.empty()) return out;

  std::vector<std::function<void()>> commits;
  std::vector<std::function<void(base::Json&, int64_t&)>> give_ups;
  for (auto& p : parts) {
    out.snapshots.push_back(std::move(p.snapshot));
    commits.push_back(std::move(p.commit));
    give_ups.push_back(std::move(p.giveUp));
  }
  // Either operation runs its parts once, only the first of the two to be called runs, and
  // neither does anything once the reader is gone.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  out.commit = [self = weak_from_this(), commits = std::move(commits), ran] {
    if (ran->exchange(true)) return;
    // The parts' functions hold a bare this, so r has to keep the reader alive until the loop has
    // ended.
    auto r = self.lock();
    if (!r) return;
    for (const auto& c : commits) c();
  };
  out.giveUp = [self = weak_from_this(), give_ups = std::move(give_ups), ran] {
    if (ran->exchange(true)) return;
    auto r = self.lock();
    if (!r) return;
    base::Json files = base::Json::object();
    int64_t events = 0;
    for (const auto& g : give_ups) g(files, events);
    r->logger_.Error("spool data refused by the service again; given up",
                     {{"files", files}, {"events", events}});
  };
  return out;
}

// Offers the document when its hash differs from the last one settled or when an hour has passed
// since. The stored hash and time change only in commit and giveUp, so a snapshot that is neither
// committed nor given up is offered again.
std::optional<Reader::part> Reader::exposure(int spool_fd, int64_t budget) {
  auto bytes = readSmallAt(spool_fd, kExposureFile, kExposureCap);
  if (!bytes) return std::nullopt;
  auto doc = base::ParseJson(*bytes);
  if (!doc || !doc->is_object()) {
    warn("exposure", "exposure.json is not a valid JSON object; ignored");
    return std::nullopt;
  }
  // The hash covers the raw bytes, so even a change of white space makes the document due.
  std::string hash = base::Sha256Hex(*bytes);
  {
    std::lock_guard lock(mu_);
    bool due = hash != exposureHash_ || clock_->Now() - exposureSent_ >= 1h;
    if (!due) return std::nullopt;
  }
  // A file of 1000 bytes costs 1064, and waits if the budget is 1063.
  int64_t cost = static_cast<int64_t>(bytes->size()) + kExposureEnvelope;
  if (cost > budget) {
    warn("exposure-size", "exposure.json does not fit this post; deferred",
         {{"hash", hash.substr(0, 12)}, {"size", cost}, {"budget", budget}});
    return std::nullopt;
  }
  base::Time made = clock_->Now();
  part p;
  p.snapshot = metrics::Snapshot{"network_exposure", std::move(*doc)};
  p.cost = cost;
  // The hash kept is that of the bytes in this snapshot, not of the file at commit time, so a
  // document rewritten in between is due at the next pass. The hour likewise runs from when the
  // snapshot was made.
  p.commit = [this, hash, made] {
    std::lock_guard lock(mu_);
    exposureHash_ = hash;
    exposureSent_ = made;
  };
  // A refused document waits like a delivered one: until it changes or the hour has passed.
  p.giveUp = [commit = p.commit](base::Json& files, int64_t&) {
    commit();
    files[kExposureFile] = 1;
  };
  return p;
}

// The names come back sorted, which sets the order in which files are read and is needed by the
// binary search in forgetVanishedLocked. A failed listing gives nullopt, not an empty list, which
// would make that method forget the offsets of files that are still there.
std::optional<std::vector<std::string>> Reader::eventNames(int events_fd) {
  std::vector<std::string> names;
  auto st =
      base::ForEachDirEntry(events_fd, eventsDir(), [&](std::string_view name, unsigned char) {
        if (isEventsName(name)) names.emplace_back(name);
        return true;
      });
  if (!st) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

// Drops what is remembered about files that are no longer listed. The caller holds mu_, and names
// must be sorted.
void Reader::forgetVanishedLocked(const std::vector<std::string>& names) {
  auto listed = [&](std::string_view name) {
    return std::binary_search(names.begin(), names.end(), name);
  };
  for (auto it = offsets_.begin(); it != offsets_.end();) {
    it = listed(it->first) ? std::next(it) : offsets_.erase(it);
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    it = listed(it->first) ? std::next(it) : pending_.erase(it);
  }
  for (auto it = tails_.begin(); it != tails_.end();) {
    it = listed(it->first) ? std::next(it) : tails_.erase(it);
  }
  // A file of the same name that reappears with the same problem is reported again.
  forgetWarnings("file:" + eventsDir() + "/", listed);
  forgetWarnings("pending:", listed);
  forgetWarnings("stall:", [&](std::string_view rest) {
    // The key ends in the offset, and a file name may itself hold a colon, so the cut is at the
    // last one: "a:b.jsonl:120" gives "a:b.jsonl".
    auto colon = rest.rfind(':');
    return colon == std::string_view::npos || listed(rest.substr(0, colon));
  });
}

// Tells whether the same unfinished tail was found before in an unchanged file. With the tail at
// 40 and a size of 55 the first call stores this and returns false; a second call with equal
// values returns true and drops the entry. Had the file grown to 60, the new state would be stored
// and the tail would wait once more.
bool Reader::staleTailLocked(const std::string& name, int64_t offset, const struct stat& st) {
  heldTail seen{offset, st.st_size, mtimeNanos(st), st.st_dev, st.st_ino};
  auto it = tails_.find(name);
  if (it != tails_.end() && it->second == seen) {
    tails_.erase(it);
    return true;
  }
  tails_[name] = seen;
  return false;
}

// Counts the passes in a row in which the same event, known by file name and offset, did not fit a
// post that was still empty. Nine calls return false and leave it in place; the tenth returns
// true, and the caller moves past it. Another event starts the count at 1 again.
bool Reader::stalledLocked(const std::string& name, int64_t offset, int64_t size, int64_t budget) {
  if (stalled_ && stalled_->name == name && stalled_->offset == offset) {
    ++stalled_->cycles;
  } else {
    stalled_ = stall{name, offset, 1};
  }
  std::string file = base::JoinPath({eventsDir(), name});
  if (stalled_->cycles >= kStallLimit) {
    logger_.Warn("spool event never fit a post; skipped", {{"file", file},
                                                           {"offset", offset},
                                                           {"size", size},
                                                           {"budget", budget},
                                                           {"posts", stalled_->cycles}});
    stalled_.reset();
    return true;
  }
  warn("stall:" + name + ":" + std::to_string(offset),
       "spool event does not fit this post; deferred",
       {{"file", file}, {"offset", offset}, {"size", size}, {"budget", budget}});
  return false;
}

// Packs events from the files in name order until the budget, the event limit or the files run
// out. How far each file was read goes into progress, not into offsets_, so events that are packed
// but not settled are read again. mu_ is held for the whole scan because offsets_, tails_ and
// stalled_ are used along the way.
std::optional<Reader::part> Reader::events(int spool_fd, int64_t budget) {
  dirHandle evfd = openEvents(spool_fd);
  if (!evfd) return std::nullopt;
  auto names = eventNames(evfd.get());
  if (!names) return std::nullopt;

  std::unique_lock lock(mu_);
  forgetVanishedLocked(*names);

  const std::string evdir = eventsDir();
  int64_t cost = kEventsEnvelope;
  base::Json list = base::Json::array();
  int64_t packed = 0;
  std::vector<fileProgress> progress;
  LineReader reader(kMaxLineBytes);
  bool stop = false;

  // Files past the limit are not opened in this pass.
  size_t count = std::min(names->size(), kMaxFilesPerPass);
  for (size_t i = 0; i < count && !stop; ++i) {
    const std::string& name = (*names)[i];
    std::string display = base::JoinPath({evdir, name});
    auto f = openTrusted(evfd.get(), name, display, kEventsFileCap);
    // A file that cannot be opened gets no progress entry, so its stored offset stays as it is.
    if (!f) continue;
    int64_t offset = 0;
    if (auto it = offsets_.find(name); it != offsets_.end()) {
      // An offset belongs to the file it was read from; a new file of that name starts at 0.
      if (it->second.dev == f->st.st_dev && it->second.ino == f->st.st_ino) {
        offset = it->second.offset;
      }
    }
    if (f->st.st_size < offset) offset = 0;  // truncated
    if (::lseek(f->fd.get(), offset, SEEK_SET) < 0) continue;
    reader.Reset(f->fd.get());

    bool done = false;
    int64_t file_packed = 0;
    while (true) {
      LineReader::Line line = reader.Next();
      // offset still points at the start of the line that failed, so that line is read again
      // later, while events packed before it stay in this post.
      if (line.outcome == LineReader::Outcome::kError) break;
      if (line.outcome == LineReader::Outcome::kEnd && line.taken == 0) {
        done = true;
        break;
      }
      bool ended = line.outcome == LineReader::Outcome::kLine;
      int64_t next = offset + line.taken;
      std::string_view text = base::TrimSpace(line.text);
      // A line that is too long has empty text as well, so too_long is tested first; otherwise it
      // would pass for a blank line and be skipped without a log entry.
      if (!line.too_long && text.empty()) {
        offset = next;
      } else {
        base::Result<Event> ev =
            line.too_long
                ? base::Fail("line longer than " + std::to_string(kMaxLineBytes) + " bytes")
                : ParseEvent(text);
        // A last line without "\n" that parses as an event is taken at once; just an invalid one
        // goes through staleTailLocked.
        if (!ev) {
          // A last line without its line end may still be being written: it waits for the
          // next pass instead of being dropped. Found again in a file that has not changed
          // since, it is complete as it stands and is skipped like any invalid line.
          if (!ended && !staleTailLocked(name, offset, f->st)) break;
          logger_.Debug("invalid spool event skipped",
                        {{"file", display}, log::ErrAttr(ev.error())});
          offset = next;
        } else {
          auto size = static_cast<int64_t>(EncodedSize(*ev));
          // The extra byte leaves room for the comma between events. The cost starts at 77, so a
          // first event of 200 bytes brings it to 278 and does not fit a budget of 277.
          if (packed < static_cast<int64_t>(kMaxEventsPerPost) && cost + size + 1 <= budget) {
            list.push_back(ToJson(*ev));
            cost += size + 1;
            ++packed;
            ++file_packed;
            offset = next;
          } else if (packed == 0 && stalledLocked(name, offset, size, budget)) {
            offset = next;
          } else {
            // Smaller events further on are not tried: a file has a single offset, so an event
            // cannot be left behind while later ones are taken. If others are already packed this
            // is no stall, since the event may fit a later post.
            stop = true;
            break;
          }
        }
      }
      if (!ended) {
        // Read errors have left the loop by now, so a line without its "\n" means the end of the
        // file was reached.
        done = line.outcome == LineReader::Outcome::kEnd;
        break;
      }
    }
    // Files that gave no events are recorded too, so that their skipped lines are not read again
    // after the commit.
    progress.push_back({name, offset, done, f->st.st_dev, f->st.st_ino, file_packed});
  }

  if (packed == 0) {
    // Nothing to deliver: what was skipped is final at once.
    for (const auto& p : progress) applyLocked(evfd.get(), p);
    return std::nullopt;
  }
  // Something was packed, so the row of passes that stalledLocked counts is broken.
  stalled_.reset();
  lock.unlock();

  part out;
  base::Json payload = base::Json::object();
  payload["events"] = std::move(list);
  out.snapshot = metrics::Snapshot{"events", std::move(payload)};
  out.cost = cost;
  // commit copies progress because giveUp below moves it away; the order of the two matters.
  out.commit = [this, progress, packed] {
    std::lock_guard l(mu_);
    commitEventsLocked(progress, packed);
  };
  out.giveUp = [this, progress = std::move(progress), packed](base::Json& files, int64_t& events) {
    {
      std::lock_guard l(mu_);
      // Refused events move the offsets and remove finished files just as delivered ones do, but
      // the 0 keeps them out of sent_.
      commitEventsLocked(progress, 0);
    }
    for (const auto& p : progress) {
      if (p.packed > 0) files["events/" + p.name] = p.packed;
    }
    events += packed;
  };
  return out;
}

// events_fd is used just for a finished file; for others the offset is stored with the file's
// device and inode, which events and Pending compare before they use it.
void Reader::applyLocked(int events_fd, const fileProgress& p) {
  if (p.done) {
    removeLocked(events_fd, p);
  } else {
    offsets_[p.name] = fileOffset{p.offset, p.dev, p.ino};
  }
}

// Runs after events has returned, so it opens the directories itself, once, and not before a
// finished file needs them. The caller holds mu_.
void Reader::commitEventsLocked(const std::vector<fileProgress>& progress, int64_t packed) {
  sent_ += packed;
  dirHandle spool, evfd;
  bool opened = false;
  for (const auto& p : progress) {
    if (p.done && !opened) {
      opened = true;
      spool = openSpool();
      if (spool) evfd = openEvents(spool.get());
    }
    if (p.done && !evfd) return;  // the rest is offered again
    applyLocked(evfd.get(), p);
  }
}

namespace {

// Each thread has its own generator, so no lock is needed. A 64-bit number makes a clash with an
// existing name very unlikely, which matters because renameat replaces its target.
std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng());
}

// A name in the events directory that the reader never lists (it begins with "."), for a file
// on its way out.
std::string hiddenName(const std::string& name) { return "." + name + ".delete-" + randomSuffix(); }

}  // namespace

// A finished file was read up to p.offset, so a different size means that it was appended to or
// cut short since.
bool Reader::isDeliveredFile(const struct stat& st, const fileProgress& p) {
  return S_ISREG(st.st_mode) && st.st_dev == p.dev && st.st_ino == p.ino && st.st_size == p.offset;
}

// Forgets the name's stored state first, then checks, renames, checks again and deletes. An offset
// is stored again just where the same file turns out to have grown.
void Reader::removeLocked(int events_fd, const fileProgress& p) {
  offsets_.erase(p.name);
  pending_.erase(p.name);
  tails_.erase(p.name);
  auto st = base::StatNoFollowAt(events_fd, p.name);
  if (!st || !S_ISREG(st->st_mode)) return;
  // Delete only the file that was read, as it was read. Another file of that name is read from
  // its start; lines appended after the read are read at the next pass.
  if (st->st_dev != p.dev || st->st_ino != p.ino) return;
  if (st->st_size != p.offset) {
    // With an offset of 300 and a size of 420, the next pass reads the last 120 bytes. A file that
    // shrank gets no offset and is read from its start.
    if (st->st_size > p.offset) offsets_[p.name] = fileOffset{p.offset, p.dev, p.ino};
    return;
  }
  if (beforeRemove_) beforeRemove_(p.name);

  const std::string path = base::JoinPath({dir_, "events", p.name});
  auto failed = [&](const char* op, int err) {
    logger_.Warn("could not delete delivered spool file",
                 {{"path", path}, log::ErrAttr(base::ErrnoError(op, path, err))});
  };
  // The file is taken off its name first and checked where it now lies, so that what is removed
  // is the file that was checked: a batch renamed over the name, or lines appended, after the
  // check above are not deleted unread.
  std::string hidden = hiddenName(p.name);
  if (::renameat(events_fd, p.name.c_str(), events_fd, hidden.c_str()) != 0) {
    // With ENOENT the file is already gone and there is nothing left to delete, so no warning is
    // due.
    if (errno != ENOENT) failed("rename", errno);
    return;
  }
  auto moved = base::StatNoFollowAt(events_fd, hidden);
  if (moved && isDeliveredFile(*moved, p)) {
    if (::unlinkat(events_fd, hidden.c_str(), 0) != 0) failed("remove", errno);
    return;
  }
  // Not what was read: it goes back for the next pass under a name that clobbers nothing, its
  // own unless a new file has taken that meanwhile.
  std::string back = p.name;
  // linkat fails if the name exists, where renameat would replace the new file that took it.
  if (::linkat(events_fd, hidden.c_str(), events_fd, back.c_str(), 0) == 0) {
    ::unlinkat(events_fd, hidden.c_str(), 0);
  } else {
    // The new name keeps its ending so that isEventsName still accepts it: "a.jsonl" becomes
    // "a-123.jsonl" if the suffix is 123.
    back = std::string(base::TrimSuffix(p.name, ".jsonl")) + "-" + randomSuffix() + ".jsonl";
    if (::renameat(events_fd, hidden.c_str(), events_fd, back.c_str()) != 0) {
      failed("rename", errno);
      return;
    }
  }
  // The offset holds for the file that was read and no other, so a different file put back here is
  // read from its start.
  if (moved && S_ISREG(moved->st_mode) && moved->st_dev == p.dev && moved->st_ino == p.ino &&
      moved->st_size > p.offset) {
    offsets_[back] = fileOffset{p.offset, p.dev, p.ino};
  }
}

int64_t Reader::SentTotal() const {
  std::lock_guard lock(mu_);
  return sent_;
}

// Counts the lines that are not blank from the descriptor's present position. Nothing is parsed,
// so invalid and too long lines count as well, and so does a last line without "\n". A failed read
// gives nullopt, so that Pending does not cache part of a count.
std::optional<int64_t> Reader::countPending(int fd, const std::string& name) {
  LineReader reader(kMaxLineBytes);
  reader.Reset(fd);
  int64_t count = 0;
  while (true) {
    LineReader::Line line = reader.Next();
    if (line.outcome == LineReader::Outcome::kError) {
      warn("pending:" + name, "could not count pending spool events",
           {{"file", base::JoinPath({eventsDir(), name})},
            log::ErrAttr(base::ErrnoError("read", name, line.error))});
      return std::nullopt;
    }
    if (line.outcome == LineReader::Outcome::kEnd && line.taken == 0) return count;
    if (line.too_long || !base::TrimSpace(line.text).empty()) ++count;
    if (line.outcome == LineReader::Outcome::kEnd) return count;
  }
}

// Copies the offsets and cached counts under the lock and reads the files without it, so a long
// count does not hold up a pass or a commit. A file whose size, times, offset and identity match
// its cached entry is not read again.
int64_t Reader::Pending() {
  if (dir_.empty()) return 0;
  dirHandle spool = openSpool();
  if (!spool) return 0;
  dirHandle evfd = openEvents(spool.get());
  if (!evfd) return 0;
  auto names = eventNames(evfd.get());
  if (!names) return 0;

  std::map<std::string, fileOffset> offsets;
  std::map<std::string, pendingEntry> cached;
  {
    std::lock_guard lock(mu_);
    for (const auto& n : *names) {
      if (auto it = offsets_.find(n); it != offsets_.end()) offsets.emplace(n, it->second);
      if (auto it = pending_.find(n); it != pending_.end()) cached.emplace(n, it->second);
    }
  }

  const std::string evdir = eventsDir();
  std::map<std::string, pendingEntry> fresh;
  int64_t total = 0;
  for (const auto& name : *names) {
    auto f = openTrusted(evfd.get(), name, base::JoinPath({evdir, name}), kEventsFileCap);
    if (!f) continue;
    int64_t offset = 0;
    if (auto it = offsets.find(name);
        it != offsets.end() && it->second.dev == f->st.st_dev && it->second.ino == f->st.st_ino) {
      offset = it->second.offset;
    }
    if (f->st.st_size < offset) offset = 0;
    // The offset is part of the comparison because a commit can move it while the file stays the
    // same: with five lines of 20 bytes, going from 0 to 40 lowers the count from 5 to 3.
    pendingEntry now{f->st.st_size, mtimeNanos(f->st), offset, 0, f->st.st_dev, f->st.st_ino};
    if (auto it = cached.find(name); it != cached.end()) {
      const pendingEntry& c = it->second;
      if (c.size == now.size && c.mtime_ns == now.mtime_ns && c.offset == now.offset &&
          c.dev == now.dev && c.ino == now.ino) {
        total += c.count;
        continue;
      }
    }
    if (::lseek(f->fd.get(), offset, SEEK_SET) < 0) continue;
    auto n = countPending(f->fd.get(), name);
    if (!n) continue;
    now.count = *n;
    total += *n;
    fresh[name] = now;
  }
  std::lock_guard lock(mu_);
  // If a commit has moved an offset meanwhile, the entry stored here no longer matches at the next
  // call and the file is counted anew.
  for (auto& [name, entry] : fresh) pending_[name] = entry;
  return total;
}

}  // namespace stelvarin::spool
