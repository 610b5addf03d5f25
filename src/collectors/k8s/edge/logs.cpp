/*
 * Follows the logs of the running ingress controller pods in one namespace, one detached thread
 * per pod, and feeds their access records to the tracker. Reconcile starts and cancels followers
 * to match a pod list, and run calls it periodically. A follower thread loops in follow: it opens
 * a stream at resumeFrom, read cuts the bytes into lines, and handle drops repeats, classifies the
 * record and passes it on. Stats clears its flags and moves its window with each call, so two
 * callers would split the results between them. Where both locks are needed, mu_ is taken before a
 * follower's mu.
 */
#include "collectors/k8s/edge/logs.h"

#include <algorithm>
#include <cstring>
#include <thread>

// The hash's short-input paths are inlined rather than called through the library.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "base/strings.h"
#include "base/thread.h"
#include "collectors/k8s/edge/classify.h"
#include "http/byte_source.h"

namespace stelvarin::collectors::k8s {

namespace {

// Counts a task for as long as it lives.
class taskCount {
 public:
  // Does not add to the counter: the starter does that before creating the thread, so a thread
  // that has not been scheduled yet is already counted.
  explicit taskCount(std::shared_ptr<std::atomic<int>> n) : n_(std::move(n)) {}
  ~taskCount() { n_->fetch_sub(1); }
  // A copy would subtract a second time for the same task.
  taskCount(const taskCount&) = delete;
  taskCount& operator=(const taskCount&) = delete;

