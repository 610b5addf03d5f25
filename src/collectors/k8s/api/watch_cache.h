#pragma once

// The list-then-watch cache: one reflector per cached kind lists the collection once, follows a
// watch stream from the list's resource version, resumes after a stream ends, lists again when
// the server says the version can no longer be followed, and backs off while the server fails.
// Readers take the store's shared records (object_list.h) and ask whether the cache can be
// trusted (current).

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "collectors/k8s/api/client.h"
#include "collectors/k8s/api/decode.h"
#include "collectors/k8s/api/object_list.h"
#include "collectors/k8s/api/objects.h"
#include "log/logger.h"

namespace stelvarin::collectors::k8s {

// The error an ERROR event produces wraps this kind; run lists again on it.
inline constexpr base::ErrorKind errRelist{"watch requires a re-list"};
// A list or a watch that would take the cache past its budget ends with this kind ("k8s cache
// budget exceeded by <path>"); run marks the kind not current, warns once and lists again after
// the backoff.
inline constexpr base::ErrorKind errCacheFull{"watch cache full"};

// The object of an ERROR event.
struct watchErrorStatus {
  int64_t Code = 0;
  std::string Message;
};
const decode::Type& decodeType(const watchErrorStatus*);

// The status text of an ERROR event's object: "<code> <message>", or "undecodable status".
std::string watchErrorMessage(std::string_view raw);

// A reader-writer lock that lets a waiting writer in before new readers: readers that list a
// whole store again and again must not keep the reflector from applying events (the default
// lock of the platform prefers readers).
class rwMutex {
 public:
  rwMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~rwMutex() { pthread_rwlock_destroy(&lock_); }
  rwMutex(const rwMutex&) = delete;
  rwMutex& operator=(const rwMutex&) = delete;
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// The decoded bytes and the objects that the watch stores of every kind may hold together. A
// store charges what a put adds (by its estimate of an entry's memory) before it keeps it, and
// gives back what it drops, so the bounds hold for the whole cache, not for each kind.
inline constexpr size_t kDefaultCacheBudgetBytes = size_t{256} << 20;
inline constexpr size_t kDefaultCacheObjects = 200000;

class cacheBudget {
 public:
  // Which bound a change would pass.
  enum class over { kNone, kObjects, kBytes };

  cacheBudget(size_t max_bytes, size_t max_objects)
      : maxBytes_(max_bytes), maxObjects_(max_objects) {}
  // A budget of max_bytes whose object bound grows with it from the default's ratio: a raised
  // budget is for a larger cluster, which has more objects as well.
  static std::shared_ptr<cacheBudget> ofBytes(size_t max_bytes) {
    const size_t per_object = kDefaultCacheBudgetBytes / kDefaultCacheObjects;
    return std::make_shared<cacheBudget>(max_bytes,
                                         std::max(kDefaultCacheObjects, max_bytes / per_object));
  }

  // Applies a change of the totals when they stay within the bounds afterwards; a change that
  // adds nothing always applies. Otherwise nothing changes and the bound is returned.
  over change(int64_t bytes, int64_t objects) {
    std::lock_guard lock(mu_);
    const size_t b = addTo(bytes_, bytes), o = addTo(objects_, objects);
    if (objects > 0 && o > maxObjects_) return over::kObjects;
    if (bytes > 0 && b > maxBytes_) return over::kBytes;
    bytes_ = b;
    objects_ = o;
    return over::kNone;
  }

  size_t bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  size_t objects() const {
    std::lock_guard lock(mu_);
    return objects_;
  }
  size_t maxBytes() const { return maxBytes_; }
  size_t maxObjects() const { return maxObjects_; }

 private:
  static size_t addTo(size_t total, int64_t d) {
    return d >= 0 ? total + static_cast<size_t>(d)
                  : total - std::min(total, static_cast<size_t>(-d));
  }