 private:
  std::shared_ptr<std::atomic<int>> n_;
};

}  // namespace

// Hashes the triple to 128 bits and looks it up among the last kSize new ones. A repeat returns
// true without renewing its place, so it ages from its first sighting. Nothing here locks; handle
// calls it under the follower's mu.
bool recentIDs::seenOrAdd(std::string_view id, base::Time stamp, std::string_view client) {
  // The id's length first, so that no two triples give the same bytes.
  const uint32_t id_size = static_cast<uint32_t>(id.size());
  const int64_t nanos = base::UnixNanos(stamp);
  scratch_.clear();
  scratch_.append(reinterpret_cast<const char*>(&id_size), sizeof id_size);
  scratch_.append(id);
  scratch_.append(reinterpret_cast<const char*>(&nanos), sizeof nanos);
  scratch_.append(client);
  const XXH128_hash_t d = XXH3_128bits_withSeed(scratch_.data(), scratch_.size(), edgeHashSeed());
  const key k{d.low64, d.high64};
  if (set.contains(k)) return true;
  if (ring.empty()) {
    ring.reserve(kSize);
    set.reserve(kSize);
  }
  if (ring.size() < kSize) {
    ring.push_back(k);
  } else {
    // The ring is full, so next points at the oldest key, which must leave the set too or the set
    // would grow without bound. With kSize 3, keys A, B, C bring next back to 0; D then replaces A
    // and next becomes 1.
    set.erase(ring[next]);
    ring[next] = k;
  }
  set.insert(k);
  next = (next + 1) % kSize;
  return false;
}

// Compares without regard to the case of host_in, but takes own_hosts as they are, so an entry
// with capitals never matches.
bool ownHost(std::string_view host_in, const std::vector<std::string>& own_hosts) {
  std::string host = base::ToLower(host_in);
  if (auto colon = host.rfind(':'); colon != std::string::npos) {
    // A colon with a bracket after it belongs to an IPv6 address, not to a port: "[::1]:443"
    // becomes "[::1]", while "[::1]" stays whole.
    if (host.find(']', colon) == std::string::npos) host.resize(colon);
  }
  if (host.empty()) return false;
  for (const auto& own : own_hosts) {
    if (own.starts_with("*.")) {
      auto dot = host.find('.');
      // The wildcard stands for exactly one non-empty label: "*.example.com" matches
      // "a.example.com", but not "example.com" or "a.b.example.com".
      if (dot != std::string::npos && dot > 0 &&
          std::string_view(host).substr(dot + 1) == std::string_view(own).substr(2)) {
        return true;
      }
    } else if (own == host) {
      return true;
    }
  }
  return false;
}

bool hasContainer(const Pod& pod, std::string_view name) {
  for (const auto& c : pod.Spec.Containers) {
    if (c.Name == name) return true;
  }
  return false;
}

bool isForbidden(const base::Error& err) {
  const apiStatusError* e = base::As<apiStatusError>(err);
  return e != nullptr && (e->status == 401 || e->status == 403);
}

std::shared_ptr<logFollowers> logFollowers::newLogFollowers(
    std::shared_ptr<const Client> client, std::string ns, std::shared_ptr<edgeTracker> tracker,
    std::function<std::shared_ptr<const std::vector<std::string>>()> own_hosts, log::Logger logger,
    std::shared_ptr<const base::Clock> clock) {
  std::shared_ptr<logFollowers> l(new logFollowers());
  l->clock_ = std::move(clock);
  l->client_ = std::move(client);
  l->namespace_ = std::move(ns);
  l->tracker_ = std::move(tracker);
  l->ownHosts_ = std::move(own_hosts);
  l->logger_ = std::move(logger);
  // The earliest point a new follower reads from, so lines logged before this object existed are
  // not requested.
  l->started_ = l->clock_->Now();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  l->ctx_ = ctx;
  l->cancel_ = cancel;
  return l;
}

std::shared_ptr<logFollowers> logFollowers::newLogFollowers(
    std::shared_ptr<const Client> client, std::string ns, std::shared_ptr<edgeTracker> tracker,
    std::shared_ptr<const ownHostList> own_hosts, log::Logger logger,
    std::shared_ptr<const base::Clock> clock) {
  // The callback stays empty on this path; ownHostsFor looks at ownList_ first.
  auto l = newLogFollowers(std::move(client), std::move(ns), std::move(tracker),
                           std::function<std::shared_ptr<const std::vector<std::string>>()>(),
                           std::move(logger), std::move(clock));
  l->ownList_ = std::move(own_hosts);
  return l;
}

// The threads hold a shared_ptr to this object, so it is not destroyed while one of them is inside
// its body. Ending them takes a call to Stop.
logFollowers::~logFollowers() {
  if (cancel_) cancel_();
}

// Cancels the root context, from which the followers' contexts derive, and returns without waiting
// for the threads to finish.
void logFollowers::Stop() {
  if (cancel_) cancel_();
}

void logFollowers::run(PodsFunc pods) {
  running_->fetch_add(1);
  std::thread([self = shared_from_this(), pods = std::move(pods)] {
    taskCount count(self->running_);
    base::SetThreadName("stv-k8s-logrec");
    // The sleep comes first, so the first pass happens one reconcileEvery after the start. A null
    // list skips the pass and leaves the followers alone, whereas an empty list would cancel them
    // all.
    while (self->ctx_.Sleep(self->reconcileEvery)) {
      if (auto list = pods()) self->Reconcile(*list);
    }
  }).detach();
}

void logFollowers::Reconcile(const objectList<Pod>& pods) {
  // The pointers lead into pods and are good only during this call, so a follower copies what it
  // needs before its thread starts.
  std::map<std::string, const Pod*> wanted;
  for (const auto& p : pods) {
    if (p.Metadata.Namespace == namespace_ && isRunningController(p)) {
      wanted[p.Metadata.Name] = &p;
    }
  }
  std::lock_guard lock(mu_);
  for (auto it = followers_.begin(); it != followers_.end();) {
    if (!wanted.contains(it->first)) {
      // The thread keeps its own reference to the follower, so erasing the entry is fine while it
      // is still winding down.
      it->second->cancel();
      it = followers_.erase(it);
    } else {
      ++it;
    }
  }
  // After Stop, departed pods are still removed above, but no new thread is started.
  if (ctx_.Done()) return;
  for (const auto& [name, pod] : wanted) {
    if (followers_.contains(name)) continue;
    auto f = std::make_shared<follower>();
    f->pod = name;
    // Prefers the container named "controller", then the pod's first one; the name is also the
    // fallback when the spec lists none.
    if (hasContainer(*pod, "controller")) {
      f->container = "controller";
    } else if (!pod->Spec.Containers.empty()) {
      f->container = pod->Spec.Containers.front().Name;
    } else {
      f->container = "controller";
    }
    if (auto t = base::ParseRFC3339(pod->Status.StartTime)) f->podStart = t->time;
    auto [ctx, cancel] = base::WithCancel(ctx_);
    f->cancel = cancel;
    f->downSince = clock_->Now();
    followers_[name] = f;
    running_->fetch_add(1);
    std::thread([self = shared_from_this(), ctx = ctx, f] {
      taskCount count(self->running_);
      base::SetThreadName("stv-k8s-log");
      self->follow(ctx, f);
    }).detach();
  }
}

std::vector<std::string> logFollowers::followed() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, f] : followers_) out.push_back(name);
  return out;
}