  const size_t maxBytes_;
  const size_t maxObjects_;
  mutable std::mutex mu_;
  size_t bytes_ = 0;
  size_t objects_ = 0;
};

// The records of one kind by key, with an estimate of the memory they take, charged to the
// cache's budget. Each record is an immutable shared object: only the reflector's own task
// writes, and it puts a new object in place of a changed one, so readers hold what they read
// without a copy and without the lock.
//
// A list goes through the store in place, as a pass: every record it brings is put over the one
// it replaces and marked with the pass, and when the list is whole the records it did not bring
// go (dropUnlisted). Memory then holds the store and one page, never an old and a new store at
// once.
template <class T>
class store {
 public:
  using pointer = std::shared_ptr<const T>;
  using over = cacheBudget::over;

  // Without a budget the store is bounded by nothing.
  explicit store(std::shared_ptr<cacheBudget> budget = nullptr) : budget_(std::move(budget)) {}
  ~store() { clear(); }
  store(const store&) = delete;
  store& operator=(const store&) = delete;

  // About how much memory an entry takes: the record, its key, the node holding them, the
  // entry and the shared object's counts.
  static size_t entryBytes(const std::string& key, const T& record) {
    return decode::Footprint(record) + sizeof(std::string) + decode::textHeapBytes(key) +
           3 * sizeof(void*) + sizeof(entry) + 2 * sizeof(void*);
  }

  // Puts the record under key unless the budget would then be passed; then nothing changes and
  // the bound is returned. A record the store had under key is replaced, and freed once no
  // reader holds it.
  over put(std::string key, pointer p) { return putAt(std::move(key), std::move(p), 0); }
  over put(std::string key, T record) {
    return put(std::move(key), std::make_shared<const T>(std::move(record)));
  }

  // Starts a pass of a list: the records put with putListed from now on are its own.
  void beginPass() {
    std::unique_lock lock(mu_);
    ++pass_;
  }
  // put for the records of the running pass.
  over putListed(std::string key, pointer p) {
    uint64_t pass;
    {
      std::shared_lock lock(mu_);
      pass = pass_;
    }
    return putAt(std::move(key), std::move(p), pass);
  }
  // Drops every record the running pass has not put; returns how many went.
  size_t dropUnlisted() {
    std::vector<pointer> dropped;  // freed after the lock is released
    std::unique_lock lock(mu_);
    int64_t bytes = 0;
    for (auto it = items_.begin(); it != items_.end();) {
      if (it->second.pass == pass_) {
        ++it;
        continue;
      }
      bytes += static_cast<int64_t>(it->second.bytes);
      dropped.push_back(std::move(it->second.p));
      it = items_.erase(it);
    }
    unchargeLocked(bytes, static_cast<int64_t>(dropped.size()));
    lock.unlock();
    return dropped.size();
  }

  // ("delete" in the other Parts' words; an absent key changes nothing.)
  void remove(const std::string& key) {
    pointer removed;  // freed after the lock is released, unless a reader still holds it
    std::unique_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return;
    unchargeLocked(static_cast<int64_t>(it->second.bytes), 1);
    removed = std::move(it->second.p);
    items_.erase(it);
  }
  // Drops every record.
  void clear() {
    std::unordered_map<std::string, entry> items;
    std::unique_lock lock(mu_);
    unchargeLocked(static_cast<int64_t>(bytes_), static_cast<int64_t>(items_.size()));
    items.swap(items_);
    lock.unlock();
  }
  // All records as they are now, in no defined order. The lock is held only while the pointers
  // are taken.
  objectList<T> list() const {
    std::vector<pointer> out;
    std::shared_lock lock(mu_);
    out.reserve(items_.size());
    for (const auto& [k, v] : items_) out.push_back(v.p);
    lock.unlock();
    return objectList<T>(std::move(out));
  }
  // The record under key as it is now; null when there is none.
  pointer get(const std::string& key) const {
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return nullptr;
    return it->second.p;
  }
  size_t size() const {
    std::shared_lock lock(mu_);
    return items_.size();
  }
  // The estimate of the memory the records take.
  size_t bytes() const {
    std::shared_lock lock(mu_);
    return bytes_;
  }

 private:
  struct entry {
    pointer p;
    size_t bytes = 0;   // its entryBytes, as charged
    uint64_t pass = 0;  // the list pass that put it last; 0 for a watch's put
  };