// Continues from the newest time stamp read. Before there is one, it takes the later of the pod's
// start and started_: with started_ at 12:00, a pod from 11:00 is read from 12:00 and one from
// 12:30 from 12:30.
base::Time logFollowers::resumeFrom(follower& f) {
  std::lock_guard lock(f.mu);
  if (f.lastTime != base::Time{}) return f.lastTime;
  if (f.podStart > started_) return f.podStart;
  return started_;
}

// Returns whether the change deserves a warning: the follower was up, or the forbidden state
// flipped. downSince moves only when going from up to down, so repeated failures keep the start of
// the gap.
bool logFollowers::setDown(follower& f, base::Time t, bool forbidden) {
  std::lock_guard lock(f.mu);
  bool worth = f.up || f.forbidden != forbidden;
  if (f.up) f.downSince = t;
  f.up = false;
  f.forbidden = forbidden;
  return worth;
}

bool logFollowers::setUp(follower& f) {
  std::lock_guard lock(f.mu);
  bool was_down = !f.up;
  f.up = true;
  f.forbidden = false;
  return was_down;
}

void logFollowers::follow(const base::Context& ctx, const std::shared_ptr<follower>& f) {
  base::Duration wait = retryMin;
  // Set after a stream ended: the follower is already marked down then (silently, as a stream
  // that ends at a log rotation is reopened at once), so a reopen that fails is the moment a
  // follower that was reading turns into one that is not, and is worth its warning.
  bool streamEnded = false;
  while (!ctx.Done()) {
    auto stream = client_->FollowLog(ctx, namespace_, f->pod, f->container, resumeFrom(*f));
    if (!stream) {
      if (ctx.Done()) return;
      const bool forbidden = isForbidden(stream.error());
      // setDown has to stay on the left of the ||, as it must run even when streamEnded is already
      // true.
      const bool worth = setDown(*f, clock_->Now(), forbidden) || streamEnded;
      streamEnded = false;
      if (worth) {
        logger_.Warn("kubernetes: cannot read the ingress controller log",
                     {{"pod", f->pod}, log::ErrAttr(stream.error())});
      }
      // Ordinary failures wait retryMin, then twice, then four times that, up to retryMax; a
      // refusal for missing rights waits the fixed forbiddenRetry instead.
      if (!ctx.Sleep(forbidden ? forbiddenRetry : wait)) return;
      wait = std::min(wait * 2, retryMax);
      continue;
    }
    if (setUp(*f))
      logger_.Info("kubernetes: following the ingress controller log", {{"pod", f->pod}});
    wait = retryMin;
    http::responseSource body(**stream);
    read(*f, body);
    (*stream)->Close();
    if (ctx.Done()) return;
    setDown(*f, clock_->Now(), false);
    streamEnded = true;
    // Pauses even after a good stream, so that one which keeps ending at once does not make this a
    // busy loop.
    if (!ctx.Sleep(retryMin)) return;
  }
}

// Splits the stream into lines across read boundaries, holding at most kLogLineBuffer bytes of one
// line. A read error and the end of the stream both just end the loop, and follow then reopens.
void logFollowers::read(follower& f, http::byteSource& stream) {
  std::string line;
  line.reserve(kLogLineBuffer);
  bool skipping = false;
  char buf[16384];
  for (;;) {
    auto n = stream.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    std::string_view chunk(buf, *n);
    while (!chunk.empty()) {
      const char* lf = static_cast<const char*>(std::memchr(chunk.data(), '\n', chunk.size()));
      const size_t take = lf != nullptr ? static_cast<size_t>(lf - chunk.data()) + 1 : chunk.size();
      std::string_view piece = chunk.substr(0, take);
      chunk.remove_prefix(take);
      if (skipping) {
        if (lf != nullptr) skipping = false;
        continue;
      }
      // The line end counts towards the limit. If the buffer were 10 bytes, 9 characters and a
      // line end would fit, while 10 characters without one are already handled as a head.
      if (line.size() + piece.size() > kLogLineBuffer ||
          (lf == nullptr && line.size() + piece.size() == kLogLineBuffer)) {
        // The line does not fit the buffer with its line end: what fits is handled as the
        // line's head, and the rest skipped to the line's end.
        line.append(piece.substr(0, kLogLineBuffer - line.size()));
        while (!line.empty() && line.back() == '\n') line.pop_back();
        handle(f, line);
        line.clear();
        // When this piece held the line end, the next piece starts a new line and nothing is left
        // to skip.
        skipping = lf == nullptr;
        continue;
      }
      line.append(piece);
      if (lf != nullptr) {
        handle(f, line);
        line.clear();
      }
    }
  }
  // The stream may end without a final line end. After a skipped line there is nothing to do, as
  // its head was already handled.
  if (!skipping && !line.empty()) handle(f, line);
}