  over putAt(std::string key, pointer p, uint64_t pass) {
    const size_t add = entryBytes(key, *p);
    pointer replaced;  // freed after the lock is released, unless a reader still holds it
    std::unique_lock lock(mu_);
    auto it = items_.find(key);
    const bool fresh = it == items_.end();
    const size_t old = fresh ? 0 : it->second.bytes;
    if (budget_) {
      auto o =
          budget_->change(static_cast<int64_t>(add) - static_cast<int64_t>(old), fresh ? 1 : 0);
      if (o != over::kNone) return o;
    }
    bytes_ = bytes_ - old + add;
    if (fresh) {
      items_.emplace(std::move(key), entry{std::move(p), add, pass});
    } else {
      replaced = std::exchange(it->second.p, std::move(p));
      it->second.bytes = add;
      it->second.pass = pass;
    }
    return over::kNone;
  }

  void unchargeLocked(int64_t bytes, int64_t objects) {
    bytes_ -= std::min(bytes_, static_cast<size_t>(bytes));
    if (budget_) budget_->change(-bytes, -objects);
  }

  std::shared_ptr<cacheBudget> budget_;
  mutable rwMutex mu_;
  std::unordered_map<std::string, entry> items_;
  size_t bytes_ = 0;   // the entries' bytes, summed
  uint64_t pass_ = 0;  // the running list pass; starts at 1
};

// What a reflector takes from its surroundings; tests replace them to run without waiting.
struct ReflectorOptions {
  // Its wall time dates the sync marks, its steady time measures how long a watch lasted, and
  // the waits of sleepBackoff sleep on it.
  std::shared_ptr<const base::Clock> Clock = base::RealClock();
  // A watch that lasted this long resets the backoff even without an event.
  base::Duration ProductiveWatch = std::chrono::seconds(5);
  // The budget the store shares with the other kinds'; a budget of its own with the default
  // bounds when empty.
  std::shared_ptr<cacheBudget> Budget;
};

inline constexpr base::Duration kInitialBackoff = std::chrono::seconds(1);
inline constexpr base::Duration kMaxBackoff = std::chrono::seconds(30);

// What watch returns: the last resource version seen (empty when no event carried one), the
// number of events and the error that ended it.
struct watchResult {
  std::string version;
  int64_t events = 0;
  base::Error err;
};

// The pure part of run after a watch: what the next pass does.
struct watchOutcome {
  std::string version;  // the version the next watch starts from; empty: list first
  bool relist = false;
  bool reset_backoff = false;  // else the next pass waits the backoff first
  bool error_only = false;     // the watch ended at once with an ERROR as its only event
};

// Decides the next pass after a watch from `version` that lasted `lasted`. An ERROR event makes
// the next pass list at once; but when the watch that follows an error-triggered list again ends
// at once with an ERROR as its only event (previous_error_only), the backoff is not reset, so an
// API server that answers every watch that way gets a list per backoff step and no tight loop.
watchOutcome decideAfterWatch(const watchResult& w, const std::string& version,
                              base::Duration lasted, base::Duration productive,
                              bool previous_error_only);

template <class T>
class reflector {
 public:
  using KeyFunc = std::function<std::string(const T&)>;

  reflector(std::shared_ptr<const Client> client, std::string path, KeyFunc keyOf,
            log::Logger logger, std::function<void()> onSync = {}, ReflectorOptions opts = {})
      : client_(std::move(client)),
        path_(std::move(path)),
        keyOf_(std::move(keyOf)),
        store_(opts.Budget ? opts.Budget : cacheBudget::ofBytes(kDefaultCacheBudgetBytes)),
        logger_(std::move(logger)),
        onSync_(std::move(onSync)),
        opts_(std::move(opts)) {}
  reflector(const reflector&) = delete;
  reflector& operator=(const reflector&) = delete;

  const std::string& path() const { return path_; }
  k8s::store<T>& store() { return store_; }
  const k8s::store<T>& store() const { return store_; }