void logFollowers::handle(follower& f, std::string_view line) {
  std::string_view text = line;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  splitLine parts = splitLogTimestamp(text);
  if (parts.time) {
    std::lock_guard lock(f.mu);
    // Done before the filters below, so controller messages and unparsed lines move the resume
    // point as well. It never goes back, even if older lines are sent again.
    if (parts.time->time > f.lastTime) f.lastTime = parts.time->time;
  }
  if (line.size() < 2 || IsControllerMessage(parts.rest)) return;
  accessRecord& rec = f.rec;
  if (!ParseAccessLine(text, rec)) {
    tracker_->CountUnparsed();
    return;
  }
  if (!rec.RequestID.empty()) {
    // The kubelet's time stamp is the log's own and comes again unchanged with a line sent
    // again; a line without one is matched by the time it carries.
    const base::Time stamp = parts.time ? parts.time->time : rec.Time.time;
    std::lock_guard lock(f.mu);
    // Repeats must stop here, before the tracker sees them, because a reopened stream can deliver
    // lines again. Records without a request ID skip this check.
    if (f.seen.seenOrAdd(rec.RequestID, stamp, rec.Client)) return;
  }
  // A head says little about the log's format: it may lack members that the whole line had.
  if (!rec.Truncated) {
    std::atomic<bool>& saw = rec.Full ? sawFull_ : sawDefault_;
    // Loads first so that the flag shared by the followers is written only when it changes, not
    // for each line.
    if (!saw.load(std::memory_order_relaxed)) saw.store(true, std::memory_order_relaxed);
  }
  // Only a full POST record can be a server action, so only there does the answer matter.
  const blindResult blind =
      serverActionCandidate(rec) ? tracker_->ServerActionBlind(rec.Time.time, rec) : blindResult{};
  const std::vector<std::string>& hosts = ownHostsFor(f);
  const ClassSet classes = Classify(rec, hosts, blind.blind);
  // Comes after Classify, which still needs the host as logged. With no known hosts the name is
  // left in place, since nothing can be told apart.
  if (!hosts.empty() && !ownHost(rec.Host, hosts)) rec.Host.clear();
  tracker_->Observe(classes, rec);
}

// The reference stays good until the next call for the same follower, whose hosts pointer keeps
// the list alive.
const std::vector<std::string>& logFollowers::ownHostsFor(follower& f) {
  static const std::vector<std::string> kNone;
  if (ownList_) {
    // A list stored after this load is seen at the next line, as if the line came first.
    const uint64_t g = ownList_->generation.load(std::memory_order_acquire);
    // The generation is read before the list: a list stored in between is kept under the old
    // number and simply loaded again next time. The other order could pin an old list to a new
    // number. hostsRead forces the first load whatever the number is.
    if (!f.hostsRead || g != f.hostsGeneration) {
      f.hosts = ownList_->hosts.load();
      f.hostsGeneration = g;
      f.hostsRead = true;
    }
  } else {
    f.hosts = ownHosts_ ? ownHosts_() : nullptr;
  }
  return f.hosts ? *f.hosts : kNone;
}

// Reports the longest current gap, not the sum, and counts only followers that are down at the
// moment of the call.
logStats logFollowers::Stats(base::Time t) {
  std::lock_guard lock(mu_);
  logStats s;
  s.followers = followers_.size();
  size_t up = 0;
  for (const auto& [name, f] : followers_) {
    std::lock_guard flock(f->mu);
    if (f->up) {
      ++up;
      continue;
    }
    base::Time since = f->downSince;
    // Time before the previous call was already reported. Down since second 50, with calls at 60
    // and 90, the second call gives 30, not 40.
    if (lastStats_ > since) since = lastStats_;
    s.gapSeconds = std::max(s.gapSeconds, std::chrono::duration<double>(t - since).count());
  }
  // With no followers at all, reading is false rather than trivially true.
  s.reading = s.followers > 0 && up == s.followers;
  const bool full = sawFull_.exchange(false, std::memory_order_relaxed);
  const bool other = sawDefault_.exchange(false, std::memory_order_relaxed);
  // One record in another format is enough to make this false; if no whole record came since the
  // last call, fullFormat is left unset here.
  if (full || other) s.fullFormat = !other;
  lastStats_ = t;
  return s;
}

}  // namespace stelvarin::collectors::k8s