  // The task body: returns only when the context ends, without a log line then.
  void run(const base::Context& ctx) {
    base::Duration backoff = kInitialBackoff;
    std::string version;
    bool previous_error_only = false;
    // The cache's budget was said to be exceeded: until a watch ends some other way, the kind
    // says so once, not at every backoff step of a store that fills again after every list.
    bool full_logged = false;
    while (!ctx.Done()) {
      if (version.empty()) {
        auto listed = listAll(ctx);
        if (!listed) {
          if (ctx.Done()) return;
          const bool full = base::Is(listed.error(), errCacheFull);
          const log::Level level = full && full_logged ? log::Level::kDebug : log::Level::kWarn;
          logger_.Log(level, "k8s reflector list failed",
                      {{"path", path_}, log::ErrAttr(listed.error())});
          if (full) full_logged = true;
          backoff = sleepBackoff(ctx, backoff);
          continue;
        }
        version = *listed;
      }
      base::SteadyTime start = opts_.Clock->Steady();
      watchResult w = watch(ctx, version);
      if (ctx.Done()) return;
      watchOutcome next = decideAfterWatch(w, version, opts_.Clock->Steady() - start,
                                           opts_.ProductiveWatch, previous_error_only);
      previous_error_only = next.error_only;
      const bool full = base::Is(w.err, errCacheFull);
      if (full && !full_logged) {
        full_logged = true;
        logger_.Warn("k8s watch cache full; listing again", {{"path", path_}, log::ErrAttr(w.err)});
      } else if (next.relist) {
        logger_.Debug("k8s watch needs a re-list", {{"path", path_}, log::ErrAttr(w.err)});
      } else {
        logger_.Debug("k8s watch ended; resuming",
                      {{"path", path_}, {"resource_version", next.version}, log::ErrAttr(w.err)});
      }
      if (!full) full_logged = false;
      version = next.version;
      if (next.reset_backoff) {
        backoff = kInitialBackoff;
      } else {
        backoff = sleepBackoff(ctx, backoff);
      }
    }
  }

  // Lists the collection page by page through the store in place (a later duplicate key wins)
  // and, once the list is whole, drops what it did not bring. Items that do not decode are left
  // out, with one warning for the list. A list that would take the cache past its budget first
  // drops the records it has not brought yet (the kind is not current until a list is whole),
  // and fails with "k8s cache budget exceeded by <path>" when the budget still does not hold
  // what it brings. A list that fails otherwise leaves the records it has not reached as they
  // were. Returns the version of the list's last page.
  base::Result<std::string> listAll(const base::Context& ctx) {
    decode::Skipped skipped;
    store_.beginPass();
    auto version = client_->template ListPages<T>(
        ctx, path_,
        [&](std::vector<T>& page) -> base::Status {
          for (T& item : page) {
            auto p = std::make_shared<const T>(std::move(item));
            std::string key = keyOf_(*p);
            auto over = store_.putListed(key, p);
            if (over != k8s::store<T>::over::kNone && store_.dropUnlisted() > 0) {
              // Room for what the list brings before what it may still bring again.
              full_.store(true);
              over = store_.putListed(std::move(key), std::move(p));
            }
            if (over != k8s::store<T>::over::kNone) {
              full_.store(true);
              return base::Fail(budgetExceeded());
            }
          }
          return base::Ok();
        },
        [&] { store_.beginPass(); }, &skipped);
    if (!version) return base::Fail(version.error());
    if (skipped.count > 0) {
      logger_.Warn("skipped undecodable object in " + path_,
                   {{"path", path_}, {"count", skipped.count}, {"error", skipped.first}});
    }
    // Objects deleted while no watch ran.
    store_.dropUnlisted();
    full_.store(false);
    markSynced();
    return version;
  }

  // Follows one watch stream from version (none when empty).
  watchResult watch(const base::Context& ctx, const std::string& version) {
    watchResult out;
    auto stream = client_->Watch(ctx, path_, version);
    if (!stream) {
      out.err = stream.error();
      return out;
    }
    markSynced();
    watching_.store(true);
    struct Done {
      reflector* r;
      Stream* s;
      ~Done() {
        (void)s->Close();  // the watch has ended; a failed close changes nothing
        r->watching_.store(false);
      }
    } done{this, stream->get()};
    while (true) {
      auto ev = (*stream)->Next();
      if (!ev) {
        out.err = ev.error();
        return out;
      }
      markSynced();
      ++out.events;
      if (ev->Type == "ERROR") {
        out.version.clear();
        out.err = base::MakeError(errRelist, std::string(errRelist.name) + ": error event on " +
                                                 path_ + ": " + watchErrorMessage(ev->Object));
        return out;
      }
      std::string seen;
      bool decoded = false;
      if (ev->Type == "ADDED" || ev->Type == "MODIFIED" || ev->Type == "DELETED") {
        T record;
        if (decode::Decode(ev->Object, record)) {
          decoded = true;
          // The record holds the probe's one field: no second pass for the version.
          seen = record.Metadata.ResourceVersion;
          if (ev->Type == "DELETED") {
            store_.remove(keyOf_(record));
          } else {
            std::string key = keyOf_(record);
            if (store_.put(std::move(key), std::move(record)) != k8s::store<T>::over::kNone) {
              full_.store(true);
              out.version.clear();
              out.err = budgetExceeded();
              return out;
            }
          }
        }
      }
      if (!decoded) {
        ResourceVersionProbe probe;
        if (decode::Decode(ev->Object, probe)) seen = std::move(probe.Metadata.ResourceVersion);
      }
      if (!seen.empty()) out.version = std::move(seen);
    }
  }

  // Records a sync mark and runs the callback.
  void markSynced() {
    syncedAt_.store(base::UnixNanos(opts_.Clock->Now()));
    if (onSync_) onSync_();
  }

  // The time of the last sync mark; the zero time when there was none.
  base::Time lastSynced() const {
    int64_t ns = syncedAt_.load();
    if (ns == 0) return base::Time{};
    return base::Time(
        std::chrono::duration_cast<base::Time::duration>(std::chrono::nanoseconds(ns)));
  }

  // Whether readers may trust the cache: never before the first sync nor while the store is not
  // whole for the budget (a list or watch stopped at it, or a list dropped records to make room;
  // until a list succeeds), always while a stream is open, otherwise while the last mark is
  // younger than max_age.
  bool current(base::Time now, base::Duration max_age) const {
    int64_t ns = syncedAt_.load();
    if (ns == 0 || full_.load()) return false;
    if (watching_.load()) return true;
    return base::UnixNanos(now) - ns < max_age.count();
  }

  bool watching() const { return watching_.load(); }

  base::Error budgetExceeded() const {
    return base::MakeError(errCacheFull, "k8s cache budget exceeded by " + path_);
  }

  // Waits d (or until the context ends) and returns the next backoff: twice d, at most 30 s.
  base::Duration sleepBackoff(const base::Context& ctx, base::Duration d) const {
    opts_.Clock->Sleep(ctx, d);
    return std::min<base::Duration>(d * 2, kMaxBackoff);
  }

 private:
  std::shared_ptr<const Client> client_;
  std::string path_;
  KeyFunc keyOf_;
  k8s::store<T> store_;
  log::Logger logger_;
  std::function<void()> onSync_;
  std::atomic<int64_t> syncedAt_{0};
  std::atomic<bool> watching_{false};
  std::atomic<bool> full_{false};  // the store is not whole for the budget; cleared by a list
  ReflectorOptions opts_;
};

// A reflector with an empty store, never synced, not watching.
template <class T>
std::shared_ptr<reflector<T>> newReflector(std::shared_ptr<const Client> client, std::string path,
                                           typename reflector<T>::KeyFunc keyOf, log::Logger logger,
                                           std::function<void()> onSync = {},
                                           ReflectorOptions opts = {}) {
  return std::make_shared<reflector<T>>(std::move(client), std::move(path), std::move(keyOf),
                                        std::move(logger), std::move(onSync), std::move(opts));
}

// The last sync mark of a reflector that may be absent: the zero time then.
template <class T>
base::Time lastSynced(const reflector<T>* r) {
  return r == nullptr ? base::Time{} : r->lastSynced();
}

}  // namespace stelvarin::collectors::k8s
